# Thin wrapper around CMake: `make run` builds and starts the program in
# the sample folder, `make test` builds everything with sanitizers and runs
# every test.
BUILD      ?= build
TESTBUILD  ?= build-test
BENCHBUILD ?= build-bench
FUZZBUILD  ?= build-fuzz
FUZZ_TIME  ?= 60
JOBS       ?= $(shell nproc)
CMAKE_GEN  := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all deps build run test bench fuzz clean

all: build

# Installs the Debian packages that are missing (apt-get; root or sudo).
deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DSEEKOPT_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS)

# Starts in the sample folder made by the build: sample.zip is ready to optimise.
run: build
	cd $(BUILD)/sample && $(abspath $(BUILD))/src/shell/seekopt

test: deps
	cmake -S . -B $(TESTBUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DSEEKOPT_SANITIZE=ON -DSEEKOPT_WERROR=ON
	cmake --build $(TESTBUILD) -j $(JOBS)
	cd $(TESTBUILD) && ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B $(BENCHBUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DSEEKOPT_TESTS=OFF -DSEEKOPT_BENCH=ON
	cmake --build $(BENCHBUILD) -j $(JOBS)

# Builds the fuzz targets with clang and runs each for FUZZ_TIME seconds;
# fails on any finding (kept in $(FUZZBUILD)/fuzz-findings).
fuzz: deps
	@scripts/install-deps fuzz
	cmake -S . -B $(FUZZBUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DSEEKOPT_TESTS=OFF -DSEEKOPT_FUZZ=ON
	cmake --build $(FUZZBUILD) -j $(JOBS) --target fuzz_targets
	tests/fuzz/run-fuzz $(FUZZBUILD) $(FUZZ_TIME)

clean:
	rm -rf $(BUILD) $(TESTBUILD) $(BENCHBUILD) $(FUZZBUILD)
