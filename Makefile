# Velotra Quillmar: `make run` and `make test` install what is missing, build and run.
JOBS  ?= $(shell nproc)
CMAKE ?= cmake
GEN   := -G Ninja

.PHONY: all deps build run test bench clean

all: build

deps:
	@bash scripts/install-deps.sh

# The program as users run it: build/bin/quillmar
build: deps
	@$(CMAKE) -S . -B build $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVQ_TESTS=OFF >/dev/null
	@$(CMAKE) --build build -j $(JOBS) --target quillmar

run: build
	./build/bin/quillmar $(ARGS)

# Every test, built with AddressSanitizer and UndefinedBehaviorSanitizer.
test: deps
	@$(CMAKE) -S . -B build/test $(GEN) -DCMAKE_BUILD_TYPE=Debug -DVQ_SANITIZE=ON -DVQ_BENCH=OFF >/dev/null
	@$(CMAKE) --build build/test -j $(JOBS)
	cd build/test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

bench: deps
	@$(CMAKE) -S . -B build $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVQ_TESTS=OFF >/dev/null
	@$(CMAKE) --build build -j $(JOBS)
	@for b in build/bin/bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done

clean:
	rm -rf build
