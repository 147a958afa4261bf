# Velotra Quillmar: `make run` and `make test` install what is missing, build and run.
JOBS  ?= $(shell nproc)
# ctest runs as many tests at once as there are processors (more made load-sensitive tests fail),
# and at least four: on a small machine most tests wait on their peers (veth, sipp, timers), and
# four at once keep two cores busy.
CTEST_JOBS ?= $(shell [ $(JOBS) -lt 4 ] && echo 4 || echo $(JOBS))
CMAKE ?= cmake
GEN   := -G Ninja
SHELL := /bin/bash

.PHONY: all deps build run test tsan bench fuzz examples lab clean

all: build

deps:
	@bash scripts/install-deps.sh

# The programs as users run them: build/bin/quillmar (the agent), build/bin/vqm (the controller)
# and build/bin/vqm-launcher (prepares the adapter VQM and packet capture, then starts vqm)
build: deps
	@$(CMAKE) -S . -B build $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVQ_TESTS=OFF >/dev/null
	@$(CMAKE) --build build -j $(JOBS) --target quillmar vqm vqm-launcher

run: build
	./build/bin/quillmar $(ARGS)

# Every test, built with AddressSanitizer and UndefinedBehaviorSanitizer; then the agent-side
# tests once more under ThreadSanitizer (make tsan). The summary counts both runs.
test: deps
	@$(CMAKE) -S . -B build/test $(GEN) -DCMAKE_BUILD_TYPE=Debug -DVQ_SANITIZE=ON -DVQ_BENCH=OFF >/dev/null
	@$(CMAKE) --build build/test -j $(JOBS)
	set -o pipefail; cd build/test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(CTEST_JOBS) --timeout 600 | tee ctest.log || \
	  { bash $(CURDIR)/scripts/ctest-failures.sh ctest.log; exit 1; }
	@$(MAKE) --no-print-directory fuzz
	@$(MAKE) --no-print-directory tsan
	@awk '/tests passed, [0-9]+ tests failed out of/ { f += $$4; t += $$NF; seen = 1 } \
	  END { if (seen) print "tests: " t - f " passed, " f " failed" }' build/test/ctest.log build/tsan/ctest.log

# The agent-side test programs (stacks, sessions, timers, transport stacks) under ThreadSanitizer,
# in a build folder of their own; the cases are chosen in cmake/TsanTests.cmake. Any report fails.
TSAN_TARGETS := test_core test_framework test_net test_emulation test_link test_agent test_media test_mediatools
tsan: deps
	@$(CMAKE) -S . -B build/tsan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DVQ_TSAN=ON -DVQ_BENCH=OFF >/dev/null
	@$(CMAKE) --build build/tsan -j $(JOBS) --target $(TSAN_TARGETS)
	set -o pipefail; cd build/tsan && ctest -L tsan --output-on-failure -j $(CTEST_JOBS) --timeout 600 | tee ctest.log || \
	  { bash $(CURDIR)/scripts/ctest-failures.sh ctest.log; exit 1; }

# Every shipped example run once as a new user runs it: each on a fresh home folder of its own
# with README's virtual-media step, on the adapter VQM in network namespaces, without peers, and
# each ending as its row in tests/monitor/examples_test.cpp says, first under `vqm -silent`, then
# in the window under `vqm -run` on a private X server; then SimpleCaller's windowed run twenty
# times beside a CPU load, none ending in a crash. Some minutes and needs root, so `make test`
# skips it.
EXAMPLE_CASES := examples.everyExampleEndsAsItsRowSaysOnAFreshHome:examples.everyExampleEndsUnderTheWindowedRunAsItsRowSaysOnAFreshHome:examples.simpleCallerEndsTheWindowedRunWithoutACrashTwentyTimesUnderLoad
examples: deps
	@$(CMAKE) -S . -B build/test $(GEN) -DCMAKE_BUILD_TYPE=Debug -DVQ_SANITIZE=ON -DVQ_BENCH=OFF >/dev/null
	@$(CMAKE) --build build/test -j $(JOBS) --target test_monitor
	cd build/test && VQ_ALL_EXAMPLES=1 QT_XCB_GL_INTEGRATION=none ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/monitor/x11-lsan.supp UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(CURDIR)/tests/monitor/run-xvfb.sh bin/test_monitor --gtest_filter=$(EXAMPLE_CASES)

# The lab rows of 10 agents (tests/monitor/windowedRun_test.cpp) besides those of 5: "vqm -silent"
# and "vqm -na -run" on a private X server, each agent a quillmar of its own, once whole and once
# with one agent killed. Some minutes and needs root, so `make test` runs the 5-agent rows only.
lab: deps
	@$(CMAKE) -S . -B build/test $(GEN) -DCMAKE_BUILD_TYPE=Debug -DVQ_SANITIZE=ON -DVQ_BENCH=OFF >/dev/null
	@$(CMAKE) --build build/test -j $(JOBS) --target test_monitor vqm quillmar
	cd build/test && VQ_MANY_AGENTS=1 VQ_WINDOWED_RUN=1 QT_XCB_GL_INTEGRATION=none \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/monitor/x11-lsan.supp \
	  $(CURDIR)/tests/monitor/run-xvfb.sh bin/test_monitor --gtest_filter=windowedRun.rowsOfManyAgents*

bench: deps
	@$(CMAKE) -S . -B build $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVQ_TESTS=OFF >/dev/null
	@$(CMAKE) --build build -j $(JOBS)
	@for b in build/bin/bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done

# Every fuzz target, built with clang and the sanitizers, runs for a bounded time on its seeds
# (JOBS of them at a time).
FUZZ_SECONDS ?= 10
fuzz: deps
	@CC=clang CXX=clang++ $(CMAKE) -S . -B build/fuzz $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVQ_SANITIZE=ON \
	  -DVQ_FUZZ=ON -DVQ_TESTS=OFF -DVQ_BENCH=OFF >/dev/null
	@$(CMAKE) --build build/fuzz -j $(JOBS) --target vq_fuzz_all
	@scripts/fuzz-all.sh $(FUZZ_SECONDS) $(JOBS)

clean:
	rm -rf build
