#!/usr/bin/env bash
# Builds and packs the C example with build.sh, runs the packed file and
# checks that the program ran with the libraries packed beside it, not the
# system's copies.
#
#   test.sh MOLVEX_PACK WORK_DIR
set -euo pipefail

# shellcheck source=../recipe_test.sh
source "$(dirname "${BASH_SOURCE[0]}")/../recipe_test.sh"
build_recipe

output=$("$work/greeter.run" --where "packed world") || fail "greeter.run failed with exit code $?: $output"
printf '%s\n' "$output"

[[ $(head -n 1 <<<"$output") =~ ^Hello,\ packed\ world!\ \(.*\)\ with\ zstd\ [0-9.]+$ ]] ||
    fail "the greeting is not the first line"
unpacked=$(sed -n 's/^unpacked //p' <<<"$output")
[[ $unpacked == /* ]] || fail "no 'unpacked' line with an absolute path"

# The function that ran, and the libraries in the process.
[[ $(sed -n 's/^greet() //p' <<<"$output") == "$unpacked/lib/libgreet.so" ]] ||
    fail "greet() did not run from $unpacked/lib/libgreet.so"
objects=$(sed -n 's/^object //p' <<<"$output")
grep -qxF "$unpacked/lib/libzstd.so.1" <<<"$objects" ||
    fail "libzstd.so.1 was not loaded from $unpacked/lib (the system's copy was used?)"
# Nothing else may come from outside the tree but the C library's own.
# shellcheck source=../collect_libraries.sh
source "$(dirname "${BASH_SOURCE[0]}")/../collect_libraries.sh"
while read -r object; do
    [[ $object == "$unpacked"/* ]] || is_c_library "${object##*/}" ||
        fail "$object was loaded from outside the unpacked tree"
done <<<"$objects"
echo "PASS: greeter.run ran with its packed libgreet.so and libzstd.so.1"
