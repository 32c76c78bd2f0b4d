# The two commands of the README: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps build run test bench screenshots package install check-deep clean

all: build

deps:
	@scripts/install-deps.sh

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)

build: deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j$(JOBS)

run: build
	scripts/run.sh $(BUILD_DIR)/tolvane-antivirus

test: build
	scripts/run-tests.sh $(BUILD_DIR)

bench: build
	cmake --build $(BUILD_DIR) -j$(JOBS) --target benchmarks
	scripts/run-bench.sh $(BUILD_DIR)

screenshots: build
	scripts/screenshots.sh $(BUILD_DIR)

package: build
	cd $(BUILD_DIR) && cpack -G DEB

install: build
	cmake --install $(BUILD_DIR)

check-deep:
	TOLVANE_DEEP=1 scripts/install-deps.sh
	scripts/check-deep.sh

clean:
	rm -rf $(BUILD_DIR)
