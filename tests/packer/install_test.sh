#!/bin/bash
# Installs the build into a fresh prefix, then configures, builds and runs
# the example project against that installation with each generator a user
# may pick, and checks that the packed file follows changes to the
# application's folder, and only those. The installation holds the packer,
# its manual page, the prebuilt launcher and the CMake package, nothing else.
#
# Usage: install_test.sh BUILD_DIR EXAMPLE_DIR CMAKE
set -euo pipefail

build_dir=$1
example=$2
cmake=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/molvex-install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

expect_output() {
    local what=$1 expected=$2 actual
    actual=$("$packed" world) || fail "$what: the packed program exited with $?"
    [[ $actual == "$expected" ]] || fail "$what: expected
$expected
got
$actual"
}

"$cmake" --install "$build_dir" --prefix "$work/prefix" > "$work/install.log"

# The installation may move: the packer and the package find everything
# relative to their own place, never through the build tree or the prefix
# they were installed to.
mv "$work/prefix" "$work/moved-prefix"
"$work/moved-prefix/bin/molvex-pack" --version > /dev/null || fail "the installed molvex-pack does not run"
installed=$(cd "$work/moved-prefix" && find . -type f | LC_ALL=C sort | tr '\n' ' ')
[[ $installed == "./bin/molvex-pack ./lib/cmake/MolvexOnefile/MolvexOnefileConfig.cmake ./lib/cmake/MolvexOnefile/MolvexOnefileConfigVersion.cmake ./lib/molvex-onefile/molvex-launcher ./lib/molvex-onefile/molvex-launcher-zstd ./share/man/man1/molvex-pack.1 " ]] ||
    fail "the installation holds: $installed"

# Packing needs no compiler: the example's project has no languages, and
# compilers named in the environment would be of no use.
export CC=/bin/false CXX=/bin/false

generators=(Ninja)
if command -v make > /dev/null; then generators+=("Unix Makefiles"); fi

for generator in "${generators[@]}"; do
    src="$work/src-${generator// /-}"
    build="$work/build-${generator// /-}"
    packed="$build/hello.run"
    cp -R "$example" "$src"

    "$cmake" -S "$src" -B "$build" -G "$generator" -DCMAKE_PREFIX_PATH="$work/moved-prefix" \
        > "$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "$generator: configure"; }
    "$cmake" --build "$build" > "$work/build.log" 2>&1 || { cat "$work/build.log"; fail "$generator: build"; }
    expect_output "$generator, first build" "Hello from the packed application.
arguments: world"
    # The reuse-mode target is packed as such (running it is the launcher's
    # business, tested there).
    mode=$("$work/moved-prefix/bin/molvex-pack" --list "$build/hello-cached.run" | head -n 1)
    [[ $mode =~ ^"# mode reuse, cache entry {CACHE_DIR}/hello-onefile/hello-cached-"[0-9a-f]{32}$ ]] ||
        fail "$generator: hello-cached.run lists as: $mode"
    stop=$("$work/moved-prefix/bin/molvex-pack" --list "$build/hello-service.run" | sed -n 2p)
    [[ $stop == "# stop signal received, grace period 30 s" ]] || fail "$generator: hello-service.run lists as: $stop"
    compressed=$("$work/moved-prefix/bin/molvex-pack" --info "$build/hello-small.run" | grep '^# compressed with zstd' || true)
    [[ -n $compressed ]] || fail "$generator: hello-small.run is not compressed"
    [[ $("$build/hello-small.run" world) == "$("$build/hello.run" world)" ]] || fail "$generator: hello-small.run runs otherwise than hello.run"

    # Nothing changed: the packed file stays (packing replaces it, so a new
    # inode would tell).
    inode=$(stat -c %i "$packed")
    "$cmake" --build "$build" > "$work/build.log" 2>&1 || { cat "$work/build.log"; fail "$generator: rebuild"; }
    [[ $(stat -c %i "$packed") == "$inode" ]] || fail "$generator: packed again although nothing changed"

    # A changed file.
    echo "Changed greeting." > "$src/app/share/greeting.txt"
    "$cmake" --build "$build" > "$work/build.log" 2>&1 || { cat "$work/build.log"; fail "$generator: rebuild"; }
    expect_output "$generator, after a change" "Changed greeting.
arguments: world"

    # A new file, and a link that leads nowhere (packed, never a dependency).
    echo "A new text." > "$src/app/share/new.txt"
    ln -s ../nowhere "$src/app/share/dangling"
    "$cmake" --build "$build" > "$work/build.log" 2>&1 || { cat "$work/build.log"; fail "$generator: rebuild"; }
    expect_output "$generator, after a new file" "Changed greeting.
A new text.
arguments: world"
    inode=$(stat -c %i "$packed")
    "$cmake" --build "$build" > "$work/build.log" 2>&1 || { cat "$work/build.log"; fail "$generator: rebuild"; }
    [[ $(stat -c %i "$packed") == "$inode" ]] || fail "$generator: a dangling link makes it pack every time"

    # A file that goes.
    rm "$src/app/share/new.txt"
    "$cmake" --build "$build" > "$work/build.log" 2>&1 || { cat "$work/build.log"; fail "$generator: rebuild"; }
    expect_output "$generator, after a removal" "Changed greeting.
arguments: world"
done
# CACHE_DIR without CACHE is a mistake in the project, found when it is
# configured.
mkdir -p "$work/bad"
cp -R "$example/app" "$work/bad/app"
cat > "$work/bad/CMakeLists.txt" << 'EOF'
cmake_minimum_required(VERSION 3.20)
project(bad LANGUAGES NONE)
find_package(MolvexOnefile REQUIRED)
molvex_add_onefile(bad DIRECTORY app MAIN bin/hello CACHE_DIR "/var/cache/bad")
EOF
if "$cmake" -S "$work/bad" -B "$work/bad-build" -DCMAKE_PREFIX_PATH="$work/moved-prefix" > "$work/bad.log" 2>&1; then
    fail "CACHE_DIR without CACHE was accepted"
fi
grep -q "molvex_add_onefile(bad): CACHE_DIR <template> needs CACHE" "$work/bad.log" ||
    { cat "$work/bad.log"; fail "CACHE_DIR without CACHE: no clear message"; }

echo "ok: ${generators[*]}"
