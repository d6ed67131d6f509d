#!/usr/bin/env bash
# Packs the shell script example with build.sh and runs the packed file from
# another working directory: the arguments reach the script unchanged, it
# finds its data file in the unpacked tree, and its exit code is the packed
# file's.
#
#   test.sh MOLVEX_PACK WORK_DIR
set -euo pipefail

# shellcheck source=../recipe_test.sh
source "$(dirname "${BASH_SOURCE[0]}")/../recipe_test.sh"
build_recipe
work=$(cd "$work" && pwd -P)
run=$work/phrasebook.run

# Runs the packed file from / and leaves its output in $out, $err, $status.
run() {
    status=0
    out=$(cd / && "$run" "$@" 2>"$work/stderr") || status=$?
    err=$(<"$work/stderr")
    printf '$ phrasebook.run %s\n%s\n%s\n(exit code %d)\n' "$*" "$out" "$err" "$status"
}

run fr "Ada Lovelace" Grace
((status == 0)) || fail "exit code $status for a known language"
[[ $out == $'Bonjour, Ada Lovelace!\nBonjour, Grace!' ]] || fail "wrong greetings"

run xx nobody
((status == 2)) || fail "exit code $status for an unknown language; the script ends with 2"
[[ -z $out && $err == "phrasebook: no greeting for 'xx'; known: de en es fr it" ]] ||
    fail "wrong message for an unknown language"

run --where
((status == 0)) || fail "exit code $status for --where"
unpacked=$(sed -n 's/^unpacked: //p' <<<"$out")
[[ $unpacked == /* ]] || fail "MOLVEX_ONEFILE_UNPACKED is not set to an absolute path"
[[ $(sed -n 's/^data: //p' <<<"$out") == "$unpacked/share/phrases.tsv" ]] ||
    fail "the data file was not read from the unpacked tree"
[[ $(sed -n 's/^packed file in: //p' <<<"$out") == "$work" ]] ||
    fail "MOLVEX_ONEFILE_DIRECTORY is not the folder of the packed file, $work"
# Packed with --cache, the tree stays as the cache entry; else it is gone.
if [[ $(MOLVEX_ONEFILE_INFO=1 "$run") == "# mode reuse"* ]]; then
    [[ -d $unpacked ]] || fail "the cache entry $unpacked is missing after the run"
else
    [[ ! -e $unpacked ]] || fail "the unpacked folder $unpacked was left behind"
fi
echo "PASS: phrasebook.run greets, finds its data in the unpacked tree and passes its exit code on"
