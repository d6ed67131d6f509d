#!/usr/bin/env bash
# Builds the C example and packs it into OUTPUT_DIR/greeter.run.
#
#   build.sh MOLVEX_PACK OUTPUT_DIR
#
# The tree it builds and packs, OUTPUT_DIR/tree:
#   bin/greeter         the main program, run path $ORIGIN/../lib
#   lib/libgreet.so     the example's own library, run path $ORIGIN
#   lib/libzstd.so.1    the system's copy, collected with ldd
# The C library and the loader stay out: they come from the target machine.
#
#   build.sh --tree OUTPUT_DIR
#   build.sh --pack MOLVEX_PACK OUTPUT_DIR
#
# do each half alone: --tree builds the tree and needs no molvex-pack, so it
# can run on the oldest system the packed file is meant for (its C library
# is the oldest the program then needs); --pack packs the tree found in
# OUTPUT_DIR as it stands, wherever it was built, and needs nothing else.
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
usage() {
    echo "usage: $0 MOLVEX_PACK OUTPUT_DIR, $0 --tree OUTPUT_DIR, $0 --pack MOLVEX_PACK OUTPUT_DIR or $0 --check" >&2
    exit 1
}

build=1 pack_tree=1
case ${1:-} in
    --check) (($# == 1)) || usage ;;
    --tree) (($# == 2)) || usage; pack_tree='' out=$2 ;;
    --pack) (($# == 3)) || usage; build='' pack=$2 out=$3 ;;
    *) (($# == 2)) || usage; pack=$1 out=$2 ;;
esac

if [[ -n $build ]]; then
    command -v "$cc" >/dev/null || missing "no C compiler '$cc' (install gcc, or name one with CC=)"
    command -v ldd >/dev/null || missing "no ldd, which collects the shared libraries (it comes with the C library: libc-bin)"
    # -print-file-name echoes the bare name back when the library is not there.
    # shellcheck disable=SC2086 # CFLAGS is a list of options
    if [[ $("$cc" -print-file-name=libzstd.so) != /* ]] ||
        ! echo '#include <zstd.h>' | "$cc" ${CFLAGS:-} -E -x c - >/dev/null 2>&1; then
        missing "zstd's header or shared library libzstd.so is missing (apt-get install libzstd-dev)"
    fi
fi
[[ $1 == --check ]] && exit 0
[[ -z $pack_tree || -x $pack ]] || fail "'$pack' is no executable molvex-pack"
tree=$out/tree

if [[ -n $build ]]; then
    src=$(cd "$(dirname "${BASH_SOURCE[0]}")/src" && pwd)
    rm -rf "$tree"
    mkdir -p "$tree/bin" "$tree/lib"

    # The run paths are written literally: the loader expands $ORIGIN to the
    # folder of the file that carries it, wherever the tree was unpacked. A run
    # path (DT_RUNPATH) serves only the direct dependencies of its own file, so
    # libgreet carries one too, for libzstd.
    # shellcheck disable=SC2086,SC2016 # CFLAGS is a list of options; $ORIGIN is literal
    "$cc" -O2 -Wall -Wextra ${CFLAGS:-} -fPIC -shared -Wl,-soname,libgreet.so -Wl,--enable-new-dtags \
        -Wl,-rpath,'$ORIGIN' -o "$tree/lib/libgreet.so" "$src/greet.c" -lzstd
    # dladdr (for --where) is in libdl before glibc 2.34 and in libc since,
    # where libdl is an empty stub: linked only where it is needed.
    # shellcheck disable=SC2086,SC2016
    "$cc" -O2 -Wall -Wextra ${CFLAGS:-} -I"$src" -o "$tree/bin/greeter" "$src/main.c" \
        -L"$tree/lib" -lgreet -Wl,--push-state,--as-needed -ldl -Wl,--pop-state \
        -Wl,--enable-new-dtags -Wl,-rpath,'$ORIGIN/../lib'

    # Every library the program needs, directly or through another; libgreet
    # is in the tree already, found through the run path.
    # shellcheck source=../collect_libraries.sh
    source "$(dirname "${BASH_SOURCE[0]}")/../collect_libraries.sh"
    collect_libraries "$tree/lib" "$tree/bin/greeter"
    echo "built $tree: $(cd "$tree" && find . -type f | sort | sed 's|^\./||' | paste -sd " ")"
fi

if [[ -n $pack_tree ]]; then
    [[ -x $tree/bin/greeter ]] || fail "no tree in $out (build it first: $0 --tree $out)"
    "$pack" --main bin/greeter "$tree" -o "$out/greeter.run"
    echo "packed $out/greeter.run"
fi
