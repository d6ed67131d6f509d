#!/usr/bin/env bash
# Builds the C example and packs it into OUTPUT_DIR/greeter.run.
#
#   build.sh MOLVEX_PACK OUTPUT_DIR
#
# The tree it packs, OUTPUT_DIR/tree:
#   bin/greeter         the main program, run path $ORIGIN/../lib
#   lib/libgreet.so     the example's own library, run path $ORIGIN
#   lib/libzstd.so.1    the system's copy, collected with ldd
# The C library and the loader stay out: they come from the target machine.
#
#   build.sh --check
#
# only checks that the tools it needs are here.
#
# CC names the compiler (default cc), CFLAGS adds to its options.
# Exit codes: 0 packed (or, with --check, the tools are here); 1 a failure;
# 77 a tool it needs is missing, named on standard error (the tests report
# that as skipped).
set -euo pipefail

cc=${CC:-cc}
missing() {
    echo "$0: cannot build the C example: $*" >&2
    exit 77
}
fail() {
    echo "$0: $*" >&2
    exit 1
}

command -v "$cc" >/dev/null || missing "no C compiler '$cc' (install gcc, or name one with CC=)"
command -v ldd >/dev/null || missing "no ldd, which collects the shared libraries (it comes with the C library: libc-bin)"
# -print-file-name echoes the bare name back when the library is not there.
# shellcheck disable=SC2086 # CFLAGS is a list of options
if [[ $("$cc" -print-file-name=libzstd.so) != /* ]] ||
    ! echo '#include <zstd.h>' | "$cc" ${CFLAGS:-} -E -x c - >/dev/null 2>&1; then
    missing "zstd's header or shared library libzstd.so is missing (apt-get install libzstd-dev)"
fi
[[ $# == 1 && $1 == --check ]] && exit 0

if (($# != 2)); then
    echo "usage: $0 MOLVEX_PACK OUTPUT_DIR, or $0 --check" >&2
    exit 1
fi
pack=$1
out=$2
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/src" && pwd)
[[ -x $pack ]] || fail "'$pack' is no executable molvex-pack"

tree=$out/tree
rm -rf "$tree"
mkdir -p "$tree/bin" "$tree/lib"

# The run paths are written literally: the loader expands $ORIGIN to the
# folder of the file that carries it, wherever the tree was unpacked. A run
# path (DT_RUNPATH) serves only the direct dependencies of its own file, so
# libgreet carries one too, for libzstd.
# shellcheck disable=SC2086,SC2016 # CFLAGS is a list of options; $ORIGIN is literal
"$cc" -O2 -Wall -Wextra ${CFLAGS:-} -fPIC -shared -Wl,-soname,libgreet.so -Wl,--enable-new-dtags \
    -Wl,-rpath,'$ORIGIN' -o "$tree/lib/libgreet.so" "$src/greet.c" -lzstd
# shellcheck disable=SC2086,SC2016
"$cc" -O2 -Wall -Wextra ${CFLAGS:-} -I"$src" -o "$tree/bin/greeter" "$src/main.c" \
    -L"$tree/lib" -lgreet -Wl,--enable-new-dtags -Wl,-rpath,'$ORIGIN/../lib'

# Every library the program needs, directly or through another; libgreet
# is in the tree already, found through the run path.
# shellcheck source=../collect_libraries.sh
source "$(dirname "${BASH_SOURCE[0]}")/../collect_libraries.sh"
collect_libraries "$tree/lib" "$tree/bin/greeter"

"$pack" --main bin/greeter "$tree" -o "$out/greeter.run"
echo "packed $out/greeter.run: $(cd "$tree" && find . -type f | sort | sed 's|^\./||' | paste -sd " ")"
