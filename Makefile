# Callsite 64: `make run` builds and starts the program, `make test` builds and runs every test.
# Each first installs the Debian packages that are missing.

.PHONY: all deps build run test test-asan test-tsan build-werror format-check lint fuzz-build fuzz fuzz-smoke bench clean

FUZZ_SECONDS ?= 60
FUZZ_TARGETS := symbol_file symbol_formats elf_symbols map_parts scan collation unpack block_file
# Options of one target: a few blocks' worth of bytes is enough to reach every path of the unpacker.
FUZZ_OPTIONS_unpack := -max_len=16384
# Blocks read from a file a window at a time: a few windows' worth, the first being 4 KiB.
FUZZ_OPTIONS_block_file := -max_len=32768
# The readers work in blocks of 61,440 and 65,536 bytes: inputs of a few blocks cross them.
FUZZ_OPTIONS_scan := -max_len=200000 -len_control=0
FUZZ_OPTIONS_symbol_file := -max_len=200000 -len_control=0
FUZZ_OPTIONS_symbol_formats := -max_len=200000 -len_control=0
# A map in parts of a few bytes to a few kilobytes: each cut falls among lines of every kind.
FUZZ_OPTIONS_map_parts := -max_len=16384

all: build

deps:
	@./scripts/install-deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default

run: build
	./build/bin/callsite64

# Every test, the format check, the static checks, a build of everything with warnings as errors, every test again
# under AddressSanitizer and UndefinedBehaviorSanitizer and the core's and the command line's under
# ThreadSanitizer, then a short run of each fuzz target.
test: build
	ctest --preset default
	$(MAKE) format-check
	$(MAKE) lint
	$(MAKE) build-werror
	$(MAKE) test-asan
	$(MAKE) test-tsan
	$(MAKE) fuzz-smoke

# Everything built (not run) with -Werror, as CI builds it.
build-werror: deps
	cmake --preset werror
	cmake --build --preset werror

# Every C++ file formatted as .clang-format says.
format-check: deps
	clang-format --dry-run --Werror $$(find src tests bench fuzz -name '*.cpp' -o -name '*.h')

# clang-tidy's checks of .clang-tidy over src/, and no include that a file does not use.
lint: build
	./scripts/lint.sh build

test-asan: deps
	cmake --preset asan
	cmake --build --preset asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --preset asan

# The core's and the command line's tests under ThreadSanitizer (not part of `make test`: slow).
test-tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --preset tsan

fuzz-build: deps
	cmake --preset fuzz
	cmake --build --preset fuzz

# Each fuzz target for FUZZ_SECONDS (make fuzz FUZZ_SECONDS=1800), from the committed seeds.
fuzz: fuzz-build
	@set -e; $(foreach t,$(FUZZ_TARGETS), \
		mkdir -p build-fuzz/corpus/$(t) build-fuzz/artifacts; \
		./build-fuzz/bin/fuzz_$(t) -max_total_time=$(FUZZ_SECONDS) -timeout=10 -print_final_stats=1 \
			$(FUZZ_OPTIONS_$(t)) -artifact_prefix=build-fuzz/artifacts/$(t)- \
			build-fuzz/corpus/$(t) fuzz/corpus/$(t);)

fuzz-smoke:
	$(MAKE) fuzz FUZZ_SECONDS=10

# Benchmarks: makes the workloads (fixed seed) once, and again when their generator changes, then
# measures every figure side by side; fails when a figure misses its target.
bench: build
	@[ build/bench/.done -nt bench/GenerateWorkloads.cpp ] || { ./build/bin/generate-workloads build/bench && touch build/bench/.done; }
	./build/bin/callsite64-bench build/bench bench/peers ./build/bin/callsite64-cli

clean:
	rm -rf build build-asan build-tsan build-werror build-fuzz
