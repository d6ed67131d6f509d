// Self-service from the file alone: whoever has only the packed file can
// inspect and check it without molvex-pack, through environment variables
// (the arguments all belong to the main program):
//
//   MOLVEX_ONEFILE_INFO=1     what --info of molvex-pack prints
//   MOLVEX_ONEFILE_LIST=1     what --list prints
//   MOLVEX_ONEFILE_VERIFY=1   the file is complete and its payload is the
//                             one that was packed (its SHA-256 is read
//                             whole, once)
//   MOLVEX_ONEFILE_EXTRACT=DIR  what --extract FILE DIR does: the payload
//                             unpacked into DIR, empty or new
//
// The launcher then does that one thing, runs nothing, makes nothing, and
// ends with exit code 0, or 1 with a message. A normal start only looks the
// variables up and removes them, so that the main program never sees them.
#pragma once

inline constexpr const char ENV_INFO[] = "MOLVEX_ONEFILE_INFO";
inline constexpr const char ENV_LIST[] = "MOLVEX_ONEFILE_LIST";
inline constexpr const char ENV_VERIFY[] = "MOLVEX_ONEFILE_VERIFY";
inline constexpr const char ENV_EXTRACT[] = "MOLVEX_ONEFILE_EXTRACT";

// Serves the request that one of the variables above makes (a value that
// is set and not empty) and ends the process; without one, removes them
// all and returns.
void serve_self_service_request();
