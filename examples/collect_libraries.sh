# shellcheck shell=bash
# Sourced by the recipes that carry shared libraries (c-program,
# python-app): which libraries stay out of a tree, and the copying of the
# others into it; by their tests, which check that those alone were loaded
# from outside the unpacked tree.
#
# Left out are the C library and its parts (libm, libpthread, ...), the
# loader and the vDSO: the loader's path is fixed in every program
# (/lib64/ld-linux-x86-64.so.2), so the loader is always the target's, and
# the C library must be the very build that loader belongs to; the vDSO is
# the running kernel's. Before glibc 2.34 their files were named by the
# version (libc-2.31.so, ld-2.31.so), their sonames links to those; a
# loaded object is seen under that name.
is_c_library() {
    local name=$1
    [[ $name == ld-2.[0-9]*.so ]] && return 0
    [[ $name == lib*-2.[0-9]*.so ]] && name=${name%-2.*}.so.
    case $name in
        linux-vdso.so.* | ld-linux*.so.* | libc.so.* | libm.so.* | libmvec.so.* | libdl.so.* | \
            libpthread.so.* | librt.so.* | libresolv.so.* | libutil.so.* | libanl.so.* | \
            libBrokenLocale.so.* | libthread_db.so.* | libnss_*.so.* | libc_malloc_debug.so.*)
            return 0 ;;
    esac
    return 1
}

# collect_libraries DEST FILE...: copies every library that the FILEs need,
# directly or through another, as the loader finds them here, into DEST,
# under the name they ask for (libz.so.1, not the file libz.so.1.2.13 that
# this name links to); one that DEST holds already stays. A program's
# libraries are listed by ldd; a shared object's by the loader itself (ldd
# is a script that runs it with --list after checks of its own, which takes
# ten times as long, half a second for each ten modules). A line that is
# neither a library nor the remark on a file that needs none is an error,
# like "libx.so.1 => not found", and ends the script with exit code 1.
collect_libraries() {
    local dest=$1 file libraries name arrow path
    local loader=/lib64/ld-linux-x86-64.so.2
    shift
    for file; do
        if [[ $file == *.so && -x $loader ]]; then
            libraries=$("$loader" --list "$file" 2>&1) || {
                echo "$0: $loader --list $file failed: $libraries" >&2
                exit 1
            }
        elif ! libraries=$(ldd "$file" 2>&1); then
            # A statically linked program needs no library.
            [[ $libraries == *"not a dynamic executable"* ]] && continue
            echo "$0: ldd $file failed: $libraries" >&2
            exit 1
        fi
        while read -r name arrow path _; do
            [[ "$name $arrow" == "statically linked" ]] && continue
            is_c_library "${name##*/}" && continue
            if [[ $arrow != "=>" || $path != /* ]]; then
                echo "$0: $file needs a library that is not found: $name $arrow $path" >&2
                exit 1
            fi
            [[ -e $dest/$name ]] || cp -L "$path" "$dest/$name"
        done <<<"$libraries"
    done
}
