# make test: install what is missing, build with sanitizers, run every test.
# make demo: the launcher's main job on a built-in local deployment (make demo-clean: start over).
# make bench: a Release build and the benchmarks.

JOBS ?= $(shell nproc)
DEBUG_DIR := build/debug
RELEASE_DIR := build/release

.PHONY: deps configure build test bench demo demo-clean clean

deps:
	@./scripts/install-deps

configure: deps
	@echo "configure: $(DEBUG_DIR) (Debug, with sanitizers)"; start=$$(date +%s); \
	cmake -S . -B $(DEBUG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRO_SANITIZE=ON >/dev/null && \
	echo "configure: done in $$(( $$(date +%s) - start ))s"

build: configure
	@cmake --build $(DEBUG_DIR) -j $(JOBS)

test: build
	@cd $(DEBUG_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The tests are configured, not built: the warm-start benchmark needs the demo deployment they sign.
bench: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRO_TESTS=ON -DKESTRO_BENCH=ON >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS) --target kestro_benches
	@./bench/run $(RELEASE_DIR)

# Builds only what the demo runs; its folder, $(DEBUG_DIR)/demo-root, is kept between runs.
demo: configure
	@cmake --build $(DEBUG_DIR) -j $(JOBS) --target kestro_demo
	@./scripts/demo --build $(DEBUG_DIR)

demo-clean:
	rm -rf $(DEBUG_DIR)/demo-root

clean:
	rm -rf build
