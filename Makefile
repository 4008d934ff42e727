# The two commands of the README:
#   make test   install what is needed, build every configuration, run every test
#   make sim    install what is needed, build, run the whole system on this machine
JOBS ?= $(shell nproc)
BUILD ?= build

.PHONY: all deps test sim release sanitize arm test-release test-sanitize test-arm clean format \
        fuzz fuzz-build test-fuzz tsan test-tsan

all: release

deps:
	@scripts/install-deps

$(BUILD)/%/CMakeCache.txt:
	@true

release: deps
	cmake -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD)/release -j$(JOBS)

sanitize: deps
	cmake -S . -B $(BUILD)/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRONE_SANITIZE=ON \
	      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g"
	cmake --build $(BUILD)/sanitize -j$(JOBS)

arm: deps
	cmake -S . -B $(BUILD)/arm -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	      -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/arm-linux-gnueabihf.cmake
	cmake --build $(BUILD)/arm -j$(JOBS)

test-release: release
	ctest --test-dir $(BUILD)/release -j$(JOBS) --output-on-failure

test-sanitize: sanitize
	ctest --test-dir $(BUILD)/sanitize -j$(JOBS) --output-on-failure

test-arm: arm
	ctest --test-dir $(BUILD)/arm -j$(JOBS) --output-on-failure

# Fuzz targets (clang, libFuzzer with the address and undefined-behaviour
# checks), built in their own tree. `make fuzz SECONDS=N` runs each target
# for N seconds of new inputs on top of its corpus; `make test` runs the
# short form (FUZZ_SHORT seconds each) so a regression fails the run.
SECONDS ?= 60
FUZZ_SHORT ?= 20

fuzz-build: deps
	cmake -S . -B $(BUILD)/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRONE_FUZZ=ON -DDRONE_WERROR=OFF \
	      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g"
	cmake --build $(BUILD)/fuzz -j$(JOBS) --target fuzz_targets

fuzz: fuzz-build
	scripts/fuzz $(BUILD)/fuzz $(SECONDS) $(JOBS)

test-fuzz: fuzz-build
	scripts/fuzz $(BUILD)/fuzz $(FUZZ_SHORT) $(JOBS)

# ThreadSanitizer tree: every program and library built with
# -fsanitize=thread; `make test-tsan` runs the tests whose programs start
# threads (TSAN_TESTS). Suppressions, third-party code only: scripts/tsan.supp.
TSAN_TESTS ?= $(shell cat scripts/tsan-tests)

tsan: deps
	cmake -S . -B $(BUILD)/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRONE_TSAN=ON \
	      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g"
	cmake --build $(BUILD)/tsan -j$(JOBS)

test-tsan: tsan
	TSAN_OPTIONS="suppressions=$(CURDIR)/scripts/tsan.supp second_deadlock_stack=1 history_size=4" \
	    ctest --test-dir $(BUILD)/tsan -j$(JOBS) --output-on-failure -R '$(TSAN_TESTS)'

test: deps
	$(MAKE) --no-print-directory test-release
	$(MAKE) --no-print-directory test-sanitize
	$(MAKE) --no-print-directory test-arm
	$(MAKE) --no-print-directory test-fuzz

sim: release
	scripts/sim $(SIM_ARGS)

clean:
	rm -rf $(BUILD)

format:
	scripts/format
