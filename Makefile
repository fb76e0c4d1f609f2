# make test: install what is missing, build with sanitizers, run every test.
# make demo: the launcher's main job on a built-in local deployment.
# make bench: a Release build and the benchmarks.

JOBS ?= $(shell nproc)
DEBUG_DIR := build/debug
RELEASE_DIR := build/release

.PHONY: deps build test bench demo clean

deps:
	@./scripts/install-deps

build: deps
	@cmake -S . -B $(DEBUG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRO_SANITIZE=ON >/dev/null
	@cmake --build $(DEBUG_DIR) -j $(JOBS)

test: build
	@cd $(DEBUG_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRO_TESTS=OFF -DKESTRO_BENCH=ON >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS)
	@./bench/run $(RELEASE_DIR)

demo: deps
	@echo "make demo: the start road is not built yet."

clean:
	rm -rf build
