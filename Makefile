# Thin front over CMake and CTest. `make run` starts the demo, `make test` runs every test.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
# Warnings are errors in every build made for working on qxhost; `make run` builds without.
WERROR ?= ON
DEMO ?= examples/dashboard

.PHONY: all deps deps-test build build-service build-pgo test-lua-source run test test-sanitize test-tsan stress package bench-http bench-large bench-websocket bench-tls bench-discovery clean

all: build

# What building and running need; the tests' clients, tools and frameworks on top.
deps:
	scripts/install-deps build

deps-test:
	scripts/install-deps build test

# The service and every test.
build: deps-test
	cmake -S . -B $(BUILD) -DQXHOST_TESTS=ON -DQXHOST_WERROR=$(WERROR) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# The service and qxdevice, without the tests and what they need.
build-service: deps
	cmake -S . -B $(BUILD) -DQXHOST_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target qxhost qxdevice

# The service built twice in $(PGO_BUILD): once counting where its code goes
# while bench/http/pgo-train drives the request path, then laid out and
# inlined by those counts, the whole program at once (link-time
# optimisation). The build to deploy and to measure; code the training never
# reached is optimised as usual. Lua is built with it from Debian's source
# package (scripts/fetch-lua-source, kept in $(LUA_SOURCE)), so that the
# handler's Lua call is optimised by the same counts and across the seam to
# the service's code. LUA_SOURCE= (empty) links the system's Lua instead, and
# needs no network.
PGO_BUILD ?= build-pgo
LUA_SOURCE ?= .lua-source
PGO_LTO ?= ON
PGO_GENERATE = -fprofile-generate -fprofile-update=atomic
PGO_USE = -fprofile-use -fprofile-partial-training -Wno-missing-profile
# -O3: with the counts, its larger code goes only where the training ran.
PGO_OPTIMIZE = -O3 -g -DNDEBUG
PGO_CONFIGURE = -DQXHOST_TESTS=OFF -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=$(PGO_LTO) \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(PGO_OPTIMIZE)" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(PGO_OPTIMIZE)" \
  -DQXHOST_LUA_SOURCE=$(if $(LUA_SOURCE),$(abspath $(LUA_SOURCE)))
build-pgo: deps-test
	$(if $(LUA_SOURCE),scripts/fetch-lua-source $(LUA_SOURCE))
	rm -rf $(PGO_BUILD)
	cmake -S . -B $(PGO_BUILD) $(PGO_CONFIGURE) -DCMAKE_C_FLAGS="$(PGO_GENERATE)" -DCMAKE_CXX_FLAGS="$(PGO_GENERATE)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(PGO_GENERATE)" $(CMAKE_FLAGS)
	cmake --build $(PGO_BUILD) -j $(JOBS) --target qxhost
	bench/http/pgo-train $(PGO_BUILD)/host/qxhost
	cmake -S . -B $(PGO_BUILD) -DCMAKE_C_FLAGS="$(PGO_USE)" -DCMAKE_CXX_FLAGS="$(PGO_USE)" -DCMAKE_EXE_LINKER_FLAGS="$(PGO_USE)"
	cmake --build $(PGO_BUILD) -j $(JOBS) --target qxhost
	bench/http/pgo-train $(PGO_BUILD)/host/qxhost

# The whole suite with Lua built from Debian's source, as `make build-pgo`
# builds it: scripts must find there the Lua they find in the system's
# library. The package is made from the system's Lua, whose dependency its
# test checks.
test-lua-source: deps-test
	scripts/fetch-lua-source $(LUA_SOURCE)
	$(MAKE) test BUILD=build-lua-source CMAKE_FLAGS="-DQXHOST_LUA_SOURCE=$(abspath $(LUA_SOURCE))" CTEST_FLAGS="-E ^package_deb$$"

run: build-service
	cd $(DEMO) && exec $(CURDIR)/$(BUILD)/host/qxhost

# A build without registered tests is an error here, never a silent pass.
test: build
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS) $(CTEST_FLAGS)

# The whole suite again, under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DQXHOST_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"

# The full forms of the stress tests (hours, not minutes); CI runs the short ones.
stress: build
	cd $(BUILD) && QX_STRESS_FULL=1 ctest --output-on-failure -L stress

# The Debian package, in $(BUILD); it needs the build set only.
package: build-service
	cd $(BUILD) && cpack -G DEB

# The concurrency tests (label concurrency) under ThreadSanitizer.
# A build under ThreadSanitizer runs several times slower, and these tests
# time stops, reloads and signals: at one test per core, some missed their
# deadlines now and then in CI, so they get half the cores.
TSAN_TEST_JOBS ?= $(shell echo $$(( ($(JOBS) + 1) / 2 )))
test-tsan:
	$(MAKE) build BUILD=build-tsan CMAKE_FLAGS="-DQXHOST_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo"
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure --no-tests=error -j $(TSAN_TEST_JOBS) -L concurrency

# One-request-per-connection throughput, latency, idle cost (see bench/http/run).
bench-http: build
	bench/http/run

# 64 KiB and 1 MiB responses, one per connection, beside limit-ka and nginx + Lua (see bench/http/large).
bench-large: build
	bench/http/large

# HTTPS keep-alive, full and resumed handshakes, idle RSS beside nginx over TLS, wss beside ws (see bench/http/tls).
bench-tls: build
	bench/http/tls

# WebSocket echo round trips against limit-ws and Node's ws server, idle cost (see bench/websocket/run).
bench-websocket: build
	bench/websocket/run

# The shared dictionary from Lua: one operation's cost, 4 server threads on one key (see bench/shared/run).
.PHONY: bench-shared
bench-shared: build
	bench/shared/run

# Reply ingestion and device list export, in a namespace of its own on loopback.
bench-discovery: build
	unshare -n -- sh -c 'ip link set lo up && exec env QX_IN_NETNS=1 "$$0"' $(BUILD)/bench/discovery/bench_discovery

clean:
	rm -rf build build-asan build-tsan build-fuzz build-pgo
