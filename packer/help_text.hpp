// The prose of molvex-pack --help: everything but the lists of modes and
// options, which command_line.cpp writes from its table of options where
// the lines @MODES@ and @OPTIONS@ stand. The other @NAME@ placeholders are the
// packer's constants, put in when the text is printed.
#pragma once

namespace molvex {

// Printed also after every usage error.
constexpr char USAGE[] = R"(Usage:
  molvex-pack [COMPRESS] [CACHE] [STOP] [--main REL] DIR -o OUT
  molvex-pack --payload-only [--main REL] DIR -o FILE
  molvex-pack [COMPRESS] [CACHE] [STOP] --raw PAYLOAD -o OUT
  molvex-pack --list FILE
  molvex-pack --info FILE
  molvex-pack --verify FILE
  molvex-pack --extract FILE DIR
  molvex-pack --help | --version
where COMPRESS is --compress[=LEVEL] [--threads N],
  CACHE is --cache [--cache-dir TEMPLATE] [--cache-name NAME]
  and STOP is [--stop-signal SIGINT|received] [--grace-period SECONDS|none]
)";

// Follows USAGE in --help; the default mode, packing, has no option of its
// own, so its line is written here.
constexpr char HELP[] = R"(
Packs the directory tree DIR into OUT, one executable that unpacks the tree
into a fresh directory below $TMPDIR when started, runs its main program
with the arguments it was given, and ends with the program's exit code.

With --cache, OUT unpacks the tree only on its first start, into a cache
entry that every later start runs from.

Modes:
  DIR -o OUT            pack DIR into the executable OUT (mode 0755)
@MODES@

Options:
@OPTIONS@
An option's value is the next argument or follows a "=" (--main=bin/app);
-o takes it also directly (-oOUT). An empty value is refused.

Under a service manager or in a container (systemd, docker stop,
Kubernetes), the manager sends SIGTERM and kills after a stop timeout of
its own. Pack such a program with --stop-signal received --grace-period N,
N a little less than the manager's timeout, so that the program sees the
SIGTERM and has its time to end; or with --grace-period none to leave the
kill to the manager.

What goes into the payload: the main program first, then every other
regular file and symbolic link below DIR, ordered by the bytes of their
paths relative to DIR. Files that their owner may execute, and the main
program, are unpacked executable. Symbolic links are stored as links with
their target text unchanged; links to directories are not followed. A link
whose target is absolute or leads out of DIR draws a warning: it will point
to whatever is there on the target machine. Directories are made as their
entries need them, so empty ones are lost (with a warning, as for names too
long to be placed below a typical extraction directory). Hard links are
carried as separate files. Fifos, sockets and devices, names or link
targets of 1024 bytes or more, and anything unreadable are refused.

--info prints, for a packed executable, five lines starting with "#": its
mode and the directory it unpacks to; its stop signal and grace period
("none" for no limit); the version of the molvex-pack that packed it and
of its record ("an earlier molvex-pack" for records before version 4); the
payload's size, its offset in the file and its number of entries; and the
payload's SHA-256 recorded when it was packed ("not recorded" before record
version 4). A compressed payload adds a line before the last: its number
of blocks and its size unpacked. For a payload file, only the last two, with offset 0 and the
SHA-256 of the file. --list prints the same lines for a packed executable,
then one line per entry: kind, flags, size and path, separated by tabs, and
for a link " -> " and its target. Backslashes and control characters in
paths are written as \\, \t, \n or \xHH.
  # mode reuse, cache entry {CACHE_DIR}/molvex-onefile/myapp-3f0c...
  # stop signal SIGINT, grace period 5 s
  # packed by molvex-pack @VERSION@, record version @RECORD_VERSION@
  # payload 2.1 KiB (2198 bytes) at offset 65536 in the file, 2 entries
  # payload sha256 9b71d2...
  file	0x01	2048	bin/app
  link	0x02	-	lib/libx.so -> libx.so.1
A damaged payload is listed up to the damage, followed by an error that
names its offset in the payload; the header then has no payload line.

Standard tools check the payload of FILE without molvex-pack: with SIZE
and OFFSET the byte counts of --info's payload line,
  tail -c +$((OFFSET + 1)) FILE | head -c SIZE | sha256sum
gives the SHA-256 that --info shows.

--verify checks, in this order, and stops at the first problem: that FILE
is not cut short, that its record is readable, that the record's version
holds a digest (records before version 4 do not, and such files cannot be
verified), that the payload reads whole, in reuse mode that the entry list
behind the payload is the payload's, that the payload's SHA-256 is the one
recorded, in reuse mode that the record's content key is the payload's,
that the checksum table behind it is the payload's (from record version
6), and that the rest of the file (the launcher, its record and settings,
the entry list, the section headers) has the SHA-1 of its build id. An
intact file gets one line on standard output:
  myapp.run: intact, payload sha256 9b71d2..., packed by molvex-pack @VERSION@
A problem is told on standard error, with exit status 1. A payload file has
no record to check it against and is refused. A pass shows that FILE is as
molvex-pack wrote it, so not damaged by accident; it is no evidence against
deliberate changes, since whoever changes the file can write a new digest
and build id.

--extract refuses a damaged payload, names that are absolute or hold "..",
names whose way leads through a symbolic link that an earlier entry made,
and whatever it meets at an entry's name or on its way that it did not make
itself (a link, a FIFO, a file): each file is created anew, never opened
over what stands there. So nothing is ever written outside DIR, and nothing
blocks the unpacking.

An OUT inside DIR is left out of the payload (with a warning), so that
packing again does not carry the previous output along. A main program that
is neither an ELF executable nor a script starting with "#!" draws a
warning: it would not run.

On a terminal, packing that takes more than a second shows its progress on
standard error, and a packed executable is summed up in one line there:
its main program, its number of entries, the payload's and the file's size.
Elsewhere molvex-pack says nothing on success.

The executable is the prebuilt launcher, found in @LIBDIR@ beside
molvex-pack's own file or in ../@LIBDIR@, with the payload attached;
packing runs no compiler or linker.

Exit status:
  0  success
  1  bad usage or bad input: an unknown option, a missing or unsuitable
     tree, main program or file, a file cut short, a damaged payload, a
     payload that --extract cannot unpack safely, a DIR for --extract that
     is not empty, is a symbolic link, belongs to another user or may be
     written by others, a cache name or cache root template that is refused, a
     file that --verify finds changed since it was packed or cannot verify
  2  the work could not be done: no usable prebuilt launcher, an output or
     unpacked file that could not be written, a file that changed while it
     was packed
A termination signal removes every temporary file and then ends
molvex-pack with that signal.

Examples:
  molvex-pack ./myapp -o myapp.run
  molvex-pack --main bin/app ./myapp -o myapp.run
  molvex-pack --main=bin/app ./myapp --output=myapp.run
  molvex-pack --cache ./myapp -o myapp.run
  molvex-pack --cache --cache-dir '{HOME}/.myapp' ./myapp -o myapp.run
  molvex-pack --cache --cache-name vendorA-app ./vendorA/app -o app.run
  molvex-pack --stop-signal received --grace-period 25 ./myservice -o myservice.run
  molvex-pack --list myapp.run
  molvex-pack --info myapp.run
  molvex-pack --verify myapp.run
  molvex-pack --extract myapp.run /tmp/myapp-contents
  molvex-pack --payload-only ./myapp -o myapp.payload
  molvex-pack --raw damaged.payload -o damaged.run
)";

}  // namespace molvex
