# The two commands of the README:
#   make test   install what is needed, build every configuration, run every test
#   make sim    install what is needed, build, run the whole system on this machine
JOBS ?= $(shell nproc)
BUILD ?= build

.PHONY: all deps test sim release sanitize arm test-release test-sanitize test-arm clean format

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

test: deps
	$(MAKE) --no-print-directory test-release
	$(MAKE) --no-print-directory test-sanitize
	$(MAKE) --no-print-directory test-arm

sim: release
	scripts/sim $(SIM_ARGS)

clean:
	rm -rf $(BUILD)

format:
	scripts/format
