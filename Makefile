# Set-up and test entry points. Each target installs what is missing (as root), configures and builds.
JOBS         ?= $(shell nproc)
BUILD_DIR    ?= build
SAN_DIR      ?= build-sanitize
FUZZ_DIR     ?= build-fuzz
FUZZ_SECONDS ?= 60

PORT         ?= 7251

CMAKE_FLAGS  ?=
SAN_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
           UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: all deps build run test test-sanitize kit bench fuzz clean

all: build

deps:
	@scripts/install-deps build

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The agent in the foreground from $(BUILD_DIR)/run, with a default configuration and a key in slot 0.
run: build
	@scripts/run-agent $(BUILD_DIR) $(PORT)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-sanitize: deps
	cmake -S . -B $(SAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DJOM_SANITIZE=ON -DJOM_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(SAN_DIR) -j $(JOBS)
	$(SAN_ENV) ctest --test-dir $(SAN_DIR) --output-on-failure -j $(JOBS)

# The installation kit in $(BUILD_DIR)/kit: "_data.0", "version" and the installer.
kit: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target kit

bench: build
	@set -e; while read -r b; do echo "== $$b"; "$$b"; done < $(BUILD_DIR)/benches.txt

# libFuzzer targets: clang, every library instrumented and built with the sanitizers; each target
# runs for FUZZ_SECONDS from its seeds (fuzz/seeds/<name>), keeping what it finds in FUZZ_DIR.
FUZZ_FLAGS := -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DJOM_FUZZ=ON -DJOM_SANITIZE=ON \
              -DJOM_TESTS=OFF -DJOM_BENCH=OFF -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link \
              -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link

fuzz:
	@scripts/install-deps build fuzz
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(FUZZ_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers
	@set -e; while read -r name prog; do \
	  echo "== $$name ($(FUZZ_SECONDS) s)"; mkdir -p $(FUZZ_DIR)/corpus/$$name; \
	  $(SAN_ENV) "$$prog" -max_total_time=$(FUZZ_SECONDS) -close_fd_mask=1 -max_len=16384 \
	    -artifact_prefix=$(FUZZ_DIR)/ $(FUZZ_DIR)/corpus/$$name fuzz/seeds/$$name; \
	done < $(FUZZ_DIR)/fuzzers.txt

clean:
	rm -rf $(BUILD_DIR) $(SAN_DIR) $(FUZZ_DIR)
