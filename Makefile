# Build and test entry points; every target runs the bootstrap first, so a
# fresh Debian 12 machine needs nothing else.
BUILD      ?= build
MIPS_BUILD ?= build-mips
JOBS       ?= $(shell nproc)
CONFIG     ?= examples/config.yaml

.PHONY: bootstrap configure build run test test-host test-mips bench clean

bootstrap:
	@./scripts/bootstrap.sh

configure: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/bin/vexa -f $(CONFIG)

test-host: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

test-mips: bootstrap
	@cmake -S . -B $(MIPS_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mips-toolchain.cmake \
	  -DVEXA_CORE_ONLY=ON -DVEXA_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(MIPS_BUILD) -j $(JOBS)
	ctest --test-dir $(MIPS_BUILD) --output-on-failure -j $(JOBS) --timeout 600

test: test-host test-mips

bench: build
	@set -e; for b in $(BUILD)/bin/bench-*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) $(MIPS_BUILD)
