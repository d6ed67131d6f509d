# Quick start: `make demo` builds only the two launchers, molvex-pack and the
# sample application in payload/ (in a build directory of its own, without
# the tests, so GoogleTest is not needed), packs the sample and runs it;
# `make test` builds everything and runs every test:
# the normal build's tests, the same tests under the address and undefined
# behaviour sanitizers, a short run of every fuzz target, and the linters.

BUILD_DIR ?= build
DEMO_DIR ?= build-demo
CMAKE_FLAGS ?=
# The sanitizer build (gcc) and the fuzz build (clang; its compilation
# database also drives clang-tidy).
ASAN_DIR ?= build-asan
FUZZ_DIR ?= build-fuzz
# Parallel jobs of the sanitizer and fuzz builds.
JOBS ?= $(shell nproc)
# Seconds per fuzz target: the short runs of `make test`, and `make fuzz`.
FUZZ_SMOKE_SECONDS ?= 20
FUZZ_SECONDS ?= 300

.PHONY: all build demo test test-sanitize fuzz-build fuzz-smoke fuzz lint format include-graph bench test-large test-million test-distros clean

all: build

# zstd's static library, which molvex-pack and the launcher of compressed
# files link, and xxHash's header, which both use for the block checksums:
# installed where they are missing and apt-get may be used (as root), named
# otherwise (CMake then stops with the same advice).
BUILD_PACKAGE_CHECK = @for package in libzstd-dev libxxhash-dev; do \
	  dpkg-query -W -f='$${Status}' $$package 2>/dev/null | grep -q "install ok installed" || \
	  { if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null; then \
	      echo "Installing $$package"; apt-get update && apt-get install -y --no-install-recommends $$package; \
	    else echo "the build needs $$package: apt-get install $$package"; fi; }; \
	done

$(BUILD_DIR)/build.ninja:
	$(BUILD_PACKAGE_CHECK)
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR)

$(DEMO_DIR)/build.ninja:
	$(BUILD_PACKAGE_CHECK)
	cmake -S . -B $(DEMO_DIR) -G Ninja -DMOLVEX_BUILD_TESTS=OFF $(CMAKE_FLAGS)

demo: $(DEMO_DIR)/build.ninja
	cmake --build $(DEMO_DIR) --target sample-launcher
	./$(DEMO_DIR)/molvex-demo "first argument" "second argument"
	@echo
	@echo "Built only what the demo needs, in $(DEMO_DIR)/: molvex-pack packed payload/ into"
	@echo "$(DEMO_DIR)/molvex-demo. Pack a tree of your own with"
	@echo "  $(DEMO_DIR)/molvex-pack DIR -o OUT            (or --compress DIR -o OUT)"
	@echo "The full build with every test suite (make build) takes 3 to 9 minutes on two"
	@echo "cores, depending on how busy they are, and make test about 20 minutes more;"
	@echo "both need GoogleTest."

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j 2
	$(MAKE) --no-print-directory test-sanitize
	$(MAKE) --no-print-directory fuzz-smoke
	$(MAKE) --no-print-directory lint

$(ASAN_DIR)/build.ninja:
	cmake -S . -B $(ASAN_DIR) -G Ninja -DMOLVEX_SANITIZE=ON $(CMAKE_FLAGS)

# Every test again, on a build whose programs and packed launchers carry
# AddressSanitizer and UndefinedBehaviorSanitizer. Left out: bench_quick
# (the benchmark measures the normal build, under valgrind among others,
# which cannot run sanitized code). Leaks are checked where LeakSanitizer
# can work (it needs ptrace).
test-sanitize: $(ASAN_DIR)/build.ninja
	cmake --build $(ASAN_DIR) -j $(JOBS)
	@leaks=1; \
	if ASAN_OPTIONS=detect_leaks=1 $(ASAN_DIR)/molvex-pack --version 2>&1 | grep -q LeakSanitizer; then \
	    echo "LeakSanitizer cannot run here; leaks are not checked"; leaks=0; \
	fi; \
	ASAN_OPTIONS=detect_leaks=$$leaks UBSAN_OPTIONS=print_stacktrace=1 \
	    ctest --test-dir $(ASAN_DIR) --output-on-failure -j 2 -E '^bench_quick$$'

$(FUZZ_DIR)/build.ninja:
	@command -v clang++ >/dev/null || { echo "the fuzz targets need clang (apt-get install clang libclang-rt-dev)"; exit 1; }
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DMOLVEX_SANITIZE=ON -DMOLVEX_FUZZ=ON $(CMAKE_FLAGS)

fuzz-build: $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz-targets

# Each fuzz target for FUZZ_SMOKE_SECONDS from its seed corpus (make test),
# or for FUZZ_SECONDS, going on from what earlier runs found (make fuzz).
fuzz-smoke: fuzz-build
	FUZZ_JOBS=$(JOBS) fuzz/run.sh $(FUZZ_DIR) $(FUZZ_SMOKE_SECONDS)

fuzz: fuzz-build
	FUZZ_JOBS=$(JOBS) fuzz/run.sh $(FUZZ_DIR) $(FUZZ_SECONDS) --keep

# clang-tidy (.clang-tidy) and cppcheck (.cppcheck-suppressions) over the
# project's own C and C++ sources (not the assembler file of the launcher);
# the fuzz build's compilation database says how each is compiled. First
# the include graph's rules (include-graph below), the quickest check.
LINT_DIRS = format unpack launcher supervision templates packer fuzz bench tests
LINT_PATTERN = ^$(CURDIR)/($(shell echo $(LINT_DIRS) | tr ' ' '|'))/
lint: $(FUZZ_DIR)/build.ninja
	python3 tools/include_graph.py
	python3 tools/include_graph.py --files
	@command -v clang-format >/dev/null || { echo "make lint needs clang-format (apt-get install clang-format)"; exit 1; }
	@echo "clang-format: $(LINT_DIRS)"
	@$(FORMAT_FILES) | xargs clang-format --dry-run --Werror
	@command -v clang-tidy >/dev/null && command -v cppcheck >/dev/null || \
	    { echo "make lint needs clang-tidy and cppcheck (apt-get install clang-tidy cppcheck)"; exit 1; }
	@echo "clang-tidy: $(LINT_DIRS)"
	@sed -n 's|^ *"file": "\(.*\)",*$$|\1|p' $(FUZZ_DIR)/compile_commands.json | grep -E '$(LINT_PATTERN)' | \
	    grep -E '\.(c|cpp)$$' | \
	    sort -u | xargs -P $(JOBS) -n 1 sh -c \
	    'out=$$(clang-tidy -p "$$0" --quiet "$$1" 2>&1) || { printf "%s\n" "$$out"; exit 1; }' $(FUZZ_DIR)
	@echo "cppcheck: $(LINT_DIRS)"
	@cppcheck --quiet --error-exitcode=1 --std=c++20 -j $(JOBS) \
	    --enable=warning,performance,portability --library=googletest --library=posix \
	    --inline-suppr --suppressions-list=.cppcheck-suppressions --suppress=missingIncludeSystem \
	    $(addprefix -I,format unpack launcher templates supervision packer $(FUZZ_DIR)/packer/generated fuzz tests/support) \
	    $(LINT_DIRS)

# Lays out the project's own C and C++ sources as .clang-format says, in
# place; `make lint` fails on any file that differs from it.
FORMAT_FILES = git ls-files -- $(foreach dir,$(LINT_DIRS),'$(dir)/*.c' '$(dir)/*.h' '$(dir)/*.cpp' '$(dir)/*.hpp')
format:
	@$(FORMAT_FILES) | xargs clang-format -i

# The include graph of the tree by folder: no loop between folders, nothing
# of launcher/ included from packer/ (docs/contributing.md draws the layers);
# then by unit (a source and the header of its name): no loop between units.
include-graph:
	python3 tools/include_graph.py
	python3 tools/include_graph.py --files

# The launcher timed against the floor and the usual alternatives (a few
# minutes); `make bench BENCH_QUICK=1` is the quick run on a tiny tree.
bench: build
	bash bench/run.sh $(if $(BENCH_QUICK),--quick) $(BUILD_DIR)

# A payload over 4 GiB packed, run and unpacked: several minutes and about
# 15 GB of disk below MOLVEX_LARGE_TMPDIR (default /var/tmp); by hand only.
test-large: build
	bash tests/packer/large_payload_test.sh $(BUILD_DIR)

# A million small files packed, run and checked, in 1,000 folders and in
# more folders than the launcher keeps descriptors for (ulimit -n 256):
# several minutes and about 10 GB and 2.1 million inodes below
# MOLVEX_MILLION_TMPDIR (default /var/tmp); MOLVEX_MILLION_FILES for fewer;
# by hand only.
test-million: build
	bash tests/unpack/million_files_test.sh $(BUILD_DIR)

# The recipes of examples/, packed here and run, by their own tests, in
# minimal Debian 11 and 12 roots (debootstrap, installed where missing; the
# roots stay in DISTROS_DIR for the next run), the compiled ones also built
# in the Debian 11 root and packed here; as root, with the Debian archive at
# hand (MOLVEX_DEBIAN_MIRROR); by hand only.
DISTROS_DIR ?= $(BUILD_DIR)/distros
test-distros: $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) --target molvex-pack molvex-launcher molvex-launcher-zstd
	bash tests/distros/run.sh $(BUILD_DIR) $(DISTROS_DIR)

clean:
	rm -rf $(BUILD_DIR) $(DEMO_DIR) $(ASAN_DIR) $(FUZZ_DIR)
