// The messages that supervision writes itself. They are the launcher's
// messages like every other and come in with messages.hpp; they live here
// so that supervision needs nothing of launcher/.
#pragma once

// report_error label (standard error, followed by ": <system text>").
inline constexpr const char LABEL_WAITPID[] = "waitpid";

// The signal's name ("SIGTERM", or "signal 40" for one without a name).
inline constexpr const char MSG_UNPACK_INTERRUPTED[] = "Error, unpacking was interrupted by %s.\n";
