#!/usr/bin/env bash
# Packs the shell script example into OUTPUT_DIR/phrasebook.run.
#
#   build.sh MOLVEX_PACK OUTPUT_DIR
#
# The tree is app/ as it stands: the main program phrasebook (a shell
# script) and its data file share/phrases.tsv. Nothing is built.
set -euo pipefail

if (($# != 2)); then
    echo "usage: $0 MOLVEX_PACK OUTPUT_DIR" >&2
    exit 1
fi
pack=$1
out=$2
app=$(cd "$(dirname "${BASH_SOURCE[0]}")/app" && pwd)

[[ -x $pack ]] || { echo "$0: '$pack' is no executable molvex-pack" >&2; exit 1; }
mkdir -p "$out"
"$pack" --main phrasebook "$app" -o "$out/phrasebook.run"
echo "packed $out/phrasebook.run"
