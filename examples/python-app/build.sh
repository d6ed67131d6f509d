#!/usr/bin/env bash
# Packs the Python example, together with this machine's Python interpreter,
# into OUTPUT_DIR/wordfreq.run.
#
#   build.sh MOLVEX_PACK OUTPUT_DIR
#
# The tree it packs, OUTPUT_DIR/tree:
#   run                            the main program, a wrapper script
#   app/main.py, app/wordfreq/     the application and its own package
#   app/minibars/                  the vendored package, from vendor/
#   python/bin/python3             the interpreter (PYTHON, default python3)
#   python/lib/                    the shared libraries it and its extension
#                                  modules need (ldd), the C library's own
#                                  parts left out
#   python/lib/pythonX.Y/          its standard library, without tests, IDLE,
#                                  tkinter and the build machine's packages
#
# Every .py is compiled to a .pyc that is checked by nothing but the magic
# number (unchecked-hash): the payload keeps no time stamps, so the usual
# .pyc, which is checked against the source file's time, would never match
# after unpacking and each start would compile everything again.
#
#   build.sh --tree OUTPUT_DIR
#   build.sh --pack MOLVEX_PACK OUTPUT_DIR
#
# do each half alone: --tree builds the tree and needs no molvex-pack, so it
# can run on the oldest system the packed file is meant for (the carried
# interpreter and its libraries then need no newer C library than its);
# --pack packs the tree found in OUTPUT_DIR as it stands, wherever it was
# built, and needs no Python.
#
#   build.sh --check
#
# only checks that the tools it needs are here.
#
# Exit codes: 0 packed (or, with --check, the tools are here); 1 a failure;
# 77 a tool it needs is missing, named on standard error (the tests report
# that as skipped).
set -euo pipefail

python=${PYTHON:-python3}
missing() {
    echo "$0: cannot build the Python example: $*" >&2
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
    command -v "$python" >/dev/null || missing "no Python interpreter '$python' (install python3, or name one with PYTHON=)"
    command -v ldd >/dev/null || missing "no ldd, which collects the shared libraries (it comes with the C library: libc-bin)"
    # A version manager's shim or a virtual environment's link names the real
    # interpreter through sys.executable.
    # Hash-based .pyc files (below) came with Python 3.7.
    probe='import sys, sysconfig; print(sys.version_info >= (3, 7)); print(sys.executable); print(sysconfig.get_paths()["stdlib"])'
    if ! facts=$("$python" -c "$probe" 2>&1); then
        missing "'$python' does not run: $facts"
    fi
    mapfile -t facts <<<"$facts"
    case ${facts[0]} in
        True) ;;
        False) missing "'$python' is older than Python 3.7" ;;
        *) missing "'$python' does not answer as a Python interpreter: ${facts[*]}" ;;
    esac
    executable=$(readlink -f "${facts[1]:-}")
    stdlib=${facts[2]:-}
    [[ -x $executable && -f $stdlib/os.py ]] ||
        missing "'$python' names no interpreter file (${facts[1]:-}) or standard library ($stdlib)"
fi
[[ $1 == --check ]] && exit 0
[[ -z $pack_tree || -x $pack ]] || fail "'$pack' is no executable molvex-pack"
tree=$out/tree

if [[ -n $build ]]; then
    here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

    rm -rf "$tree"
    mkdir -p "$tree/python/bin" "$tree/python/lib"
    library=$tree/python/lib/$(basename "$stdlib")

    cp "$here/run" "$tree/run"
    cp -R "$here/app" "$tree/app"
    # Third-party packages go beside the application's own, on the first entry
    # of sys.path, whichever interpreter runs it (pip install --target does the
    # same from wheels fetched beforehand).
    cp -R "$here/vendor/." "$tree/app/"
    cp -L "$executable" "$tree/python/bin/python3"
    # The standard library, trimmed: left out are its tests, IDLE, tkinter and
    # turtledemo (which need Tk, that is X11), ensurepip (the wheels of pip),
    # the static library and makefiles of config-X.Y-*, only for building
    # extension modules, the .pyc files (compiled again below), and what
    # belongs to this machine: site-packages, whatever is installed here, and
    # the site's own sitecustomize (a link into /etc on Debian).
    mkdir -p "$library"
    tar -C "$stdlib" -cf - \
        --exclude=__pycache__ --exclude=test --exclude=tests --exclude=./site-packages \
        --exclude=./sitecustomize.py --exclude=./usercustomize.py \
        --exclude=./idlelib --exclude=./tkinter --exclude=./turtledemo --exclude=./ensurepip \
        --exclude='./config-*' --exclude='./lib-dynload/_tkinter.*' --exclude='./lib-dynload/_test*' \
        --exclude='./lib-dynload/_ctypes_test.*' --exclude='./lib-dynload/_xxtestfuzz.*' \
        --exclude='./lib-dynload/xx*' . | tar -C "$library" -xf -

    # The libraries that the interpreter and the extension modules need, the C
    # library's own left out.
    # shellcheck source=../collect_libraries.sh
    source "$here/../collect_libraries.sh"
    shopt -s nullglob
    extension_modules=("$library"/lib-dynload/*.so)
    shopt -u nullglob
    collect_libraries "$tree/python/lib" "$tree/python/bin/python3" "${extension_modules[@]}"
    # Debugging information is of no use to the application, and a Python
    # built from source keeps it: pyenv's libpython3.11 shrinks from 23 MB to
    # 6 MB without it. Left in where there is no strip.
    if command -v strip >/dev/null; then
        strip --strip-debug "$tree/python/bin/python3" "$tree"/python/lib/*.so* "${extension_modules[@]}"
    fi

    # Compiled by the carried interpreter, with its libraries from the tree as
    # the wrapper gives them, so that the .pyc files carry its magic number and
    # the tree is known to start; named by their path inside the tree, not
    # below OUTPUT_DIR. All of them (-f), also where app/ brought a __pycache__
    # of its own along.
    LD_LIBRARY_PATH="$tree/python/lib" "$tree/python/bin/python3" -E -s -m compileall -q -f -j 0 \
        --invalidation-mode unchecked-hash -s "$tree" "$tree/python/lib" "$tree/app" >/dev/null ||
        fail "compiling the standard library and the application failed"
    echo "built $tree: $(basename "$executable") from $executable," \
        "$(find "$tree/python/lib" -maxdepth 1 -type f | wc -l) shared libraries," \
        "$(find "$tree" -type f | wc -l) files, $(du -sh "$tree" | cut -f 1)"
fi

if [[ -n $pack_tree ]]; then
    [[ -x $tree/run && -x $tree/python/bin/python3 ]] || fail "no tree in $out (build it first: $0 --tree $out)"
    "$pack" --compress --main run "$tree" -o "$out/wordfreq.run"
    echo "packed $out/wordfreq.run"
fi
