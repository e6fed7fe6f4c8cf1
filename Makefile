# Thin front over CMake and CTest. `make run` starts the demo, `make test` runs every test.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
DEMO ?= examples/hello

.PHONY: all deps build run test test-sanitize bench-http clean

all: build

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	cd $(DEMO) && exec $(CURDIR)/$(BUILD)/qxhost

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_FLAGS)

# The whole suite again, under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DQXHOST_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"

# One-request-per-connection throughput, latency, idle cost (see bench/http/run).
bench-http: build
	bench/http/run

clean:
	rm -rf build build-asan build-tsan build-fuzz
