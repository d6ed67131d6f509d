#!/bin/bash
# The benchmark: how long a packed launcher takes from launch to exit,
# against the floor (our own minimal unpacker of the same embedded payload)
# and the usual alternatives, plus the launcher's memory while its program
# runs, the time to pack, and an instruction count that does not drift with
# the machine's load; then reuse mode's first and later starts, against a
# per-run start and against a minimal trampoline (bench/trampoline.c); and
# a start in a shared TMPDIR full of another user's stale extraction
# folders, against one in an empty TMPDIR.
#
#   bench/run.sh [--quick] BUILD_DIR
#
# BUILD_DIR is a configured and built tree (`make bench` passes it). The
# full run uses the delivered tree and many repetitions, a few minutes;
# --quick uses a tiny tree and three repetitions, checks that every part
# runs (the diagnostic floors below included), asserts no figure, and
# installs nothing.
#
# Environment: BENCH_RUNS, BENCH_SMALL_RUNS, BENCH_WARMUP, BENCH_PACK_RUNS and
# BENCH_PACK_WARMUP override the repetition counts; BENCH_ONLY_PACK=1 times
# only the packing (against tar -cf); BENCH_DISK_TMP the directory below which the root-disk
# series unpacks (default /var/tmp); BENCH_DIAGNOSE=1 adds two variants of
# the floor that write in 32 KB chunks, straight from the image and through
# a copy buffer, the launcher's way, to show what each step costs (on by
# default in the quick run, off in the full one); BENCH_STALE_FOLDERS the
# number of another user's stale folders (default 10,000; 1,000 in the
# quick run).
set -euo pipefail

quick=0
if [[ ${1:-} == --quick ]]; then
    quick=1
    shift
fi
if [[ $# -ne 1 ]]; then
    echo "usage: bench/run.sh [--quick] BUILD_DIR" >&2
    exit 2
fi
build_dir=$(cd "$1" && pwd)
# shellcheck source=/dev/null
source "$build_dir/bench/bench_config.sh"
src=$MOLVEX_SOURCE_DIR
pack=$build_dir/molvex-pack
tree_tool=$build_dir/bench/molvex-bench-tree
timer=$build_dir/bench/molvex-bench-timer

if ((quick)); then
    work=$build_dir/bench-quick
    big=tiny
    warmup=${BENCH_WARMUP:-1}
    runs=${BENCH_RUNS:-3}
    small_runs=${BENCH_SMALL_RUNS:-3}
    pack_warmup=0
    pack_runs=1
    stale_count=${BENCH_STALE_FOLDERS:-1000}
else
    work=$build_dir/bench-work
    big=delivered
    warmup=${BENCH_WARMUP:-5}
    runs=${BENCH_RUNS:-61}
    small_runs=${BENCH_SMALL_RUNS:-201}
    pack_warmup=${BENCH_PACK_WARMUP:-2}
    pack_runs=${BENCH_PACK_RUNS:-21}
    stale_count=${BENCH_STALE_FOLDERS:-10000}
fi
shapes=("$big" small)
diagnose=${BENCH_DIAGNOSE:-$quick}

say() { printf '%s\n' "$*"; }
fail() {
    printf 'bench: %s\n' "$*" >&2
    exit 1
}

# Debian packages that the full run installs when they are missing; the
# quick run uses what is there.
have_or_install() {
    local program=$1 package=$2
    command -v "$program" >/dev/null && return 0
    ((quick)) && return 1
    say "Installing $package ..."
    if ! apt-get install -y --no-install-recommends "$package" >/dev/null 2>&1; then
        apt-get update >/dev/null 2>&1 || true
        apt-get install -y --no-install-recommends "$package" >/dev/null 2>&1 || true
    fi
    command -v "$program" >/dev/null
}

temp_dirs=()
cleanup() {
    local dir
    for dir in "${temp_dirs[@]}"; do rm -rf "$dir"; done
}
trap cleanup EXIT

rm -rf "$work"
mkdir -p "$work"
results=$work/results.tsv
: >"$results"

only_pack=${BENCH_ONLY_PACK:-0}
have_valgrind=0
if ((only_pack)); then
    :
elif have_or_install valgrind valgrind; then
    have_valgrind=1
else
    say "valgrind is not installed and could not be installed: no instruction count."
fi

say "== Preparing in $work"
"$MOLVEX_BENCH_CC" -O2 -s -Wall -Wextra -Werror -o "$work/main-program" "$src/bench/main_program.c"
"$MOLVEX_BENCH_CC" -O2 -s -Wall -Wextra -Werror -o "$work/trampoline" "$src/bench/trampoline.c"

if ((quick)); then
    # The delivered tree is not timed here, but its generator is checked.
    "$tree_tool" delivered "$work/main-program" "$work/delivered-shape" >/dev/null
    rm -rf "$work/delivered-shape"
fi

# molvex-pack against tar -cf of the same tree: both read every file and
# write one of about the same size.
time_packing() {
    say ""
    say "== Packing the $big tree, against tar -cf of the same tree (interleaved)"
    {
        printf 'molvex-pack\t%s\t--main\tprogram\t%s\t-o\t%s\n' "$pack" "$work/$big/tree" "$work/pack-timing.run"
        printf 'tar -cf\t%s\t-cf\t%s\t-C\t%s\t.\n' "$(command -v tar)" "$work/pack-timing.tar" "$work/$big/tree"
    } >"$work/pack-commands.tsv"
    "$timer" time "$work/pack-commands.tsv" --warmup "$pack_warmup" --runs "$pack_runs" --floor "tar -cf" \
        --title "molvex-pack, $big tree" --results "$results"
}

pack_summary() {
    awk -F'\t' '$2 == "molvex-pack" { pack = $3; ratio = $6 } $2 == "tar -cf" { tar = $3 }
        END { printf "packing the %s tree: molvex-pack %.0f ms, tar -cf %.0f ms median, " \
                     "molvex-pack / tar -cf %s (target: at most 1.5)\n", tree, pack, tar, ratio }' \
        tree="$big" "$results"
}

if ((only_pack)); then
    mkdir -p "$work/$big"
    "$tree_tool" "$big" "$work/main-program" "$work/$big/tree"
    time_packing
    say ""
    pack_summary
    exit 0
fi

tar_script='d=$(mktemp -d) && tar -xf "$0" -C "$d" && "$d/program" "$@"; s=$?; rm -rf "$d"; exit $s'

for shape in "${shapes[@]}"; do
    dir=$work/$shape
    mkdir -p "$dir"
    "$tree_tool" "$shape" "$work/main-program" "$dir/tree"
    "$pack" --main program "$dir/tree" -o "$dir/launcher.run"
    "$pack" --payload-only --main program "$dir/tree" -o "$dir/payload.bin"
    build_floor() {
        local output=$1
        shift
        "$MOLVEX_BENCH_CXX" "${MOLVEX_BENCH_FLOOR_FLAGS[@]}" -I"$src/launcher" "$@" \
            -DFLOOR_PAYLOAD_FILE="\"$dir/payload.bin\"" \
            "$src/bench/floor.cpp" "$src/bench/floor_payload.S" "${MOLVEX_BENCH_LINK_OPTIONS[@]}" -o "$output"
    }
    build_floor "$dir/floor"
    if ((diagnose)); then
        build_floor "$dir/floor-chunked" -DFLOOR_CHUNK=32768
        build_floor "$dir/floor-buffered" -DFLOOR_CHUNK=32768 -DFLOOR_THROUGH_BUFFER=1
    fi
    tar -cf "$dir/tree.tar" -C "$dir/tree" .

    # Every way of unpacking must produce the tree itself.
    check_dir=$(mktemp -d)
    temp_dirs+=("$check_dir")
    expected=$("$dir/tree/program" --digest)
    check() {
        local label=$1 got
        shift
        got=$(TMPDIR=$check_dir "$@") || fail "$label failed on the $shape tree"
        [[ $got == "$expected" ]] || fail "$label unpacked the $shape tree wrongly: '$got', not '$expected'"
        [[ -z $(ls -A "$check_dir") ]] || fail "$label left $(ls -A "$check_dir") behind"
    }
    check launcher "$dir/launcher.run" --digest
    check floor "$dir/floor" --digest
    if ((diagnose)); then
        check "floor, 32 KB writes" "$dir/floor-chunked" --digest
        check "floor, 32 KB writes through a buffer" "$dir/floor-buffered" --digest
    fi
    check tar /bin/sh -c "$tar_script" "$dir/tree.tar" --digest
    say "$shape tree: $expected; every variant unpacks it alike"

    {
        printf 'launcher\t%s\n' "$dir/launcher.run"
        printf 'floor\t%s\n' "$dir/floor"
        if ((diagnose)); then
            printf 'floor, 32 KB writes\t%s\n' "$dir/floor-chunked"
            printf 'floor, 32 KB writes through a buffer\t%s\n' "$dir/floor-buffered"
        fi
        printf 'tar -xf + run + rm -rf\t/bin/sh\t-c\t%s\t%s\n' "$tar_script" "$dir/tree.tar"
        printf 'direct exec, unpacked\t%s\n' "$dir/tree/program"
    } >"$dir/commands.tsv"
done

fs_type() { df --output=fstype "$1" | tail -n 1; }

series=()
disk_root=${BENCH_DISK_TMP:-/var/tmp}
disk_tmp=$(mktemp -d "$disk_root/molvex-bench.XXXXXX")
temp_dirs+=("$disk_tmp")
series+=("$disk_tmp")
if [[ -d /dev/shm && -w /dev/shm ]]; then
    shm_tmp=$(mktemp -d /dev/shm/molvex-bench.XXXXXX)
    temp_dirs+=("$shm_tmp")
    series+=("$shm_tmp")
else
    say "/dev/shm is not writable: the tmpfs series is left out."
fi

say ""
say "== Launch to exit, interleaved"
for tmp in "${series[@]}"; do
    for shape in "${shapes[@]}"; do
        count=$runs
        [[ $shape == small ]] && count=$small_runs
        title="$shape tree, TMPDIR on $(fs_type "$tmp") ($tmp)"
        say ""
        TMPDIR=$tmp "$timer" time "$work/$shape/commands.tsv" --warmup "$warmup" --runs "$count" \
            --floor floor --empty "$tmp" --title "$title" --results "$results"
    done
done

# A shared temporary directory (mode 1777, as /tmp) that holds thousands
# of extraction folders which launchers of another user left behind when
# they were killed: their processes are gone and the launcher may not
# remove them. A start must not pay for them: it is timed against the same
# start with an empty temporary directory of the same mode on the same file
# system, the two interleaved. The folders belong to uid 65534, so only
# root can make them; the timer checks after every run that the empty
# directory is empty again and that the other still holds as many entries.
stale_summary=""
if ((EUID == 0)); then
    stale_parent=$(mktemp -d "$disk_root/molvex-bench-stale.XXXXXX")
    temp_dirs+=("$stale_parent")
    mkdir -m 1777 "$stale_parent/empty" "$stale_parent/stale"
    "$build_dir/bench/molvex-bench-stale" "$stale_parent/stale" "$stale_count" 65534
    stale_title="small tree, $stale_count stale folders of another user in TMPDIR against none, TMPDIR on $(fs_type "$stale_parent")"
    {
        printf 'empty TMPDIR\tTMPDIR=%s\t%s\n' "$stale_parent/empty" "$work/small/launcher.run"
        printf 'TMPDIR with %s stale folders\tTMPDIR=%s\t%s\n' "$stale_count" "$stale_parent/stale" \
            "$work/small/launcher.run"
    } >"$work/stale.tsv"
    say ""
    say "== Another user's stale extraction folders in TMPDIR"
    say ""
    "$timer" time "$work/stale.tsv" --warmup "$warmup" --runs "$small_runs" --floor "empty TMPDIR" \
        --empty "$stale_parent/empty" --unchanged "$stale_parent/stale" --title "$stale_title" --results "$results"
    stale_summary=$(awk -F'\t' -v title="$stale_title" -v count="$stale_count" '
        $1 == title && $2 == "empty TMPDIR" { empty = $3 }
        $1 == title && $2 != "empty TMPDIR" { stale = $3; ratio = $6; cpu_ratio = $8 }
        END {
            printf "start with %s stale folders of another user in TMPDIR (small tree): %.2f ms median, %s times ", count, stale, ratio
            printf "the start with an empty TMPDIR (%.2f ms; target: at most 1.1; CPU time %s times): %s\n", empty, cpu_ratio,
                ratio <= 1.1 ? "met" : "missed"
        }' "$results")
else
    say ""
    say "Not root: the rows with another user's stale folders in TMPDIR are left out."
fi

say "== Resident memory while the main program runs ($big tree)"
launcher_memory=$(TMPDIR=$disk_tmp "$timer" memory "$work/$big/launcher.run" --sleep)
floor_memory=$(TMPDIR=$disk_tmp "$timer" memory "$work/$big/floor" --sleep)
say "launcher: $launcher_memory"
say "floor:    $floor_memory"
[[ -z $(ls -A "$disk_tmp") ]] || fail "the memory probe left $(ls -A "$disk_tmp") behind"

say ""
say "== Early checks of the temporary directory ($big tree, TMPDIR on $(fs_type "$disk_tmp"))"
# The launcher's header test and prepare_temporary_directory, timed alone in
# a fresh process each (bench/early_checks.cpp, CPU time), against the
# launcher's median CPU time of a launch on the same tree and disk.
first_times=()
steady_times=()
for ((i = 0; i < runs; i++)); do
    read -r first steady < <(TMPDIR=$disk_tmp "$build_dir/bench/molvex-bench-checks" "$work/$big/payload.bin")
    first_times+=("$first")
    steady_times+=("$steady")
done
[[ -z $(ls -A "$disk_tmp") ]] || fail "the early checks left $(ls -A "$disk_tmp") behind"
median_us() { printf '%s\n' "$@" | sort -n | awk '{ t[NR] = $1 } END { printf "%.1f", t[int((NR + 1) / 2)] / 1000 }'; }
first_us=$(median_us "${first_times[@]}")
steady_us=$(median_us "${steady_times[@]}")
# Column 7 of results.tsv: the median CPU time in milliseconds.
launcher_ms=$(awk -F'\t' -v tree="$big tree" '$2 == "launcher" && index($1, tree) == 1 { print $7; exit }' "$results")
share() { awk -v c="$1" -v l="$launcher_ms" 'BEGIN { printf "%.2f", c / (l * 1000) * 100 }'; }
checks_summary="$steady_us us CPU per call ($(share "$steady_us")% of the launcher's median CPU time per launch, $launcher_ms ms); first call in a fresh process $first_us us ($(share "$first_us")%)"
say "$checks_summary"

say ""
say "== Reuse mode ($big tree, cache on $(fs_type "$disk_tmp"))"
# A launcher packed with --cache: its first start unpacks into the cache
# entry, later starts check the entry against the payload's entry list and
# run the main program from there. Later starts are timed against the
# trampoline (fork, exec of the unpacked main program, wait: the least any
# launcher can cost) and a per-run start; first starts (the cache emptied
# after every run, untimed) against a per-run start.
cache_parent=$(mktemp -d "$disk_root/molvex-bench-cache.XXXXXX")
temp_dirs+=("$cache_parent")
cache_root=$cache_parent/cache
reuse=$work/$big/reuse.run
"$pack" --cache --cache-dir "$cache_root" --main program "$work/$big/tree" -o "$reuse"
# The first line of the listing: "# mode reuse, cache entry PATH".
entry=$("$pack" --list "$reuse" | sed -n '1s/.* //p')
shape=$big
expected=$("$work/$big/tree/program" --digest)
check "reuse mode, first start" "$reuse" --digest
[[ -d $entry ]] || fail "reuse mode made no cache entry at $entry"
check "reuse mode, later start" "$reuse" --digest
{
    printf 'reuse mode, later start\t%s\n' "$reuse"
    printf 'trampoline\t%s\t%s\n' "$work/trampoline" "$entry/program"
    printf 'per-run launcher\t%s\n' "$work/$big/launcher.run"
} >"$work/reuse-later.tsv"
{
    printf 'reuse mode, first start\t%s\n' "$reuse"
    printf 'per-run launcher\t%s\n' "$work/$big/launcher.run"
} >"$work/reuse-first.tsv"
say ""
TMPDIR=$disk_tmp "$timer" time "$work/reuse-later.tsv" --warmup "$warmup" --runs "$runs" --floor trampoline \
    --empty "$disk_tmp" --title "reuse mode, later starts, $big tree" --results "$results"
say ""
TMPDIR=$disk_tmp "$timer" time "$work/reuse-first.tsv" --warmup "$warmup" --runs "$runs" \
    --floor "per-run launcher" --clear "$cache_root" --empty "$disk_tmp" \
    --title "reuse mode, first starts, $big tree" --results "$results"
"$reuse" >/dev/null
reuse_memory=$(TMPDIR=$disk_tmp "$timer" memory "$reuse" --sleep)
say "reuse mode, later start, the process started: $reuse_memory"
reuse_summary=$(awk -F'\t' -v tree="$big" '
    index($1, "reuse mode, later starts") == 1 {
        if ($2 == "reuse mode, later start") { later = $3; later_ratio = $6 }
        if ($2 == "trampoline") trampoline = $3
        if ($2 == "per-run launcher") per_run = $3
    }
    index($1, "reuse mode, first starts") == 1 {
        if ($2 == "reuse mode, first start") { first = $3; first_ratio = $6 }
        if ($2 == "per-run launcher") per_run_first = $3
    }
    END {
        printf "reuse mode, %s tree: later start %.2f ms median, %s times the trampoline (%.2f ms; target: at most 1.5) ", tree, later, later_ratio, trampoline
        printf "and %.3f times a per-run start (%.2f ms; target: under 0.1); ", later / per_run, per_run
        printf "first start %.2f ms, %s times a per-run start (%.2f ms; target: at most 1.2)\n", first, first_ratio, per_run_first
    }' "$results")

time_packing

callgrind_summary=""
if ((have_valgrind)); then
    say "== Instructions of one run on the small tree (callgrind, the process itself, not its child)"
    for program in launcher.run floor; do
        out=$work/callgrind.$program.%p.out
        TMPDIR=$disk_tmp valgrind --tool=callgrind --trace-children=no --callgrind-out-file="$out" \
            "$work/small/$program" >/dev/null 2>"$work/callgrind.$program.log" ||
            fail "callgrind run of $program failed; see $work/callgrind.$program.log"
        # Only the process valgrind started writes a profile: its child
        # leaves valgrind at the exec.
        total=$(awk '/^(summary|totals):/ {print $2; exit}' "$work"/callgrind."$program".*.out)
        [[ -n $total ]] || fail "no instruction count in the callgrind output of $program"
        say "$program: $total instructions"
        callgrind_summary+="$program $total; "
    done
fi

say ""
say "== Summary (targets: launcher at most 1.15 times the floor, at most 2 MB resident while the"
say "   main program runs, early checks under 1% of a launch, packing the delivered tree within"
say "   1.5 times tar -cf of it, reuse mode as its line says, a start with another user's stale"
say "   folders in TMPDIR at most 1.1 times one with an empty TMPDIR; nothing here is asserted)"
awk -F'\t' '$2 == "launcher" {
    printf "launcher / floor: %s (CPU time %s), launcher median %.2f ms (%s)\n", $6, $8, $3, $1 }' "$results"
pack_summary
say "launcher memory while its program runs: $launcher_memory (floor: $floor_memory)"
say "$reuse_summary"
say "reuse mode, memory of the process started, while the main program runs: $reuse_memory"
say "early checks of the temporary directory: $checks_summary (target: under 1%)"
if [[ -n $stale_summary ]]; then say "$stale_summary"; fi
if [[ -n $callgrind_summary ]]; then say "callgrind, small tree: $callgrind_summary"; fi
say "(tables above; figures also in $results)"
