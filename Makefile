# The two commands of the README:
#   make run   - set up, build fwsim (and the firmware files it loads), run it on the
#                built-in default board
#   make test  - set up, build everything (host and PE32+), run the whole suite
#                normally and under AddressSanitizer + UndefinedBehaviorSanitizer,
#                and a short fixed run of each libFuzzer target
#   make fuzz  - the long fuzz run: each target for FUZZ_SECONDS (default 600), nice'd

BUILD ?= build
BUILD_SAN ?= build-sanitize
BUILD_FUZZ ?= build-fuzz
FUZZ_SECONDS ?= 600
JOBS ?= $(shell nproc)

.PHONY: run test fuzz setup build build-fwsim build-sanitize build-fuzz clean

setup:
	./scripts/bootstrap

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFW_WERROR=ON

$(BUILD_SAN)/build.ninja:
	cmake -S . -B $(BUILD_SAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFW_SANITIZE=ON -DFW_EFI_IMAGES=OFF -DFW_WERROR=ON

# The fuzzers' tree (clang, sanitizers and libFuzzer) builds only the fuzzers and what they link.
$(BUILD_FUZZ)/build.ninja:
	cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DFW_FUZZ=ON -DFW_EFI_IMAGES=OFF -DFW_WERROR=ON

build: setup $(BUILD)/build.ninja
	ninja -C $(BUILD) -j $(JOBS)

# fwsim alone: its target pulls in the firmware files the built-in boards load; the
# tests, benchmarks and PE32+ images are left to `make test`.
build-fwsim: setup $(BUILD)/build.ninja
	ninja -C $(BUILD) -j $(JOBS) fwsim

build-sanitize: setup $(BUILD_SAN)/build.ninja
	ninja -C $(BUILD_SAN) -j $(JOBS)

build-fuzz: setup $(BUILD_FUZZ)/build.ninja
	ninja -C $(BUILD_FUZZ) -j $(JOBS) fuzzers

run: build-fwsim
	$(BUILD)/tools/fwsim

test: build build-sanitize build-fuzz
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(BUILD_SAN) --output-on-failure -j $(JOBS) -LE qemu
	UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(BUILD_FUZZ) --output-on-failure -j $(JOBS) -L fuzz

# Each soak run grows its corpus in $(BUILD_FUZZ)/tests/fuzz/ and starts from what the last one kept.
fuzz: build-fuzz
	cmake -S . -B $(BUILD_FUZZ) -DFW_FUZZ_SECONDS=$(FUZZ_SECONDS) > /dev/null
	UBSAN_OPTIONS=print_stacktrace=1 nice ctest --test-dir $(BUILD_FUZZ) --output-on-failure -j $(JOBS) -L soak

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_FUZZ)
