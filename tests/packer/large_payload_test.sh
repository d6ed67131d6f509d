#!/bin/bash
# A payload over 4 GiB: packs a sparse 4.5 GiB file with marks beyond the
# first 4 GiB and a main program that reports what it finds, runs the packed
# file, unpacks it with --extract, and checks size and marks each time, so
# that a size, offset or relocation cut to 32 bits anywhere shows.
#
# Not part of `make test`: it takes minutes and needs about 15 GB free below
# $MOLVEX_LARGE_TMPDIR (default /var/tmp), which must be on a disk; the
# tree's file and the executable exist at once, then the executable and an
# unpacked copy.
#
# Usage: large_payload_test.sh BUILD_DIR
set -euo pipefail

build_dir=$(cd "$1" && pwd)
pack="$build_dir/molvex-pack"
parent=${MOLVEX_LARGE_TMPDIR:-/var/tmp}
size=$((4608 * 1024 * 1024))
above_4g=$((4 * 1024 * 1024 * 1024 + 1))
need_kib=$((3 * size / 1024 + 1024 * 1024))

if [[ $(stat -f -c %T "$parent") == tmpfs ]]; then
    echo "SKIPPED: $parent is in memory (tmpfs); set MOLVEX_LARGE_TMPDIR to a directory on a disk"
    exit 0
fi
avail_kib=$(df -Pk "$parent" | awk 'NR == 2 { print $4 }')
if ((avail_kib < need_kib)); then
    echo "SKIPPED: $parent has $((avail_kib / 1024 / 1024)) GiB free, the test needs" \
        "$((need_kib / 1024 / 1024 + 1)) GiB; set MOLVEX_LARGE_TMPDIR to a roomier directory"
    exit 0
fi

work=$(mktemp -d "$parent/molvex-large.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/tree" "$work/tmp"
export TMPDIR="$work/tmp"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

truncate -s "$size" "$work/tree/big"
printf 'above4G!' | dd of="$work/tree/big" bs=1 seek="$above_4g" conv=notrunc status=none
printf 'TAIL' | dd of="$work/tree/big" bs=1 seek=$((size - 4)) conv=notrunc status=none
cat > "$work/tree/report" <<EOF
#!/bin/sh
# Size, the mark beyond 4 GiB and the last bytes of the file beside it.
big="\$(dirname "\$0")/big"
stat -c %s "\$big"
dd if="\$big" bs=1 skip=$above_4g count=8 status=none; echo
tail -c 4 "\$big"; echo
EOF
chmod 755 "$work/tree/report"
expected="$size
above4G!
TAIL"

echo "Packing $((size / 1024 / 1024)) MiB..."
start=$SECONDS
"$pack" --main report "$work/tree" -o "$work/big.run"
echo "  packed in $((SECONDS - start)) s"
rm "$work/tree/big"  # room for the unpacked copies

listed=$("$pack" --list "$work/big.run")
[[ $listed == *$'file\t0x00\t'"$size"$'\tbig'* ]] || fail "--list shows: $listed"

echo "Running the packed file..."
start=$SECONDS
reported=$("$work/big.run")
echo "  ran in $((SECONDS - start)) s"
[[ $reported == "$expected" ]] || fail "the main program reports: $reported"
[[ -z $(ls -A "$work/tmp") ]] || fail "the run left $(ls -A "$work/tmp") in TMPDIR"

echo "Unpacking it with --extract..."
start=$SECONDS
"$pack" --extract "$work/big.run" "$work/unpacked"
echo "  unpacked in $((SECONDS - start)) s"
reported=$("$work/unpacked/report")
[[ $reported == "$expected" ]] || fail "after --extract, the main program reports: $reported"

echo "ok: a payload of $size bytes packs, runs and unpacks"
