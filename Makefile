# Quick start: `make demo` builds everything, packs the sample application
# in payload/ and runs it; `make test` builds everything and runs every test.

BUILD_DIR ?= build
CMAKE_FLAGS ?=

.PHONY: all build demo test bench test-large clean

all: build

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR)

demo: build
	./$(BUILD_DIR)/molvex-demo "first argument" "second argument"

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j 2

# The launcher timed against the floor and the usual alternatives (a few
# minutes); `make bench BENCH_QUICK=1` is the quick run on a tiny tree.
bench: build
	bash bench/run.sh $(if $(BENCH_QUICK),--quick) $(BUILD_DIR)

# A payload over 4 GiB packed, run and unpacked: several minutes and about
# 15 GB of disk below MOLVEX_LARGE_TMPDIR (default /var/tmp); by hand only.
test-large: build
	bash tests/packer/large_payload_test.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
