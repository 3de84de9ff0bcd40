# quorvel: two commands set everything up on a fresh machine.
#   make demo   installs dependencies, builds, and runs the C demo
#   make test   installs dependencies, builds, and runs every test, then again
#               under AddressSanitizer + UndefinedBehaviorSanitizer and under
#               ThreadSanitizer, then the fuzz targets under libFuzzer
# Further targets: make build, make tsan, make bench, make clean.

JOBS ?= $(shell nproc)
QV_FUZZ_SECONDS ?= 5
export QV_FUZZ_SECONDS

CMAKE_FLAGS ?= -G Ninja
SETUP_STAMP := .deps/.setup-done

.PHONY: all setup build demo test test-normal test-asan test-fuzz tsan bench clean

all: build

setup:
	@./scripts/setup.sh

build: setup
	cmake -S . -B build $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

demo: build
	./build/examples/quorvel_demo

test-normal: setup
	cmake -S . -B build $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)
	cd build && ctest -j $(JOBS) --output-on-failure

test-asan: setup
	cmake -S . -B build-asan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=address,undefined -DQV_BUILD_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -j $(JOBS) --output-on-failure

# The fuzz targets under clang 16's libFuzzer, each for QV_FUZZ_SECONDS seconds.
test-fuzz: setup
	CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ_ENGINE=libfuzzer
	cmake --build build-fuzz -j $(JOBS) --target qv_fuzz_targets
	cd build-fuzz && ctest -j $(JOBS) --output-on-failure

test: test-normal test-asan tsan test-fuzz

# ThreadSanitizer run of the whole suite (the threaded code must pass it too).
# The fuzz targets only run briefly here: the other builds fuzz them longer.
tsan: setup
	cmake -S . -B build-tsan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=thread -DQV_BUILD_BENCH=OFF
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && QV_FUZZ_SECONDS=1 TSAN_OPTIONS=halt_on_error=1 ctest -j $(JOBS) --output-on-failure

bench: build
	./scripts/run_benchmarks.sh build

clean:
	rm -rf build build-asan build-tsan build-fuzz
