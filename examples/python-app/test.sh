#!/usr/bin/env bash
# Builds and packs the Python example with build.sh, then runs the packed
# file in an environment that points elsewhere (PYTHONHOME to nowhere, no
# Python on PATH) and checks that the application counted right and that
# the interpreter, sys.path, the modules and every shared library but the C
# library's came from the unpacked tree.
#
#   test.sh MOLVEX_PACK WORK_DIR
set -euo pipefail

# shellcheck source=../recipe_test.sh
source "$(dirname "${BASH_SOURCE[0]}")/../recipe_test.sh"
build_recipe

text=("The cat and the hat." "A cat, the end")
output=$(env PATH=/nonexistent PYTHONHOME=/nonexistent "$work/wordfreq.run" --where "${text[@]}") ||
    fail "wordfreq.run failed with exit code $?: $output"
printf '%s\n' "$output"

# The counts, drawn by the vendored package; the digest, from hashlib.
digest=$(printf '%s' "${text[*]}" | sha256sum | cut -d ' ' -f 1)
expected="text sha256 $digest, 3 different words
cat  2  ####################
end  1  ##########
hat  1  ##########"
[[ $(head -n 4 <<<"$output") == "$expected" ]] || fail "the counts are not, as expected:"$'\n'"$expected"

field() { sed -n "s/^$1 //p" <<<"$output"; }
unpacked=$(field unpacked)
[[ $unpacked == /* ]] || fail "no 'unpacked' line with an absolute path"
[[ $(field executable) == "$unpacked/python/bin/python3" ]] || fail "the interpreter is not the packed one"
[[ $(field prefix) == "$unpacked/python" ]] || fail "sys.prefix is not the packed interpreter's folder"
while read -r entry; do
    [[ $entry == "$unpacked"/* ]] || fail "sys.path leads out of the unpacked tree: $entry"
done < <(field path)
[[ $(field "module wordfreq") == "$unpacked/app/wordfreq/__init__.py" ]] ||
    fail "the package wordfreq is not the packed one"
[[ $(field "module minibars") == "$unpacked/app/minibars/__init__.py" ]] ||
    fail "the vendored minibars is not the packed one"
while read -r name path; do
    [[ $path == "$unpacked"/* || $path == "(built in)" ]] || fail "the module $name came from $path"
done < <(field module)

# Shared libraries: from the tree, but for the C library's own.
objects=$(field object)
grep -q "^$unpacked/python/lib/" <<<"$objects" || fail "no shared library at all was loaded from the tree"
# shellcheck source=../collect_libraries.sh
source "$(dirname "${BASH_SOURCE[0]}")/../collect_libraries.sh"
while read -r object; do
    [[ $object == "$unpacked"/* ]] || is_c_library "${object##*/}" ||
        fail "$object was loaded from outside the unpacked tree"
done <<<"$objects"
# Whatever the interpreter needs of python/lib at its start (libpython, for
# an interpreter built with a shared one) was loaded from there.
mapfile -t needed < <(ldd "$work/tree/python/bin/python3" 2>/dev/null | awk '$2 == "=>" { print $1 }')
carried=0
for name in "${needed[@]}"; do
    [[ -e $work/tree/python/lib/$name ]] || continue
    carried=$((carried + 1))
    grep -qxF "$unpacked/python/lib/$name" <<<"$objects" ||
        fail "$name was not loaded from $unpacked/python/lib (the system's copy was used?)"
done
echo "PASS: wordfreq.run ran on its packed interpreter ($carried of its libraries carried), modules and libraries"
