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
[[ $# == 1 && $1 == --check ]] && exit 0

if (($# != 2)); then
    echo "usage: $0 MOLVEX_PACK OUTPUT_DIR, or $0 --check" >&2
    exit 1
fi
pack=$1
out=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[[ -x $pack ]] || fail "'$pack' is no executable molvex-pack"

tree=$out/tree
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

# The libraries that the interpreter and the extension modules need, copied
# under the names they ask for (libz.so.1, not the file libz.so.1.2.13 that
# this name links to). Left out are the C library and its parts (libm,
# libpthread, ...), the loader and the vDSO: the loader's path is fixed in
# the interpreter (/lib64/ld-linux-x86-64.so.2), so the loader is always
# the target's, and the C library must be the very build that loader
# belongs to; the vDSO is the running kernel's.
is_c_library() {
    case $1 in
        linux-vdso.so.* | ld-linux*.so.* | libc.so.* | libm.so.* | libmvec.so.* | libdl.so.* | \
            libpthread.so.* | librt.so.* | libresolv.so.* | libutil.so.* | libanl.so.* | \
            libBrokenLocale.so.* | libthread_db.so.* | libnss_*.so.* | libc_malloc_debug.so.*)
            return 0 ;;
    esac
    return 1
}
# The interpreter's are listed by ldd; an extension module's by the loader
# itself (ldd is a script that runs it with --list after checks of its own,
# which takes ten times as long, half a second for each ten modules). A
# line that is neither a library nor the remark on a file that needs none
# is an error, like "libx.so.1 => not found".
loader=/lib64/ld-linux-x86-64.so.2
collect_libraries() {
    local file libraries name arrow path
    for file; do
        if [[ $file == *.so && -x $loader ]]; then
            libraries=$("$loader" --list "$file" 2>&1) || fail "$loader --list $file failed: $libraries"
        elif ! libraries=$(ldd "$file" 2>&1); then
            # A statically linked interpreter needs no library.
            [[ $libraries == *"not a dynamic executable"* ]] && continue
            fail "ldd $file failed: $libraries"
        fi
        while read -r name arrow path _; do
            [[ "$name $arrow" == "statically linked" ]] && continue
            is_c_library "${name##*/}" && continue
            [[ $arrow == "=>" && $path == /* ]] || fail "$file needs a library that is not found: $name $arrow $path"
            [[ -e $tree/python/lib/$name ]] || cp -L "$path" "$tree/python/lib/$name"
        done <<<"$libraries"
    done
}
shopt -s nullglob
extension_modules=("$library"/lib-dynload/*.so)
shopt -u nullglob
collect_libraries "$tree/python/bin/python3" "${extension_modules[@]}"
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

"$pack" --compress --main run "$tree" -o "$out/wordfreq.run"
echo "packed $out/wordfreq.run: $(basename "$executable") from $executable," \
    "$(find "$tree/python/lib" -maxdepth 1 -type f | wc -l) shared libraries," \
    "$(find "$tree" -type f | wc -l) files, $(du -sh "$tree" | cut -f 1)"
