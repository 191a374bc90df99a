# Callsite 64: `make run` builds and starts the program, `make test` builds and runs every test.
# Each first installs the Debian packages that are missing.

.PHONY: all deps build run test bench fuzz clean

all: build

deps:
	@./scripts/install-deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default

run: build
	./build/bin/callsite64

test: build
	ctest --preset default

# Benchmarks: makes the workloads once (fixed seed), then measures every figure side by side.
bench: build
	@[ -f build/bench/.done ] || { ./build/bin/generate-workloads build/bench && touch build/bench/.done; }
	./build/bin/callsite64-bench build/bench bench/peers ./build/bin/callsite64-cli

clean:
	rm -rf build build-asan build-fuzz
