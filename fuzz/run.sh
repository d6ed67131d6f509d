#!/bin/bash
# Runs every fuzz target for a fixed time and prints how many inputs each
# one executed.
#
#   fuzz/run.sh BUILD_DIR SECONDS [--keep]
#
# BUILD_DIR holds the targets (BUILD_DIR/fuzz/<target>_fuzzer). Each target
# starts from its seed corpus in fuzz/corpus/<target>/; what it adds goes to
# BUILD_DIR/fuzz-work/<target>/corpus, which --keep carries over from run
# to run (the long runs of `make fuzz`), and is otherwise started afresh. A
# crash stops the run with the target's report; the input that caused it
# is kept in BUILD_DIR/fuzz-work/<target>/ as crash-*, timeout-* or oom-*,
# to be replayed with `BUILD_DIR/fuzz/<target>_fuzzer FILE`.
set -euo pipefail

if (($# < 2)); then
    echo "usage: $0 BUILD_DIR SECONDS [--keep]" >&2
    exit 2
fi
build_dir=$(cd "$1" && pwd)
seconds=$2
keep=${3:-}
source_dir=$(cd "$(dirname "$0")" && pwd)

targets=(expand_template launcher_extract packer_list packer_extract)

# The extraction targets write a small tree for every input: a file system
# in memory makes them several times faster than a disk.
scratch=${TMPDIR:-/tmp}
if [[ -d /dev/shm && -w /dev/shm ]]; then scratch=/dev/shm; fi

declare -A options=(
    [expand_template]="-dict=$source_dir/expand_template.dict"
    # A packed executable among the seeds is some 32 KiB long.
    [packer_list]="-max_len=65536"
)

# One target: its run, then a line for the summary in $work/summary.
fuzz_target() {
    local target=$1
    local binary="$build_dir/fuzz/${target}_fuzzer"
    local work="$build_dir/fuzz-work/$target"
    if [[ "$keep" != --keep ]]; then rm -rf "$work"; fi
    mkdir -p "$work/corpus"
    local log="$work/log"
    rm -f "$work/summary"
    # -close_fd_mask=3: the launcher's messages about damaged payloads would
    # fill the log; libFuzzer and the sanitizers report on a copy of stderr.
    # shellcheck disable=SC2086
    if (cd "$work" && TMPDIR="$scratch" "$binary" -max_total_time="$seconds" -timeout=30 \
            -print_final_stats=1 -close_fd_mask=3 -artifact_prefix="$work/" ${options[$target]:-} \
            corpus "$source_dir/corpus/$target") >"$log" 2>&1; then
        local runs rate inputs
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
        inputs=$(find "$work/corpus" -type f | wc -l)
        printf '%-18s %10s runs %8s/s %6s corpus inputs\n' "$target" "$runs" "$rate" "$inputs" >"$work/summary"
    else
        {
            echo "== $target failed; its report (full log: $log):"
            grep -v -E '^(#[0-9]|INFO:|\s+NEW_FUNC)' "$log" | tail -n 60
        } >&2
        printf '%-18s FAILED, the input is kept in %s\n' "$target" "$work" >"$work/summary"
        return 1
    fi
}

# FUZZ_JOBS targets at a time; each one is a single process.
jobs=${FUZZ_JOBS:-1}
echo "== fuzzing ${targets[*]}: $seconds s each, $jobs at a time"
pids=()
for target in "${targets[@]}"; do
    while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
    fuzz_target "$target" &
    pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done

for target in "${targets[@]}"; do cat "$build_dir/fuzz-work/$target/summary"; done
exit $status
