#!/usr/bin/env bash
# The recipes of examples/, packed with this machine's molvex-pack and run
# on other Debian releases: each release is a minimal root made by
# debootstrap (kept below DISTROS_DIR, so that a later run is quick), and
# each packed file runs there under chroot, in a mount namespace of its own
# with /proc, a fresh /tmp and a fresh home (so nothing of a run stays in the
# root), through the recipe's own test.sh, which checks its output as in
# `make test`.
#
#   run.sh BUILD_DIR DISTROS_DIR
#
# BUILD_DIR holds molvex-pack and its launchers. Each recipe is packed
# twice: as its build.sh packs it (per-run; the Python application
# compressed), and in reuse mode (the same, with --cache).
#
# A program linked here needs a C library as new as this machine's, so the
# recipes that compile or carry programs (c-program, python-app) are also
# built as their users would build for older systems: their trees are made
# on the oldest release of the run (build.sh --tree, in that root, with the
# root's own compiler, libzstd-dev and python3, which are installed there),
# then packed here (build.sh --pack: molvex-pack itself needs this machine's
# C library). Those files run on every release; the ones built here run on
# the releases whose C library is as new as what they need (their ELF
# files' GLIBC_ version needs, read with readelf) and are listed as not run
# on the others. A row passes only when its test passed.
#
# Needs root (debootstrap, chroot, mounts); installs debootstrap when it is
# missing. MOLVEX_DEBIAN_MIRROR names the mirror (default
# http://deb.debian.org/debian); MOLVEX_DISTROS the releases (default
# "bullseye bookworm").
#
# Before the test, the packed file describes itself in the root
# (MOLVEX_ONEFILE_INFO=1, which runs nothing of the application) as
# molvex-pack does here: the launcher alone starts on that release.
set -euo pipefail

if (($# != 2)); then
    echo "usage: $0 BUILD_DIR DISTROS_DIR" >&2
    exit 1
fi
build=$(cd "$1" && pwd)
mkdir -p "$2"
distros=$(cd "$2" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
examples=$(cd "$here/../../examples" && pwd)
mirror=${MOLVEX_DEBIAN_MIRROR:-http://deb.debian.org/debian}
read -r -a suites <<<"${MOLVEX_DISTROS:-bullseye bookworm}"
recipes=(script c-program python-app)
# The recipes whose build.sh builds a tree (--tree) that holds programs
# linked on the build machine, and the packages their build.sh --check asks
# for in a minimal root (gcc brings binutils, whose strip the Python recipe
# uses).
built_trees=(c-program python-app)
build_packages=(gcc libc6-dev libzstd-dev python3)

fail() {
    echo "$0: $*" >&2
    exit 1
}
[[ $(id -u) == 0 ]] || fail "needs root: debootstrap, chroot and the mounts of each run"
[[ -x $build/molvex-pack ]] || fail "no molvex-pack in $build (build it first: make build)"
for tool in unshare chroot readelf; do
    command -v "$tool" >/dev/null || fail "needs $tool"
done
if ! command -v debootstrap >/dev/null; then
    echo "Installing debootstrap"
    apt-get update && apt-get install -y --no-install-recommends debootstrap
fi

# in_root ROOT DIR COMMAND: runs the shell command COMMAND as root in ROOT,
# in a mount namespace of its own with /proc, a fresh /tmp and home
# (/molvex/home, also HOME), examples/ at /molvex/examples and DIR at
# /molvex/work, in an environment of nothing but PATH, HOME and the
# variables given before ROOT (NAME=VALUE). Further arguments are COMMAND's
# $1, $2, ...
in_root() {
    local variables=()
    while [[ $1 == *=* ]]; do
        variables+=("$1")
        shift
    done
    # shellcheck disable=SC2016 # expanded by that shell
    unshare --mount --propagation private -- sh -c '
        set -e
        root=$1 examples=$2 dir=$3 variables=$4
        shift 4
        mount -t proc proc "$root/proc"
        mount -t tmpfs -o mode=1777 molvex-tmp "$root/tmp"
        mount -t tmpfs -o mode=0700 molvex-home "$root/molvex/home"
        mount --bind "$examples" "$root/molvex/examples"
        mount --bind "$dir" "$root/molvex/work"
        exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/molvex/home \
            $variables /bin/sh -c "$@"' \
        sh "$1" "$examples" "$2" "${variables[*]}" "$3" sh "${@:4}"
}

# The roots: made once, complete when debootstrap finished (a marker file;
# a half-made root is made anew).
declare -A glibc
for suite in "${suites[@]}"; do
    root=$distros/$suite
    if [[ ! -e $distros/$suite.complete ]]; then
        echo "Making the $suite root in $root from $mirror (once; a few minutes)"
        # Never into a file system that a failed debootstrap left mounted there.
        rm -rf --one-file-system "$root"
        debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$distros/$suite.log" 2>&1 ||
            fail "debootstrap $suite failed; see $distros/$suite.log"
        touch "$distros/$suite.complete"
    fi
    # Mount points of each run: the recipe's files, its work folder, a home.
    mkdir -p "$root/molvex/examples" "$root/molvex/work" "$root/molvex/home"
    glibc[$suite]=$(chroot "$root" /usr/bin/ldd --version | sed -n '1s/.* //p')
done
# a is older than b (versions like 2.31).
older() { [[ $1 != "$2" && $(printf '%s\n%s\n' "$1" "$2" | sort -V | head -n 1) == "$1" ]]; }
oldest=${suites[0]}
for suite in "${suites[@]}"; do
    older "${glibc[$suite]}" "${glibc[$oldest]}" && oldest=$suite
done

# The build tools in the oldest root, from the release's own archive (once;
# dpkg-query tells whether they are there).
# shellcheck disable=SC2016 # a dpkg-query format
if ! chroot "$distros/$oldest" dpkg-query -W -f '${db:Status-Status}\n' "${build_packages[@]}" 2>/dev/null |
    awk '$0 != "installed" { missing = 1 } END { exit missing || NR == 0 }'; then
    echo "Installing ${build_packages[*]} into the $oldest root (once)"
    # shellcheck disable=SC2016 # expanded in the root
    mkdir -p "$distros/empty"
    in_root DEBIAN_FRONTEND=noninteractive "$distros/$oldest" "$distros/empty" \
        'apt-get update && apt-get install -y --no-install-recommends "$@"' \
        "${build_packages[@]}" >"$distros/$oldest.packages.log" 2>&1 ||
        fail "installing ${build_packages[*]} into the $oldest root failed; see $distros/$oldest.packages.log"
fi

# The packed files, each in a work folder of its own:
# WORK/<where built>/<mode>/<recipe>, <where built> being "here" or the
# oldest release. For reuse mode build.sh is given a molvex-pack that adds
# --cache.
work=$distros/work
rm -rf "$work"
mkdir -p "$work"
cache_pack=$work/molvex-pack-cache
printf '#!/bin/sh\nexec %q --cache "$@"\n' "$build/molvex-pack" >"$cache_pack"
chmod +x "$cache_pack"
modes=(per-run reuse)
declare -A packer=([per-run]=$build/molvex-pack [reuse]=$cache_pack)
# build_sh LOG ARGUMENT...: runs a recipe's build.sh here, its output in LOG.
build_sh() {
    local log=$1 status=0
    shift
    CC=${CC:-cc} bash "$@" >"$log" 2>&1 || status=$?
    ((status == 0)) || { cat "$log" >&2; fail "$* failed ($status)"; }
}
builds=()
for recipe in "${recipes[@]}"; do
    for mode in "${modes[@]}"; do
        echo "Packing $recipe ($mode)"
        mkdir -p "$work/here/$mode"
        build_sh "$work/here/$mode/$recipe.build.log" \
            "$examples/$recipe/build.sh" "${packer[$mode]}" "$work/here/$mode/$recipe"
        builds+=("here $mode $recipe")
    done
done
for recipe in "${built_trees[@]}"; do
    echo "Building the $recipe tree in the $oldest root"
    trees=$work/$oldest/trees
    mkdir -p "$trees/$recipe"
    # shellcheck disable=SC2016 # expanded in the root
    in_root "$distros/$oldest" "$trees/$recipe" 'bash "/molvex/examples/$1/build.sh" --tree /molvex/work' \
        "$recipe" >"$trees/$recipe.build.log" 2>&1 ||
        { cat "$trees/$recipe.build.log" >&2; fail "$recipe/build.sh --tree failed in the $oldest root"; }
    for mode in "${modes[@]}"; do
        echo "Packing the $recipe tree built in $oldest ($mode)"
        dir=$work/$oldest/$mode/$recipe
        mkdir -p "$dir"
        cp -a "$trees/$recipe/tree" "$dir/tree"
        build_sh "$dir.build.log" "$examples/$recipe/build.sh" --pack "${packer[$mode]}" "$dir"
        builds+=("$oldest $mode $recipe")
    done
done

# The newest GLIBC_ version that the ELF files of a packed file need, or
# nothing: read from the tree that molvex-pack unpacks out of it.
needed_glibc() {
    local unpacked=$1.tree
    "$build/molvex-pack" --extract "$1" "$unpacked" >/dev/null
    find "$unpacked" -type f -exec readelf --version-info --wide {} + 2>/dev/null |
        sed -n 's/.*Name: GLIBC_\([0-9.]*\).*/\1/p' | sort -uV | tail -n 1
    rm -rf "$unpacked"
}

# Runs in the root, given the recipe and the packed file's name: the
# file's INFO against molvex-pack's (info.host), the recipe's test.sh on
# the packed file as it stands, then the check that the run left nothing in
# /tmp, nor in the cache root anything but entries, their lock files and
# the tag.
# shellcheck disable=SC2016 # expanded in the root
test_in_root='
status=0
info=$(MOLVEX_ONEFILE_INFO=1 "/molvex/work/$2") && [ "$info" = "$(cat /molvex/work/info.host)" ] ||
    { echo "LAUNCHER FAILED: $2 with MOLVEX_ONEFILE_INFO=1 did not say what molvex-pack --info says"; exit 3; }
bash "/molvex/examples/$1/test.sh" /nonexistent /molvex/work || status=$?
left=$(ls -A /tmp)
[ -z "$left" ] || { echo "FAIL: left in /tmp: $left"; status=1; }
for name in $(ls -A "$HOME/.cache/molvex-onefile" 2>/dev/null); do
    case $name in
        CACHEDIR.TAG | *-????????????????????????????????.lock | *-????????????????????????????????) ;;
        *) echo "FAIL: left in the cache root: $name"; status=1 ;;
    esac
done
exit $status'

# What each packed file needs, and its INFO as molvex-pack gives it.
declare -A needs
for entry in "${builds[@]}"; do
    read -r built mode recipe <<<"$entry"
    dir=$work/$built/$mode/$recipe
    file=$(find "$dir" -maxdepth 1 -name '*.run')
    needs[$entry]=$(needed_glibc "$file")
    "$build/molvex-pack" --info "$file" >"$dir/info.host"
done

glibc_here=$(ldd --version | sed -n '1s/.* //p')
results=()
failures=0
passes=0
for suite in "${suites[@]}"; do
    for entry in "${builds[@]}"; do
        read -r built mode recipe <<<"$entry"
        dir=$work/$built/$mode/$recipe
        file=$(find "$dir" -maxdepth 1 -name '*.run')
        log=$dir.$suite.log
        if [[ -n ${needs[$entry]} ]] && older "${glibc[$suite]}" "${needs[$entry]}"; then
            result="not run: needs glibc ${needs[$entry]}"
        else
            status=0
            in_root MOLVEX_RECIPE_PACKED=1 "$distros/$suite" "$dir" "$test_in_root" \
                "$recipe" "${file##*/}" >"$log" 2>&1 || status=$?
            if ((status == 0)); then
                result=PASS
                passes=$((passes + 1))
            elif ((status == 3)); then
                result="FAIL: the launcher did not describe itself, see $log"
                failures=$((failures + 1))
            else
                result="FAIL (exit code $status), see $log"
                failures=$((failures + 1))
            fi
        fi
        [[ $built == here ]] && built="here ($glibc_here)"
        [[ $recipe == python-app ]] && mode="$mode, compressed"
        results+=("$(printf '%-9s %-6s %-11s %-16s %-20s %s' \
            "$suite" "${glibc[$suite]}" "$recipe" "$built" "$mode" "$result")")
    done
done

echo
printf '%-9s %-6s %-11s %-16s %-20s %s\n' release glibc recipe "built in" mode result
printf '%s\n' "${results[@]}"
for launcher in "$build"/lib/molvex-onefile/molvex-launcher*; do
    interpreter=$(readelf --program-headers --wide "$launcher" | sed -n 's/.*program interpreter: \(.*\)]/\1/p')
    echo "${launcher##*/}: ${interpreter:+dynamic, loader }${interpreter:-static}"
done
echo "$passes passed, $failures failed, in $SECONDS s"
((failures == 0)) || fail "$failures of $((passes + failures)) runs failed"
