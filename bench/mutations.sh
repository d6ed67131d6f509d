#!/bin/bash
# How many copies of a packed file with one byte of its payload changed
# still start: a tree of a main program that checks its tree, 2 MiB of
# text and 2 MiB of random bytes (which --compress stores as they are) is
# packed as it is and with --compress; each copy gets one byte at a random
# offset of the payload changed (xor with a random nonzero value) and is
# started once. Not part of `make test`: it starts 2 x COUNT launchers.
#
#   bench/mutations.sh MOLVEX_PACK [COUNT]
#
# MOLVEX_PACK is the molvex-pack to measure (a build's, or an older one's);
# COUNT defaults to 400. Prints, per file, how the starts ended: refused
# (exit 2), started with the right tree (exit 0), started with a wrong one
# (exit 3: the main program found its files changed), other endings, and
# the starts that left something below TMPDIR. The offsets are the same on
# every run (RANDOM is seeded).
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
    echo "usage: bench/mutations.sh MOLVEX_PACK [COUNT]" >&2
    exit 2
fi
pack=$(readlink -f "$1")
count=${2:-400}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tree=$work/tree
mkdir -p "$tree/lib"
# A fixed generator, so that the tree is the same on every run.
awk 'BEGIN { srand(7); for (i = 0; i < 2097152; i++) printf "%c", 32 + int(rand() * 95) }' >"$tree/lib/text"
LC_ALL=C awk 'BEGIN { srand(8); for (i = 0; i < 2097152; i++) printf "%c", int(rand() * 256) }' >"$tree/lib/random"
(cd "$tree" && sha256sum lib/text lib/random >sums)
cat >"$tree/main" <<'EOF'
#!/bin/sh
cd "$(dirname "$0")" && sha256sum --status -c sums && exit 0
exit 3
EOF
chmod 755 "$tree/main"

"$pack" --main main "$tree" -o "$work/stored.run"
"$pack" --compress --main main "$tree" -o "$work/compressed.run"

mutate_and_run() {
    local label=$1 file=$2
    local info offset size
    info=$("$pack" --info "$file" | grep '^# payload .* at offset')
    size=$(sed -E 's/.*\(([0-9]+) bytes\).*/\1/' <<<"$info")
    offset=$(sed -E 's/.* at offset ([0-9]+) .*/\1/' <<<"$info")
    local refused=0 right=0 wrong=0 other=0 left=0 i at old new status
    local copy=$work/copy.run tmp=$work/tmp
    mkdir -p "$tmp"
    RANDOM=1
    for ((i = 0; i < count; i++)); do
        at=$((offset + ((RANDOM << 15 | RANDOM) % size)))
        cp "$file" "$copy"
        old=$(od -An -tu1 -j "$at" -N 1 "$copy" | tr -d ' ')
        new=$((old ^ (RANDOM % 255 + 1)))
        # shellcheck disable=SC2059
        printf "$(printf '\\%03o' "$new")" | dd of="$copy" bs=1 seek="$at" conv=notrunc status=none
        status=0
        TMPDIR=$tmp "$copy" >/dev/null 2>&1 || status=$?
        case $status in
            0) right=$((right + 1)) ;;
            2) refused=$((refused + 1)) ;;
            3) wrong=$((wrong + 1)) ;;
            *) other=$((other + 1)) ;;
        esac
        if [[ -n $(ls -A "$tmp") ]]; then
            left=$((left + 1))
            rm -rf "${tmp:?}"/*
        fi
    done
    printf '%s (%s bytes of payload): %d changed copies: %d refused (exit 2), %d started with the right tree, %d started with a wrong tree, %d ended otherwise, %d left something below TMPDIR\n' \
        "$label" "$size" "$count" "$refused" "$right" "$wrong" "$other" "$left"
}

mutate_and_run stored "$work/stored.run"
mutate_and_run compressed "$work/compressed.run"
