#!/usr/bin/env bash
# The recipes of examples/, packed on this machine and run on other Debian
# releases: each release is a minimal root made by debootstrap (kept below
# DISTROS_DIR, so that a later run is quick), and each packed file runs
# there under chroot, in a mount namespace of its own with /proc, a fresh
# /tmp and a fresh home (so nothing of a run stays in the root), through the
# recipe's own test.sh, which checks its output as in `make test`.
#
#   run.sh BUILD_DIR DISTROS_DIR
#
# BUILD_DIR holds molvex-pack and its launchers. Each recipe is packed
# twice by its build.sh: as build.sh packs it (per-run; the Python
# application compressed), and in reuse mode (the same, with --cache).
# Needs root (debootstrap, chroot, mounts); installs debootstrap when it is
# missing. MOLVEX_DEBIAN_MIRROR names the mirror (default
# http://deb.debian.org/debian); MOLVEX_DISTROS the releases (default
# "bullseye bookworm").
#
# Before the test, the packed file describes itself in the root
# (MOLVEX_ONEFILE_INFO=1, which runs nothing of the application) as
# molvex-pack does here: the launcher alone starts on that release.
#
# A packed program needs a C library at least as new as the one it was
# linked against here. Where a release's is older than what a packed file
# needs (its ELF files' GLIBC_ version needs, read with readelf), the test
# must fail with the loader's "version `GLIBC_x' not found" line after the
# launcher described itself, and the row says "needs glibc x". (The
# loader names the main program by its argv[0], the packed file's path, so
# its line alone cannot tell the launcher from the program.) Any other
# failure is FAIL, and the script ends with exit code 1.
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

# The roots: made once, complete when debootstrap finished (a marker file;
# a half-made root is made anew).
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
done

# The packed files, each in a work folder of its own: WORK/<mode>/<recipe>.
# For reuse mode build.sh is given a molvex-pack that adds --cache.
work=$distros/work
rm -rf "$work"
mkdir -p "$work"
cache_pack=$work/molvex-pack-cache
printf '#!/bin/sh\nexec %q --cache "$@"\n' "$build/molvex-pack" >"$cache_pack"
chmod +x "$cache_pack"
modes=(per-run reuse)
declare -A packer=([per-run]=$build/molvex-pack [reuse]=$cache_pack)
for mode in "${modes[@]}"; do
    for recipe in "${recipes[@]}"; do
        echo "Packing $recipe ($mode)"
        mkdir -p "$work/$mode"
        status=0
        CC=${CC:-cc} bash "$examples/$recipe/build.sh" "${packer[$mode]}" "$work/$mode/$recipe" \
            >"$work/$mode/$recipe.build.log" 2>&1 || status=$?
        ((status == 0)) || { cat "$work/$mode/$recipe.build.log" >&2; fail "$recipe/build.sh failed ($status)"; }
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
# a is older than b (versions like 2.31).
older() { [[ $1 != "$2" && $(printf '%s\n%s\n' "$1" "$2" | sort -V | head -n 1) == "$1" ]]; }

# Runs in the root, given the recipe and the packed file's name: the
# file's INFO against molvex-pack's (info.host), the recipe's test.sh on
# the packed file as it stands, then the check that the run left nothing in
# /tmp, nor in the cache root anything but entries, their lock files and
# the tag.
# shellcheck disable=SC2016 # expanded in the root
in_root='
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

results=()
failures=0
for suite in "${suites[@]}"; do
    root=$distros/$suite
    glibc=$(chroot "$root" /usr/bin/ldd --version | sed -n '1s/.* //p')
    for mode in "${modes[@]}"; do
        for recipe in "${recipes[@]}"; do
            dir=$work/$mode/$recipe
            file=$(find "$dir" -maxdepth 1 -name '*.run')
            needs=$(needed_glibc "$file")
            "$build/molvex-pack" --info "$file" >"$dir/info.host"
            log=$dir.$suite.log
            status=0
            # shellcheck disable=SC2016 # expanded by that shell
            unshare --mount --propagation private -- sh -c '
                set -e
                root=$1 examples=$2 dir=$3
                shift 3
                mount -t proc proc "$root/proc"
                mount -t tmpfs -o mode=1777 molvex-tmp "$root/tmp"
                mount -t tmpfs -o mode=0700 molvex-home "$root/molvex/home"
                mount --bind "$examples" "$root/molvex/examples"
                mount --bind "$dir" "$root/molvex/work"
                exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/molvex/home \
                    MOLVEX_RECIPE_PACKED=1 /bin/sh -c "$@"' \
                sh "$root" "$examples" "$dir" "$in_root" sh "$recipe" "${file##*/}" >"$log" 2>&1 || status=$?
            label=$mode
            [[ $recipe == python-app ]] && label="$mode, compressed"
            if ((status == 0)); then
                result=PASS
            elif ((status != 3)) && [[ -n $needs ]] && older "$glibc" "$needs" &&
                grep -q "version \`GLIBC_[0-9.]*' not found (required by " "$log" && ! grep -q "FAIL: left" "$log"; then
                result="needs glibc $needs (the loader's message; the launcher ran)"
            elif ((status == 3)); then
                result="FAIL: the launcher did not describe itself, see $log"
                failures=$((failures + 1))
            else
                result="FAIL (exit code $status), see $log"
                failures=$((failures + 1))
            fi
            results+=("$(printf '%-9s %-6s %-11s %-20s %s' "$suite" "$glibc" "$recipe" "$label" "$result")")
        done
    done
done

echo
printf '%-9s %-6s %-11s %-20s %s\n' release glibc recipe mode result
printf '%s\n' "${results[@]}"
for launcher in "$build"/lib/molvex-onefile/molvex-launcher*; do
    interpreter=$(readelf --program-headers --wide "$launcher" | sed -n 's/.*program interpreter: \(.*\)]/\1/p')
    echo "${launcher##*/}: ${interpreter:+dynamic, loader }${interpreter:-static}"
done
((failures == 0)) || fail "$failures of ${#results[@]} runs failed"
