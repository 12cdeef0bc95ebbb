# Two entry points:
#   make test  - install what is missing, build everything, run every test (C++ and both Pythons)
#   make demo  - install what is missing, build everything, run the main job on the built-in defaults
BUILD ?= build
# Parallel jobs of the build and the tests (every core by default): make test JOBS=4
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local
# The build's own make runs below this one: no "Entering/Leaving directory" lines.
MAKEFLAGS += --no-print-directory

.PHONY: all bootstrap configure build test demo bench install deb clean fuzz test-asan test-tsan

all: build

bootstrap:
	@bash tools/bootstrap.sh

configure: bootstrap
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	@cmake --build $(BUILD) --target demo

# make install [PREFIX=/usr/local] - fwtool, the engine's modules, our native libraries,
# the man page and the bash completion; the installed tree needs neither source nor build
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

# make deb - the same as a Debian package, $(BUILD)/fwtool_<version>_<arch>.deb
deb: build
	@bash tools/make-deb.sh $(BUILD)

# make fuzz SECONDS=N - build the libFuzzer harnesses (build-fuzz/) and run each for N seconds
SECONDS ?= 60
fuzz:
	@JOBS=$(JOBS) bash fuzz/setup.sh
	@bash fuzz/run.sh $(SECONDS)

# make test-asan - every test (C++ and both Pythons) on a build with ASan and UBSan, in build-asan/
# make test-tsan - sixteen devices at once through the modules on a build with TSan, in build-tsan/
# Left out there: the resident-memory bounds of the growth tests, which hold for the
# plain build only (ASan keeps freed memory in quarantine; leak detection does their work).
test-asan: bootstrap
	@cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFW_SANITIZE=address >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ctest --output-on-failure -j $(JOBS) -E '^growth_py'

test-tsan: bootstrap
	@cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFW_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && ctest --output-on-failure -L tsan

# make bench [BENCH_ARGS="--json FILE"]: the speed cases in one table (benchmarks/bench.py)
bench: build
	@FW_BUILD_DIR=$(abspath $(BUILD)) PYTHONPATH=$(abspath $(BUILD))/modules python3 benchmarks/bench.py $(BENCH_ARGS)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
