#!/bin/bash
# The quick start gives the whole packer: a build configured as `make demo`
# configures it (no tests) builds, for its target sample-launcher, both
# prebuilt launchers, so that the README's `molvex-pack --compress` works
# after it. Kept cheap: the fresh configuration is only asked which
# commands the target needs (ninja -t commands); the README's commands then
# run with the same programs of the already built tree.
#
#   demo_test.sh SOURCE_DIR BUILD_DIR CMAKE
set -euo pipefail

source_dir=$1
build_dir=$2
cmake=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "demo_test: $*" >&2
    exit 1
}

"$cmake" -S "$source_dir" -B "$work/build-demo" -G Ninja -DMOLVEX_BUILD_TESTS=OFF >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; fail "the demo build does not configure"; }
plan=$(ninja -C "$work/build-demo" -t commands sample-launcher)
for launcher in molvex-launcher molvex-launcher-zstd; do
    grep -q -- "-o lib/molvex-onefile/$launcher " <<<"$plan" ||
        fail "target sample-launcher does not build $launcher:
$plan"
done

# The README's commands: pack a tree with and without --compress, run both.
for options in "" "--compress"; do
    # shellcheck disable=SC2086 # no options, or one
    "$build_dir/molvex-pack" $options "$source_dir/payload" -o "$work/out-${options:-stored}.run" ||
        fail "molvex-pack $options failed"
    output=$(TMPDIR=$work "$work/out-${options:-stored}.run" "an argument")
    grep -q "packed into the launcher" <<<"$output" || fail "the file packed with '$options' ran wrongly: $output"
done

# Packing into a folder that does not exist is refused, naming the folder.
if message=$("$build_dir/molvex-pack" --compress "$source_dir/payload" -o "$work/none/app.run" 2>&1); then
    fail "molvex-pack packed into a missing folder"
fi
[[ $message == "molvex-pack: the output folder '$work/none' does not exist" ]] || fail "unexpected message: $message"
echo "sample-launcher builds both launchers; packed and ran with and without --compress"
