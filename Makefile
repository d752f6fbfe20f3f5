# Build and test entry points; every target runs the bootstrap first, so a
# fresh Debian 12 machine needs nothing else.
BUILD      ?= build
MIPS_BUILD ?= build-mips
JOBS       ?= $(shell nproc)
CONFIG     ?= examples/config.yaml

# The MIPS test build: optimised as the host's, without debug info (a third
# less compile time and half the compiler's memory).
MIPS_TEST_FLAGS ?= -O2 -DNDEBUG
# The host build keeps line tables only: a backtrace still names each
# frame's function and line, for a quarter less compile time than full debug
# info and a fifth of its disk. `make HOST_FLAGS="-O2 -g -DNDEBUG"` for a
# debugger session.
HOST_FLAGS ?= -O2 -g1 -DNDEBUG

.PHONY: bootstrap configure build run test test-host test-mips mips-deps router size bench clean

bootstrap:
	@./scripts/bootstrap.sh

configure: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(HOST_FLAGS)" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(HOST_FLAGS)" >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/bin/vexa -f $(CONFIG)

test-host: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

# Libraries the target links, cross-built once per machine from Debian's
# source packages into ~/.cache/vexa/mips (see the script).
mips-deps: bootstrap
	@JOBS=$(JOBS) ./scripts/mips-deps.sh >/dev/null

# The whole tree for 32-bit big-endian MIPS, static, every test under
# qemu-mips-static.
test-mips: bootstrap
	@./scripts/mips-configure.sh $(MIPS_BUILD) -DCMAKE_BUILD_TYPE=Release -DVEXA_BUILD_BENCH=OFF \
	  -DCMAKE_C_FLAGS_RELEASE="$(MIPS_TEST_FLAGS)" -DCMAKE_CXX_FLAGS_RELEASE="$(MIPS_TEST_FLAGS)"
	@cmake --build $(MIPS_BUILD) -j $(JOBS)
	ctest --test-dir $(MIPS_BUILD) --output-on-failure -j $(JOBS) --timeout 600

# The daemon as shipped: static MIPS, size flags, one link-time partition,
# stripped.
router: bootstrap
	@./scripts/mips-size.sh --router

# The router build's stripped size and the bytes each library adds to it;
# scripts/mips-size.sh --variants compares the candidate sets of flags.
size: bootstrap
	@./scripts/mips-size.sh

test: test-host test-mips

bench: build
	@set -e; for b in $(BUILD)/bin/bench-*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) $(MIPS_BUILD) build-size
