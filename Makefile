# The two commands of the README:
#   make run   - set up, build fwsim (and the firmware files it loads), run it on the
#                built-in default board
#   make test  - set up, build everything (host and PE32+), run the whole suite
#                normally and under AddressSanitizer + UndefinedBehaviorSanitizer

BUILD ?= build
BUILD_SAN ?= build-sanitize
JOBS ?= $(shell nproc)

.PHONY: run test setup build build-fwsim build-sanitize clean

setup:
	./scripts/bootstrap

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFW_WERROR=ON

$(BUILD_SAN)/build.ninja:
	cmake -S . -B $(BUILD_SAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFW_SANITIZE=ON -DFW_EFI_IMAGES=OFF -DFW_WERROR=ON

build: setup $(BUILD)/build.ninja
	ninja -C $(BUILD) -j $(JOBS)

# fwsim alone: its target pulls in the firmware files the built-in boards load; the
# tests, benchmarks and PE32+ images are left to `make test`.
build-fwsim: setup $(BUILD)/build.ninja
	ninja -C $(BUILD) -j $(JOBS) fwsim

build-sanitize: setup $(BUILD_SAN)/build.ninja
	ninja -C $(BUILD_SAN) -j $(JOBS)

run: build-fwsim
	$(BUILD)/tools/fwsim

test: build build-sanitize
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(BUILD_SAN) --output-on-failure -j $(JOBS) -LE qemu

clean:
	rm -rf $(BUILD) $(BUILD_SAN)
