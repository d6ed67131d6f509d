#!/bin/bash
# The benchmark: how long a packed launcher takes from launch to exit,
# against three floors (our own unpackers of the same embedded payload:
# the plain writer, bench/floor.cpp, one write per file; the single-thread
# floor and the thread-pool floor, bench/limit_floor.cpp, with the
# launcher's own ways of writing on one thread and on as many threads as
# the launcher may use) and the usual alternatives, plus the launcher's
# memory while its program runs, the time to pack, and an instruction count
# that does not drift with the machine's load; then reuse mode's first and
# later starts, against a per-run start, a static exec-in-place stub
# (bench/exec_stub.c) and a minimal trampoline (bench/trampoline.c); and
# a start in a shared TMPDIR full of another user's stale extraction
# folders, against one in an empty TMPDIR; and the time from a SIGTERM to
# the end, per-run and in reuse mode, against the program stopped directly. Every tree is also packed with
# --compress (zstd): its size and packing time are set against tar --zstd
# of the same tree, its starts against an uncompressed start plus
# zstd -d of the same data. The block checksums' cost: each start against
# the same file with its record's checksum table left out, as a record
# before version 6 has it.
#
#   bench/run.sh [--quick] BUILD_DIR
#
# BUILD_DIR is a configured and built tree (`make bench` passes it). The
# full run uses the delivered tree, a realistic tree (the main program,
# this machine's Python interpreter, its shared libraries and its whole
# standard library), a tree of 10,000 small files and many repetitions,
# several minutes; --quick uses a tiny tree and a few dozen files of the
# standard library instead, and three repetitions, checks that every part
# runs (the diagnostic floors below included), asserts no figure, and
# installs nothing.
#
# Environment: BENCH_RUNS, BENCH_REALISTIC_RUNS, BENCH_SMALL_RUNS,
# BENCH_MANY_RUNS (the 10,000 small files),
# BENCH_WARMUP, BENCH_PACK_RUNS (half as many for the realistic tree) and
# BENCH_PACK_WARMUP override the repetition counts; BENCH_ONLY_PACK=1 times only the packing (against
# tar -cf and tar --zstd -cf); BENCH_DISK_TMP the directory below which the
# root-disk series unpacks (default /var/tmp); BENCH_DIAGNOSE=1 adds the
# thread-pool floor with 2, 4 and 8 threads (beside the single-thread
# floor, its 1) and two variants of the plain writer that write in 32 KB
# chunks, straight from the image and through a copy buffer, to show what
# each step costs (on by default in the quick run, off in the full one);
# BENCH_STALE_FOLDERS the number of another user's stale folders (default
# 10,000; 1,000 in the quick run); BENCH_PYTHON the Python interpreter of
# the realistic tree (default /usr/bin/python3, else the first python3 on
# PATH).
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
launcher_dir=$build_dir/lib/molvex-onefile

if ((quick)); then
    work=$build_dir/bench-quick
    big=tiny
    warmup=${BENCH_WARMUP:-1}
    runs=${BENCH_RUNS:-3}
    realistic_runs=${BENCH_REALISTIC_RUNS:-3}
    small_runs=${BENCH_SMALL_RUNS:-3}
    many_runs=${BENCH_MANY_RUNS:-3}
    pack_warmup=0
    pack_runs=1
    stale_count=${BENCH_STALE_FOLDERS:-1000}
else
    work=$build_dir/bench-work
    big=delivered
    warmup=${BENCH_WARMUP:-5}
    runs=${BENCH_RUNS:-61}
    realistic_runs=${BENCH_REALISTIC_RUNS:-31}
    small_runs=${BENCH_SMALL_RUNS:-201}
    many_runs=${BENCH_MANY_RUNS:-21}
    pack_warmup=${BENCH_PACK_WARMUP:-2}
    pack_runs=${BENCH_PACK_RUNS:-21}
    stale_count=${BENCH_STALE_FOLDERS:-10000}
fi
diagnose=${BENCH_DIAGNOSE:-$quick}
# The thread-pool floor's threads: the CPUs this process may run on (its
# affinity mask, as nproc counts them), at most this many. Measured on a
# machine of 15 shared cores: 4 to 8 threads unpacked the delivered tree
# and 10,000 small files alike (about 0.4 of one thread's time on tmpfs,
# 0.6 on ext4), 12 gained nothing and 15 lost, while the CPU time grew
# with every thread. The floor takes one thread for a payload under 1 MiB.
pool_cap=8
cpu_count=$(nproc)
pool_size=$((cpu_count < pool_cap ? cpu_count : pool_cap))
diagnose_threads=(2 4 8)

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

# The references for the compressed launcher: zstd -d -c of the tree's tar
# (compressed by zstd at its default level, 3, as --compress is) for its
# starts, tar --zstd -cf for its size and its packing time.
have_zstd=0
have_tar_zstd=0
zstd_note=""
if have_or_install zstd zstd; then
    have_zstd=1
    if tar --zstd -cf "$work/probe.tar.zst" -C "$src" README.md 2>"$work/probe.log"; then
        have_tar_zstd=1
    else
        zstd_note="tar lacks --zstd ($(head -n 1 "$work/probe.log")): no size or packing time against tar --zstd -cf"
    fi
    rm -f "$work/probe.tar.zst" "$work/probe.log"
else
    zstd_note="zstd is not installed and could not be installed: no zstd -d or tar --zstd -cf to set the compressed launcher against"
fi
[[ -z $zstd_note ]] || say "$zstd_note."

# The realistic tree: the main program, a Python interpreter with the shared
# libraries that ldd lists for it, and its standard library as it is on
# this machine. The system's interpreter is preferred to the first python3
# on PATH, which may be a version manager's shim in front of a build with a
# standard library ten times the size.
python=""
stdlib=""
python_libs=()
realistic_note=""
find_python() {
    local candidate=${BENCH_PYTHON:-}
    if [[ -z $candidate ]]; then
        if [[ -x /usr/bin/python3 ]]; then
            candidate=/usr/bin/python3
        elif ! candidate=$(command -v python3); then
            realistic_note="python3 is not installed"
            return 1
        fi
    fi
    # A shim (a script that starts the real interpreter) names its target.
    if ! python=$("$candidate" -c 'import sys; print(sys.executable)' 2>&1) || [[ ! -x $python ]]; then
        realistic_note="$candidate does not start: $python"
        return 1
    fi
    python=$(readlink -f "$python")
    if ! stdlib=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["stdlib"])' 2>&1) ||
        [[ ! -d $stdlib ]]; then
        realistic_note="$python names no standard library folder: $stdlib"
        return 1
    fi
    # Statically linked, it has none: ldd then fails and lists nothing.
    mapfile -t python_libs < <(ldd "$python" 2>/dev/null |
        awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }')
}
# 10,000 small files, in the full run only.
many=()
((quick)) || many=(many)
if find_python; then
    shapes=("$big" realistic small "${many[@]}")
    compressed_shapes=("$big" realistic)
    say "The realistic tree: $python, ${#python_libs[@]} shared libraries and $stdlib$( ((quick)) && printf ' (every 40th file)')."
else
    shapes=("$big" small "${many[@]}")
    compressed_shapes=("$big")
    realistic_note="the realistic tree is skipped: $realistic_note"
    say "$realistic_note."
fi
# Reuse mode is timed on these, the many files' later starts among them.
reuse_shapes=("${compressed_shapes[@]}" "${many[@]}")
say "CPUs: $cpu_count this process may run on ($(nproc --all) online); the thread-pool floor's pool: $pool_size threads (at most $pool_cap; one for a payload under 1 MiB)."

make_realistic_tree() {
    local out=$1 library_dir
    library_dir=$out/lib/$(basename "$stdlib")
    mkdir -p "$out/bin" "$library_dir"
    cp "$work/main-program" "$out/program"
    # Links are copied as the files they lead to: the floor carries
    # regular files only.
    cp -L "$python" "$out/bin/"
    if ((${#python_libs[@]})); then cp -L "${python_libs[@]}" "$out/lib/"; fi
    if ((quick)); then
        (cd "$stdlib" && find . \( -type f -o -type l \) | LC_ALL=C sort | awk 'NR % 40 == 1' |
            xargs -d '\n' cp -L --parents -t "$library_dir")
    else
        cp -RL "$stdlib/." "$library_dir"
    fi
    local files bytes
    files=$(find "$out" -type f | wc -l)
    bytes=$(du -sb --apparent-size "$out" | cut -f 1)
    say "$out: $files files, about $((bytes / 1000000)) MB"
}

make_tree() {
    local shape=$1 out=$2
    if [[ $shape == realistic ]]; then
        make_realistic_tree "$out"
    else
        "$tree_tool" "$shape" "$work/main-program" "$out"
    fi
}

say "== Preparing in $work"
"$MOLVEX_BENCH_CC" -O2 -s -Wall -Wextra -Werror -o "$work/main-program" "$src/bench/main_program.c"
# The trampoline is linked as the launcher is (static, position-independent),
# so that the two start alike and differ only in what their code does.
"$MOLVEX_BENCH_CC" -O2 -fPIE -Wall -Wextra -Werror -o "$work/trampoline" "$src/bench/trampoline.c" \
    "${MOLVEX_BENCH_LINK_OPTIONS[@]}"
"$MOLVEX_BENCH_CC" -O2 -fPIE -Wall -Wextra -Werror -o "$work/exec-stub" "$src/bench/exec_stub.c" \
    "${MOLVEX_BENCH_LINK_OPTIONS[@]}"

if ((quick)); then
    # The delivered tree and the many files are not timed here, but their
    # generator is checked.
    for shape in delivered many; do
        "$tree_tool" "$shape" "$work/main-program" "$work/$shape-shape" >/dev/null
        rm -rf "$work/$shape-shape"
    done
fi

# --compress must work: the compressed series are part of every run.
pack_compressed() {
    "$pack" --compress "$@" ||
        fail "molvex-pack --compress $* failed: molvex-pack must pack with zstd for the compressed series"
}

# molvex-pack against tar -cf of the same tree: both read every file and
# write one of about the same size; molvex-pack --compress against
# tar --zstd -cf, which compresses at the same default level.
time_packing() {
    local shape=$1 dir=$work/$1 count=$pack_runs
    # Packing the realistic tree takes the longest and varies the least.
    [[ $shape == realistic ]] && count=$(((pack_runs + 1) / 2))
    say ""
    say "== Packing the $shape tree, against tar -cf and tar --zstd -cf of the same tree (interleaved)"
    {
        printf 'molvex-pack\t%s\t--main\tprogram\t%s\t-o\t%s\n' "$pack" "$dir/tree" "$dir/pack-timing.run"
        printf 'tar -cf\t%s\t-cf\t%s\t-C\t%s\t.\n' "$(command -v tar)" "$dir/pack-timing.tar" "$dir/tree"
        printf 'molvex-pack --compress\t%s\t--compress\t--main\tprogram\t%s\t-o\t%s\n' "$pack" "$dir/tree" \
            "$dir/pack-timing-zstd.run"
        if ((have_tar_zstd)); then
            printf 'tar --zstd -cf\t%s\t--zstd\t-cf\t%s\t-C\t%s\t.\n' "$(command -v tar)" \
                "$dir/pack-timing.tar.zst" "$dir/tree"
        fi
    } >"$dir/pack-commands.tsv"
    "$timer" time "$dir/pack-commands.tsv" --warmup "$pack_warmup" --runs "$count" --floor "tar -cf" \
        --title "molvex-pack, $shape tree" --results "$results"
}

# The uncompressed target holds for the delivered tree (and its quick
# stand-in); the realistic tree's figure is shown beside it.
pack_summary() {
    local shape=$1 target=""
    [[ $shape == "$big" ]] && target=1.5
    awk -F'\t' -v title="molvex-pack, $shape tree" -v tree="$shape" -v target="$target" '
        $1 == title { median[$2] = $3; ratio[$2] = $6; cpu[$2] = $7 }
        END {
            printf "packing the %s tree: molvex-pack %.0f ms, tar -cf %.0f ms median, molvex-pack / tar -cf %s", tree,
                median["molvex-pack"], median["tar -cf"], ratio["molvex-pack"]
            if (target != "") printf " (target: at most %s): %s", target, (ratio["molvex-pack"] <= target ? "met" : "missed")
            printf "\n"
            z = median["molvex-pack --compress"]
            if ("tar --zstd -cf" in median) {
                r = z / median["tar --zstd -cf"]
                printf "packing the %s tree compressed: molvex-pack --compress %.0f ms, tar --zstd -cf %.0f ms median, ", tree, z,
                    median["tar --zstd -cf"]
                printf "%.2f times (target: at most 2.5): %s (CPU time %.0f ms against %.0f ms)\n", r,
                    (r <= 2.5 ? "met" : "missed"), cpu["molvex-pack --compress"], cpu["tar --zstd -cf"]
            } else {
                printf "packing the %s tree compressed: molvex-pack --compress %.0f ms median (no tar --zstd -cf to compare with)\n",
                    tree, z
            }
        }' "$results"
}

if ((only_pack)); then
    for shape in "${compressed_shapes[@]}"; do
        mkdir -p "$work/$shape"
        make_tree "$shape" "$work/$shape/tree"
        time_packing "$shape"
    done
    say ""
    [[ -z $realistic_note ]] || say "$realistic_note"
    [[ -z $zstd_note ]] || say "$zstd_note"
    for shape in "${compressed_shapes[@]}"; do pack_summary "$shape"; done
    exit 0
fi

tar_script='d=$(mktemp -d) && tar -xf "$0" -C "$d" && "$d/program" "$@"; s=$?; rm -rf "$d"; exit $s'

# The same packed file with the record's checksum table fields zero, as a
# record before version 6 has them: the launcher then checks no block. The
# offsets come from the record's one definition.
record_offset() { awk -v name="$1" '$1 == "#define" && $2 == name { print $3 }' "$src/format/payload_symbols.h"; }
check_block_offset=$(record_offset MOLVEX_RECORD_CHECK_BLOCK_OFFSET)
check_table_offset=$(record_offset MOLVEX_RECORD_CHECK_TABLE_OFFSET)
[[ -n $check_block_offset && -n $check_table_offset ]] || fail "no checksum table fields in payload_symbols.h"
without_checksums() {
    local from=$1 to=$2 record
    cp "$from" "$to"
    record=$(grep -obUa MOLVEXrc "$to" | head -n 1 | cut -d: -f1)
    [[ -n $record ]] || fail "no record in $from"
    dd if=/dev/zero of="$to" bs=1 seek=$((record + check_block_offset)) \
        count=$((check_table_offset + 8 - check_block_offset)) conv=notrunc status=none
}

# The floors' labels in the tables and in results.tsv.
plain_label="plain writer: one write per file"
single_label="single-thread floor"
pool_label="thread-pool floor"
stub_label="static exec-in-place stub"
# Bytes of the regular files of each tree, from its digest line.
declare -A tree_bytes
for shape in "${shapes[@]}"; do
    dir=$work/$shape
    mkdir -p "$dir"
    make_tree "$shape" "$dir/tree"
    "$pack" --main program "$dir/tree" -o "$dir/launcher.run"
    without_checksums "$dir/launcher.run" "$dir/launcher-unchecked.run"
    pack_compressed --main program "$dir/tree" -o "$dir/launcher-zstd.run"
    "$pack" --payload-only --main program "$dir/tree" -o "$dir/payload.bin"
    build_floor() {
        local source=$1 output=$2
        shift 2
        "$MOLVEX_BENCH_CXX" "${MOLVEX_BENCH_FLOOR_FLAGS[@]}" -I"$src/format" -I"$src/launcher" -I"$src/unpack" \
            "$@" -DFLOOR_PAYLOAD_FILE="\"$dir/payload.bin\"" \
            "$src/bench/$source" "$src/bench/floor_payload.S" "${MOLVEX_BENCH_LINK_OPTIONS[@]}" -o "$output"
    }
    build_floor floor.cpp "$dir/plain-writer"
    build_floor limit_floor.cpp "$dir/limit-floor" -DFLOOR_MAX_THREADS="$pool_cap"
    if ((diagnose)); then
        build_floor floor.cpp "$dir/plain-writer-chunked" -DFLOOR_CHUNK=32768
        build_floor floor.cpp "$dir/plain-writer-buffered" -DFLOOR_CHUNK=32768 -DFLOOR_THROUGH_BUFFER=1
    fi
    tar -cf "$dir/tree.tar" -C "$dir/tree" .
    if ((have_zstd)); then zstd -q -3 "$dir/tree.tar" -o "$dir/tree.tar.zst"; fi
    if ((have_tar_zstd)); then tar --zstd -cf "$dir/tree.tzst" -C "$dir/tree" .; fi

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
    check "launcher, without block checksums" "$dir/launcher-unchecked.run" --digest
    check "launcher, compressed" "$dir/launcher-zstd.run" --digest
    check "$plain_label" "$dir/plain-writer" --digest
    check "$single_label" env MOLVEX_FLOOR_THREADS=1 "$dir/limit-floor" --digest
    check "$pool_label" "$dir/limit-floor" --digest
    if ((diagnose)); then
        # Forced, whatever the payload's size: the quick run's tiny tree
        # goes through the pool too.
        for threads in "${diagnose_threads[@]}"; do
            check "$pool_label, $threads threads" env MOLVEX_FLOOR_THREADS="$threads" "$dir/limit-floor" --digest
        done
        check "plain writer, 32 KB writes" "$dir/plain-writer-chunked" --digest
        check "plain writer, 32 KB writes through a buffer" "$dir/plain-writer-buffered" --digest
    fi
    check tar /bin/sh -c "$tar_script" "$dir/tree.tar" --digest
    say "$shape tree: $expected; every variant unpacks it alike"
    read -r _ _ _ bytes _ <<<"$expected"
    tree_bytes[$shape]=$bytes

    {
        printf 'launcher\t%s\n' "$dir/launcher.run"
        printf 'launcher, without block checksums\t%s\n' "$dir/launcher-unchecked.run"
        printf 'launcher, compressed\t%s\n' "$dir/launcher-zstd.run"
        if ((have_zstd)); then printf 'zstd -d -c of the tar\t%s\t-d\t-c\t-q\t%s\n' "$(command -v zstd)" "$dir/tree.tar.zst"; fi
        printf '%s\tMOLVEX_FLOOR_THREADS=1\t%s\n' "$single_label" "$dir/limit-floor"
        printf '%s\t%s\n' "$pool_label" "$dir/limit-floor"
        printf '%s\t%s\n' "$plain_label" "$dir/plain-writer"
        if ((diagnose)); then
            for threads in "${diagnose_threads[@]}"; do
                printf '%s, %s threads\tMOLVEX_FLOOR_THREADS=%s\t%s\n' "$pool_label" "$threads" "$threads" \
                    "$dir/limit-floor"
            done
            printf 'plain writer, 32 KB writes\t%s\n' "$dir/plain-writer-chunked"
            printf 'plain writer, 32 KB writes through a buffer\t%s\n' "$dir/plain-writer-buffered"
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
# The title of each table and the tree it timed, for the summary.
start_titles=()
start_shapes=()
for tmp in "${series[@]}"; do
    for shape in "${shapes[@]}"; do
        count=$runs
        [[ $shape == realistic ]] && count=$realistic_runs
        [[ $shape == small ]] && count=$small_runs
        [[ $shape == many ]] && count=$many_runs
        title="$shape tree, TMPDIR on $(fs_type "$tmp") ($tmp)"
        start_titles+=("$title")
        start_shapes+=("$shape")
        say ""
        TMPDIR=$tmp "$timer" time "$work/$shape/commands.tsv" --warmup "$warmup" --runs "$count" \
            --floor "$single_label" --empty "$tmp" --title "$title" --results "$results"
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

# "VmRSS N kB, VmHWM M kB..." with the verdict on VmRSS, which must stay
# under 2 MB while the main program runs.
memory_verdict() {
    local rss
    rss=$(sed -n 's/^VmRSS \([0-9]*\) kB.*/\1/p' <<<"$1")
    if [[ -z $rss ]]; then
        printf '%s (VmRSS unreadable)' "$1"
    elif ((rss < 2048)); then
        printf '%s (VmRSS target: under 2 MB): met' "$1"
    else
        printf '%s (VmRSS target: under 2 MB): missed' "$1"
    fi
}

memory_summary=()
for shape in "${compressed_shapes[@]}"; do
    say ""
    say "== Resident memory while the main program runs ($shape tree; VmHWM: the peak, unpacking included)"
    launcher_memory=$(TMPDIR=$disk_tmp "$timer" memory "$work/$shape/launcher.run" --sleep)
    compressed_memory=$(TMPDIR=$disk_tmp "$timer" memory "$work/$shape/launcher-zstd.run" --sleep)
    floor_memory=$(MOLVEX_FLOOR_THREADS=1 TMPDIR=$disk_tmp "$timer" memory "$work/$shape/limit-floor" --sleep)
    say "launcher:             $launcher_memory"
    say "launcher, compressed: $compressed_memory"
    say "single-thread floor:  $floor_memory"
    [[ -z $(ls -A "$disk_tmp") ]] || fail "the memory probe left $(ls -A "$disk_tmp") behind"
    memory_summary+=("launcher memory while its program runs, $shape tree: $(memory_verdict "$launcher_memory"); single-thread floor: $floor_memory")
    memory_summary+=("compressed launcher memory, $shape tree (VmHWM: its peak while unpacking): $(memory_verdict "$compressed_memory")")
done

# The launcher's peak while it unpacks a payload of 1 GiB (the full run
# only): the payload's pages are handed back behind the writing, so that
# the peak (VmHWM) stays under this bound whatever the payload's size.
peak_bound_mb=64
peak_verdict() {
    local hwm
    hwm=$(sed -n 's/.*VmHWM \([0-9]*\) kB.*/\1/p' <<<"$1")
    if [[ -z $hwm ]]; then
        printf '%s (VmHWM unreadable)' "$1"
    elif ((hwm < peak_bound_mb * 1024)); then
        printf '%s (VmHWM target: under %s MB): met' "$1" "$peak_bound_mb"
    else
        printf '%s (VmHWM target: under %s MB): missed' "$1" "$peak_bound_mb"
    fi
}
if ((!quick)); then
    say ""
    say "== Peak resident memory on a payload of 1 GiB (VmHWM, unpacking included; TMPDIR on $(fs_type "$disk_tmp"))"
    large=$work/large
    mkdir -p "$large"
    "$tree_tool" large "$work/main-program" "$large/tree"
    "$pack" --main program "$large/tree" -o "$large/launcher.run"
    pack_compressed --main program "$large/tree" -o "$large/launcher-zstd.run"
    expected=$("$large/tree/program" --digest)
    rm -rf "$large/tree"
    for variant in launcher launcher-zstd; do
        got=$(TMPDIR=$disk_tmp "$large/$variant.run" --digest) || fail "$variant.run failed on the large tree"
        [[ $got == "$expected" ]] || fail "$variant.run unpacked the large tree wrongly: '$got', not '$expected'"
        peak=$(TMPDIR=$disk_tmp "$timer" memory "$large/$variant.run" --sleep)
        [[ -z $(ls -A "$disk_tmp") ]] || fail "the memory probe left $(ls -A "$disk_tmp") behind"
        label=launcher
        [[ $variant == launcher-zstd ]] && label="launcher, compressed"
        say "$label: $peak"
        memory_summary+=("$label, peak on a payload of 1 GiB: $(peak_verdict "$peak")")
    done
    rm -rf "$large"
fi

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

# A launcher packed with --cache: its first start unpacks into the cache
# entry, later starts check the entry against the payload's entry list and
# run the main program from there. Later starts are timed against the
# static exec-in-place stub (an exec of the unpacked main program in its
# own place: the least a later start can cost, since the launcher too
# becomes its program), the trampoline (fork, exec, wait: the least any
# launcher that stays as the program's parent can cost) and a per-run
# start; first starts (the cache emptied
# after every run, untimed) against a per-run start. The same tree packed
# with --cache --compress is timed beside them: its first start against
# the uncompressed first start plus zstd -d of the same data, its later
# starts against the uncompressed later starts (they read nothing of the
# payload, so they should cost the same).
cache_parent=$(mktemp -d "$disk_root/molvex-bench-cache.XXXXXX")
temp_dirs+=("$cache_parent")
reuse_summary=()
reuse_series() {
    local shape=$1 count=$2 dir=$work/$1
    local cache_root=$cache_parent/$shape
    local reuse=$dir/reuse.run compressed=$dir/reuse-zstd.run entry compressed_entry
    say ""
    say "== Reuse mode ($shape tree, cache on $(fs_type "$disk_tmp"))"
    "$pack" --cache --cache-dir "$cache_root" --main program "$dir/tree" -o "$reuse"
    pack_compressed --cache --cache-dir "$cache_root" --main program "$dir/tree" -o "$compressed"
    # The first line of the listing: "# mode reuse, cache entry PATH".
    entry=$("$pack" --list "$reuse" | sed -n '1s/.* //p')
    compressed_entry=$("$pack" --list "$compressed" | sed -n '1s/.* //p')
    expected=$("$dir/tree/program" --digest)
    check "reuse mode, first start" "$reuse" --digest
    [[ -d $entry ]] || fail "reuse mode made no cache entry at $entry"
    check "reuse mode, later start" "$reuse" --digest
    check "reuse mode, compressed, first start" "$compressed" --digest
    [[ -d $compressed_entry ]] || fail "reuse mode, compressed, made no cache entry at $compressed_entry"
    check "reuse mode, compressed, later start" "$compressed" --digest
    [[ -d $entry ]] || fail "the compressed launcher's start removed the other's cache entry $entry"
    {
        printf 'reuse mode, later start\t%s\n' "$reuse"
        printf 'reuse mode, compressed, later start\t%s\n' "$compressed"
        printf '%s\t%s\t%s\n' "$stub_label" "$work/exec-stub" "$entry/program"
        printf 'trampoline\t%s\t%s\n' "$work/trampoline" "$entry/program"
        printf 'per-run launcher\t%s\n' "$dir/launcher.run"
    } >"$dir/reuse-later.tsv"
    {
        printf 'reuse mode, first start\t%s\n' "$reuse"
        printf 'reuse mode, compressed, first start\t%s\n' "$compressed"
        if ((have_zstd)); then printf 'zstd -d -c of the tar\t%s\t-d\t-c\t-q\t%s\n' "$(command -v zstd)" "$dir/tree.tar.zst"; fi
        printf 'per-run launcher\t%s\n' "$dir/launcher.run"
    } >"$dir/reuse-first.tsv"
    local later_title="reuse mode, later starts, $shape tree" first_title="reuse mode, first starts, $shape tree"
    say ""
    TMPDIR=$disk_tmp "$timer" time "$dir/reuse-later.tsv" --warmup "$warmup" --runs "$count" --floor "$stub_label" \
        --empty "$disk_tmp" --title "$later_title" --results "$results"
    say ""
    TMPDIR=$disk_tmp "$timer" time "$dir/reuse-first.tsv" --warmup "$warmup" --runs "$count" \
        --floor "per-run launcher" --clear "$cache_root" --empty "$disk_tmp" \
        --title "$first_title" --results "$results"
    "$reuse" >/dev/null
    local reuse_memory
    reuse_memory=$(TMPDIR=$disk_tmp "$timer" memory "$reuse" --sleep)
    say "reuse mode, later start, the process started: $reuse_memory"
    # The later start's target against the stub: 388 entries (the
    # delivered tree, and its quick stand-in) and 10,000.
    local target=""
    [[ $shape == "$big" ]] && target=1.3
    [[ $shape == many ]] && target=3
    reuse_summary+=("$(awk -F'\t' -v tree="$shape" -v later_title="$later_title" -v first_title="$first_title" \
        -v stub_label="$stub_label" -v target="$target" '
        $1 == later_title {
            if ($2 == "reuse mode, later start") { later = $3; later_ratio = $6 }
            if ($2 == "reuse mode, compressed, later start") compressed_later = $3
            if ($2 == stub_label) stub = $3
            if ($2 == "trampoline") trampoline = $3
            if ($2 == "per-run launcher") per_run = $3
        }
        $1 == first_title {
            if ($2 == "reuse mode, first start") { first = $3; first_ratio = $6 }
            if ($2 == "reuse mode, compressed, first start") compressed_first = $3
            if ($2 == "zstd -d -c of the tar") zstd = $3
            if ($2 == "per-run launcher") per_run_first = $3
        }
        END {
            printf "reuse mode, %s tree: later start %.2f ms median, %s times the %s (%.2f ms; ", tree, later, later_ratio, stub_label, stub
            if (target != "") printf "target: at most %s): %s", target, (later_ratio <= target ? "met" : "missed")
            else printf "no target for this tree)"
            printf ", %.2f times the trampoline (%.2f ms) ", later / trampoline, trampoline
            printf "and %.3f times a per-run start (%.2f ms; target: under 0.1); ", later / per_run, per_run
            printf "first start %.2f ms, %s times a per-run start (%.2f ms; target: at most 1.2)\n", first, first_ratio, per_run_first
            r = compressed_later / later
            printf "reuse mode compressed, %s tree: later start %.2f ms median, %.3f times the uncompressed later start (target: at most 1.05): %s; ", tree, compressed_later, r, (r <= 1.05 ? "met" : "missed")
            if (zstd != "") {
                r = compressed_first / (first + zstd)
                printf "first start %.2f ms, %.3f times the uncompressed first start plus zstd -d -c (%.2f + %.2f ms; target: at most 1.15): %s", compressed_first, r, first, zstd, (r <= 1.15 ? "met" : "missed")
            } else {
                printf "first start %.2f ms, %.3f times the uncompressed first start (no zstd -d to add)", compressed_first, compressed_first / first
            }
        }' "$results")")
    reuse_summary+=("reuse mode, $shape tree, memory of the process started, while the main program runs: $reuse_memory")
}
for shape in "${reuse_shapes[@]}"; do
    count=$runs
    [[ $shape == realistic ]] && count=$realistic_runs
    [[ $shape == many ]] && count=$many_runs
    reuse_series "$shape" "$count"
done

# Stop latency: the time from a SIGTERM to the end of what was started,
# for the small tree's main program (--sleep: it waits for a signal and
# dies of it) started directly, by a per-run launcher and by a launcher in
# reuse mode (a later start: the program in the launcher's place). The
# small tree keeps the folder's removal out of the figure, so that what
# the launcher adds to a stop is what shows. The timer starts each with
# the stop signals at their default actions.
stop_summary=""
stop_series() {
    local dir=$work/small stop_cache=$cache_parent/stop-small
    local reuse=$dir/stop-reuse.run title="stop latency, small tree, TMPDIR on $(fs_type "$disk_tmp")"
    "$pack" --cache --cache-dir "$stop_cache" --main program "$dir/tree" -o "$reuse"
    TMPDIR=$disk_tmp "$reuse" >/dev/null
    {
        printf 'direct stop\t%s\t--sleep\n' "$dir/tree/program"
        printf 'per-run launcher\t%s\t--sleep\n' "$dir/launcher.run"
        printf 'reuse mode, later start\t%s\t--sleep\n' "$reuse"
    } >"$dir/stop.tsv"
    say ""
    say "== From SIGTERM to the end (small tree)"
    say ""
    TMPDIR=$disk_tmp "$timer" stop "$dir/stop.tsv" --warmup "$warmup" --runs "$runs" --floor "direct stop" \
        --empty "$disk_tmp" --title "$title" --results "$results"
    stop_summary=$(awk -F'\t' -v title="$title" '
        $1 == title { median[$2] = $3; ratio[$2] = $6 }
        END {
            printf "stop latency, small tree, SIGTERM to the end, median: direct %.2f ms, per-run launcher %.2f ms (%s times), ", median["direct stop"], median["per-run launcher"], ratio["per-run launcher"]
            printf "reuse mode %.2f ms (%s times)\n", median["reuse mode, later start"], ratio["reuse mode, later start"]
        }' "$results")
}
stop_series

for shape in "${compressed_shapes[@]}"; do time_packing "$shape"; done

callgrind_summary=""
if ((have_valgrind)); then
    say ""
    say "== Instructions of one run on the small tree (callgrind, the process itself, not its child)"
    for program in launcher.run launcher-zstd.run limit-floor plain-writer; do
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

# Per start series: the compressed start against the uncompressed start
# plus zstd -d -c of the same data, and the launcher's decoder against
# zstd's: the tree's bytes over the time decoding adds to a start
# (compressed minus uncompressed start), over the same bytes per zstd -d
# time, which reduces to zstd's time over the added time.
compressed_start_summary() {
    local title=$1 shape=$2 targets=1
    [[ $shape == small ]] && targets=0
    awk -F'\t' -v title="$title" -v bytes="${tree_bytes[$shape]}" -v targets="$targets" '
        $1 == title { median[$2] = $3 }
        END {
            u = median["launcher"]; c = median["launcher, compressed"]
            printf "compressed start, %s: %.2f ms median against %.2f ms uncompressed", title, c, u
            if (!("zstd -d -c of the tar" in median)) { printf " (%.3f times; no zstd -d to compare with)\n", c / u; exit }
            z = median["zstd -d -c of the tar"]
            r = c / (u + z)
            printf " plus %.2f ms of zstd -d -c: %.3f times", z, r
            if (!targets) { printf " (no target for this tree)\n"; exit }
            printf " (target: at most 1.15): %s", (r <= 1.15 ? "met" : "missed")
            added = c - u
            if (added <= 0) {
                printf "; decoding added no measurable time to the start (zstd -d: %.0f MB/s; decoder target: at least 0.8 times that): met\n",
                    bytes / z / 1000
                exit
            }
            t = z / added
            printf "; decoder %.0f MB/s, %.2f times zstd -d (%.0f MB/s)", bytes / added / 1000, t, bytes / z / 1000
            printf " (target: at least 0.8): %s", (t >= 0.8 ? "met" : "missed")
            printf "\n"
        }' "$results"
}

# What checking every block costs a start: the launcher against the same
# file without its checksum table; the budget holds for the delivered tree.
checksum_summary() {
    local title=$1 shape=$2 budget=""
    [[ $shape == "$big" ]] && budget=1.05
    awk -F'\t' -v title="$title" -v budget="$budget" '
        $1 == title { median[$2] = $3; cpu[$2] = $7 }
        END {
            c = median["launcher"]; u = median["launcher, without block checksums"]
            cc = cpu["launcher"]; cu = cpu["launcher, without block checksums"]
            r = c / u
            printf "block checksums, %s: start %.2f ms median against %.2f ms without the checks, %.3f times", title, c, u, r
            printf " (CPU %.1f against %.1f ms, %.3f times)", cc, cu, cc / cu
            if (budget != "") printf " (budget: at most %s): %s", budget, (r <= budget ? "met" : "missed")
            printf "\n"
        }' "$results"
}

file_size() { if [[ -e $1 ]]; then stat -c %s "$1"; else printf 'absent'; fi; }
size_summary() {
    local shape=$1 dir=$work/$1 compressed uncompressed
    compressed=$(file_size "$dir/launcher-zstd.run")
    uncompressed=$(file_size "$dir/launcher.run")
    if ((have_tar_zstd)); then
        awk -v tree="$shape" -v c="$compressed" -v t="$(file_size "$dir/tree.tzst")" -v u="$uncompressed" -v b="${tree_bytes[$shape]}" 'BEGIN {
            r = c / t
            printf "size, %s tree (%d bytes of files): packed compressed %d bytes, tar --zstd -cf %d bytes, %.3f times (target: at most 1.05): %s; packed uncompressed %d bytes\n",
                tree, b, c, t, r, (r <= 1.05 ? "met" : "missed"), u
        }'
    else
        say "size, $shape tree (${tree_bytes[$shape]} bytes of files): packed compressed $compressed bytes, uncompressed $uncompressed bytes (no tar --zstd -cf to compare with)"
    fi
}

say ""
# A per-run start against the floors, its target against the single-thread
# floor: with 4 or more CPUs 0.65 on the delivered and realistic trees and
# 0.6 on the many files, with 2 or 3 CPUs 0.9, with one (no pool to share
# the writing) 1.05; 1.1 on the small tree, one file, whatever the CPUs.
start_summary() {
    local title=$1 shape=$2 target
    if [[ $shape == small ]]; then
        target=1.1
    elif ((cpu_count >= 4)); then
        target=0.65
        [[ $shape == many ]] && target=0.6
    elif ((cpu_count >= 2)); then
        target=0.9
    else
        target=1.05
    fi
    awk -F'\t' -v title="$title" -v target="$target" -v single="$single_label" -v pool="$pool_label" \
        -v plain="$plain_label" '
        $1 == title { median[$2] = $3; cpu[$2] = $7 }
        END {
            l = median["launcher"]; s = median[single]
            printf "%s: launcher %.2f ms median; %s %.2f ms, launcher / it %.3f (target: at most %s): %s (CPU time %.3f); ",
                title, l, single, s, l / s, target, (l / s <= target ? "met" : "missed"), cpu["launcher"] / cpu[single]
            printf "%s %.2f ms, launcher / it %.3f; %s %.2f ms, launcher / it %.3f\n", pool, median[pool], l / median[pool],
                plain, median[plain], l / median[plain]
        }' "$results"
}

say "== Summary (targets: a per-run start against the single-thread floor as its lines say (the"
say "   launcher's pool of threads brings it there), at most 2 MB resident while the main program runs,"
say "   early checks under 1% of a launch, packing the $big tree within 1.5 times tar -cf of it, the"
say "   compressed launcher and packer against zstd and tar --zstd as their lines say, reuse mode as its"
say "   lines say, a start with another user's stale folders in TMPDIR at most 1.1 times one with an"
say "   empty TMPDIR; nothing here is asserted)"
say "The floors: $single_label = the launcher's own ways of writing (the image mapped ahead, writes of"
say "   at most 1 MiB, files made and removed relative to their folder's descriptor) on one thread;"
say "   $pool_label = the same with whole files handed to $pool_size threads ($cpu_count CPUs, at most"
say "   $pool_cap); $plain_label = the older floor, one write per file, nothing mapped ahead."
[[ -z $realistic_note ]] || say "$realistic_note"
[[ -z $zstd_note ]] || say "$zstd_note"
for i in "${!start_titles[@]}"; do start_summary "${start_titles[i]}" "${start_shapes[i]}"; done
for i in "${!start_titles[@]}"; do compressed_start_summary "${start_titles[i]}" "${start_shapes[i]}"; done
for i in "${!start_titles[@]}"; do checksum_summary "${start_titles[i]}" "${start_shapes[i]}"; done
for shape in "${compressed_shapes[@]}"; do size_summary "$shape"; done
say "launcher files: molvex-launcher $(file_size "$launcher_dir/molvex-launcher") bytes, molvex-launcher-zstd $(file_size "$launcher_dir/molvex-launcher-zstd")$([[ -e $launcher_dir/molvex-launcher-zstd ]] && printf ' bytes')"
for shape in "${compressed_shapes[@]}"; do pack_summary "$shape"; done
for line in "${memory_summary[@]}"; do say "$line"; done
for line in "${reuse_summary[@]}"; do say "$line"; done
say "early checks of the temporary directory: $checks_summary (target: under 1%)"
if [[ -n $stale_summary ]]; then say "$stale_summary"; fi
[[ -z $stop_summary ]] || say "$stop_summary"
if [[ -n $callgrind_summary ]]; then say "callgrind, small tree: $callgrind_summary"; fi
say "(tables above; figures also in $results)"
