# Quick start: `make demo` builds everything, packs the sample application
# in payload/ and runs it; `make test` builds everything and runs every test.

BUILD_DIR ?= build
CMAKE_FLAGS ?=

.PHONY: all build demo test clean

all: build

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR)

demo: build
	./$(BUILD_DIR)/molvex-demo "first argument" "second argument"

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j 2

clean:
	rm -rf $(BUILD_DIR)
