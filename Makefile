# quorvel: two commands set everything up on a fresh machine.
#   make demo   installs dependencies, builds the library and the two C demos
#               (nothing else), and runs the Application ABI demo
#   make test   installs dependencies, builds and runs every test, then every test
#               under AddressSanitizer + UndefinedBehaviorSanitizer, the binaries
#               that start threads under ThreadSanitizer, and the fuzz targets
#               under libFuzzer
# Further targets: make build, make test-normal, make test-asan, make tsan,
# make test-fuzz, make test-long, make bench, make install, make clean.
#
# Every build compiles through ccache when it is there (scripts/setup.sh installs
# it); its cache lives outside the tree, so a fresh clone on the same machine
# reuses the objects of earlier builds.

JOBS ?= $(shell nproc)
QV_FUZZ_SECONDS ?= 5
export QV_FUZZ_SECONDS
# GoogleTest prints only the failures and the summary, so a failing test's message is
# near the end of the output (CI keeps the head and the tail of what a run printed).
GTEST_BRIEF ?= 1
export GTEST_BRIEF

CMAKE_FLAGS ?= -G Ninja
PREFIX ?= /usr/local

# One configuration per build directory; each target configures its directory the
# same way, so switching targets never recompiles what is already built.
CONFIGURE_NORMAL = cmake -S . -B build $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQV_BUILD_FUZZ=OFF -DCMAKE_INSTALL_PREFIX=$(PREFIX)
# The sanitizer builds compile without optimisation: instrumenting optimised code
# (above all UndefinedBehaviorSanitizer's checks) costs more compile time than the
# tests win back at run time.
CONFIGURE_ASAN = cmake -S . -B build-asan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug \
  -DQV_SANITIZE=address,undefined
# Under ThreadSanitizer the library is compiled at -O1 (the tests stay at -O0): its
# tests are the longest stage of `make test`, and an unoptimised library spends much
# of their time in the instrumentation of calls and locals (rebase_test 60 s -> 46 s
# on two cores, for about a quarter more compile time of the library's files).
CONFIGURE_TSAN = cmake -S . -B build-tsan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug \
  -DQV_SANITIZE=thread -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCMAKE_C_FLAGS_DEBUG="-g -O1"

.PHONY: all setup build demo test test-normal test-asan test-fuzz test-long tsan bench install clean

all: build

setup:
	@./scripts/setup.sh

build: setup
	$(CONFIGURE_NORMAL) -DQV_BUILD_BENCH=OFF
	cmake --build build -j $(JOBS)

demo: setup
	$(CONFIGURE_NORMAL) -DQV_BUILD_BENCH=OFF
	cmake --build build -j $(JOBS) --target quorvel_demo quorvel_runtime_demo
	./build/examples/quorvel_demo

test-normal: build
	cd build && ctest -j $(JOBS) --output-on-failure

test-asan: setup
	$(CONFIGURE_ASAN)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -j $(JOBS) --output-on-failure

# The fuzz targets under clang 16's libFuzzer, each for QV_FUZZ_SECONDS seconds.
test-fuzz: setup
	CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ_ENGINE=libfuzzer
	cmake --build build-fuzz -j $(JOBS) --target qv_fuzz_targets
	cd build-fuzz && ctest -j $(JOBS) --output-on-failure

test: test-normal test-asan tsan test-fuzz

# The long versions of the stress tests (many more rounds of processes killed
# mid-collection, mid-rotation and mid-publication); `make test` runs short ones.
test-long: build
	cd build && QV_LONG_TESTS=1 ctest -j $(JOBS) --output-on-failure

# ThreadSanitizer run of every test binary that starts threads.
tsan: setup
	$(CONFIGURE_TSAN)
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest -j $(JOBS) --output-on-failure

# Installs the library, its headers, pkg-config file and CMake package under
# PREFIX (default /usr/local; staged under DESTDIR when set). Builds only the
# library, with the same configuration as `make build`.
install: setup
	$(CONFIGURE_NORMAL) -DQV_BUILD_BENCH=OFF
	cmake --build build -j $(JOBS) --target quorvel
	DESTDIR="$(DESTDIR)" cmake --install build

bench: setup
	$(CONFIGURE_NORMAL) -DQV_BUILD_BENCH=ON
	cmake --build build -j $(JOBS)
	./scripts/run_benchmarks.sh build

clean:
	rm -rf build build-asan build-tsan build-fuzz
