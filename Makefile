# Entry points. Both `run` and `test` install missing Debian packages first (scripts/run,
# scripts/test).
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test check-sanitizers fuzz fuzz-smoke bench install clean \
	tidy format format-check

all: build

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The two entry points are plain scripts, so that they work where make is not installed yet.
run:
	BUILD_DIR=$(BUILD_DIR) bash scripts/run

test:
	BUILD_DIR=$(BUILD_DIR) bash scripts/test

check-sanitizers: deps
	cmake -S . -B build-asan -G Ninja -DVELTRANE_SANITIZE=ON -DVELTRANE_BUILD_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS) --timeout 900

fuzz:
	bash scripts/install-deps.sh fuzz
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVELTRANE_FUZZ=ON \
	  -DVELTRANE_BUILD_TESTS=OFF -DVELTRANE_BUILD_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS) --target fuzzers

# Every fuzz target for a short fixed number of executions over its seed corpus.
FUZZ_SMOKE_RUNS ?= 20000
fuzz-smoke: fuzz
	bash scripts/fuzz-smoke.sh build-fuzz $(FUZZ_SMOKE_RUNS)

bench: build
	cmake --build $(BUILD_DIR) --target benches -j $(JOBS)
	bash scripts/run-benchmarks.sh $(BUILD_DIR)

# clang-tidy with the checks of .clang-tidy over our sources (needs the built tree's
# compile_commands.json and generated headers). Prints the findings; never edits a file.
tidy: build
	bash scripts/tidy.sh $(BUILD_DIR) $(JOBS)

# The C and C++ files under version control, laid out by .clang-format.
FORMAT_FILES = git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hh' '*.hpp'

format-check: deps
	$(FORMAT_FILES) | xargs -0 -r clang-format --dry-run -Werror

format: deps
	$(FORMAT_FILES) | xargs -0 -r clang-format -i

install: build
	cmake --install $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) build-asan build-fuzz
