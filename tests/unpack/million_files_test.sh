#!/bin/bash
# A million small files: packs a tree of 1,000,000 files and runs it twice,
# once with its main program checking what it was unpacked into (the count
# of files and folders and a digest of every name and content, against the
# same of the tree packed), once with a main program that does nothing, to
# time the run; then the same with the files spread over more folders than
# the launcher may keep descriptors for (ulimit -n 256). Every run must
# leave nothing in TMPDIR. Prints the microseconds per file of each timed
# run (unpacking and removal).
#
# Not part of `make test`: it takes minutes and needs about 10 GB and
# 2.1 million inodes free below $MOLVEX_MILLION_TMPDIR (default /var/tmp):
# the tree, the packed file and one unpacked copy exist at once.
# MOLVEX_MILLION_FILES sets a smaller count (a multiple of 1,000), to
# compare the time per file at several sizes, MOLVEX_MILLION_RUNS the
# number of timed runs (default 5, 1 from 500,000 files).
#
# Usage: million_files_test.sh BUILD_DIR
set -euo pipefail

build_dir=$(cd "$1" && pwd)
pack="$build_dir/molvex-pack"
parent=${MOLVEX_MILLION_TMPDIR:-/var/tmp}
files=${MOLVEX_MILLION_FILES:-1000000}
descriptor_limit=256
# Timed runs per tree, the median told: one for the largest trees.
runs=${MOLVEX_MILLION_RUNS:-$((files >= 500000 ? 1 : 5))}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

((files >= 1000 && files % 1000 == 0)) || fail "MOLVEX_MILLION_FILES must be a multiple of 1,000, not $files"
need_kib=$((files * 10))
avail_kib=$(df -Pk "$parent" | awk 'NR == 2 { print $4 }')
avail_inodes=$(df -Pi "$parent" | awk 'NR == 2 { print $4 }')
if ((avail_kib < need_kib)) || [[ $avail_inodes != - && $avail_inodes -lt $((files * 21 / 10)) ]]; then
    echo "SKIPPED: $parent has $((avail_kib / 1024)) MiB and $avail_inodes inodes free, the test needs" \
        "$((need_kib / 1024)) MiB and $((files * 21 / 10)); set MOLVEX_MILLION_TMPDIR to a roomier directory"
    exit 0
fi

work=$(mktemp -d "$parent/molvex-million.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"
export TMPDIR="$work/tmp"

# The main program: with --check, the count of files and folders below the
# folder it was unpacked into (its own excluded) and digests of the sorted
# names and of the contents in that order; without, nothing. Each file
# holds its own name, so the second digest shows a file with another's
# data, the first one a file missing, misnamed or misplaced.
cat >"$work/check" <<'EOF'
#!/bin/sh
[ "${1:-}" = --check ] || exit 0
cd "${MOLVEX_ONEFILE_UNPACKED:-$2}" || exit 1
find . -mindepth 1 ! -name check | wc -l
find . -type f ! -name check -printf '%P\n' | LC_ALL=C sort >"$3"
sha256sum <"$3" | cut -d ' ' -f 1
tr '\n' '\0' <"$3" | xargs -0 cat | sha256sum | cut -d ' ' -f 1
EOF
chmod 755 "$work/check"

# make_tree DIR LEVELS...: files in folders nested as the widths say
# (folders per level, the last one files per folder), named by number.
make_tree() {
    local dir=$1
    shift
    mkdir "$dir"
    cp "$work/check" "$dir/check"
    (
        cd "$dir"
        local -a prefixes=("")
        local width level i prefix
        local -a next
        for ((level = 1; level < $#; level++)); do
            width=${!level}
            next=()
            for prefix in "${prefixes[@]}"; do
                for ((i = 0; i < width; i++)); do next+=("${prefix}d$i/"); done
            done
            prefixes=("${next[@]}")
            mkdir -p "${prefixes[@]}"
        done
        width=${!#}
        local file
        for prefix in "${prefixes[@]}"; do
            for ((i = 0; i < width; i++)); do
                file=${prefix}f$i
                printf '%s\n' "$file" >"$file"
            done
        done
    )
}

# run_tree NAME LIMIT LEVELS...: packs the tree, checks the run's copy of
# it and times a run, under a descriptor limit of LIMIT (0: as it is).
run_tree() {
    local name=$1 limit=$2
    shift 2
    local tree=$work/$name run=$work/$name.run
    echo "$name: making the tree ($*)..."
    make_tree "$tree" "$@"
    local expected
    expected=$(sh "$work/check" --check "$tree" "$work/expected-names")
    local count
    count=$(head -n 1 <<<"$expected")
    echo "  $count files and folders; packing..."
    "$pack" --main check "$tree" -o "$run" >/dev/null
    rm -rf "$tree"
    local -a launch=("$run")
    ((limit > 0)) && launch=(sh -c "ulimit -n $limit && exec \"\$0\" \"\$@\"" "$run")

    echo "  running it, the main program checking the tree..."
    local got
    got=$("${launch[@]}" --check "" "$work/got-names") || fail "$name: the run failed"
    [[ -z $(ls -A "$TMPDIR") ]] || fail "$name: the run left $(ls -A "$TMPDIR") in TMPDIR"
    if [[ $got != "$expected" ]]; then
        diff "$work/expected-names" "$work/got-names" | head -n 5 >&2 || true
        fail "$name: the main program found '$got', not '$expected'"
    fi

    local start end times=() i
    for ((i = 0; i < runs; i++)); do
        start=$EPOCHREALTIME
        "${launch[@]}" || fail "$name: the timed run failed"
        end=$EPOCHREALTIME
        [[ -z $(ls -A "$TMPDIR") ]] || fail "$name: the timed run left $(ls -A "$TMPDIR") in TMPDIR"
        times+=("$(awk -v start="$start" -v end="$end" 'BEGIN { print end - start }')")
    done
    printf '%s\n' "${times[@]}" | sort -n | awk -v name="$name" -v files="$files" -v runs="$runs" '
        { t[NR] = $1 }
        END {
            median = t[int((NR + 1) / 2)]
            printf "  %s: the tree arrived whole; a run took %.3f s (median of %d), %.1f us per file\n",
                name, median, runs, median * 1e6 / files
        }'
    rm -f "$run" "$work/expected-names" "$work/got-names"
}

# 1,000 files per folder; then 100 per folder, in ten times as many
# folders, two levels of them (100 below each top one, for a million).
top=$((files >= 10000 ? files / 10000 : 1))
((files % (top * 100) == 0)) || fail "MOLVEX_MILLION_FILES=$files does not split into $top folders of 100 times 100"
run_tree "folders-of-1000" 0 $((files / 1000)) 1000
run_tree "folders-of-100-under-ulimit-n-$descriptor_limit" "$descriptor_limit" "$top" $((files / top / 100)) 100
echo "ok: $files files unpack whole and leave nothing, in either shape"
