# The two set-up commands: `make run` and `make test`.
BUILD_DIR ?= build
BASE_BUILD_DIR := $(BUILD_DIR)
SANITIZE ?= 0
# Parallel jobs for the build and for ctest.
JOBS ?= $(shell nproc)
WERROR ?= 0
CMAKE_BUILD_TYPE ?= RelWithDebInfo

ifeq ($(SANITIZE),1)
  BUILD_DIR := $(BUILD_DIR)-san
  # Unoptimised with line tables: a quarter of the compile time of -O2 -g,
  # and the sanitizers still report file and line.
  CMAKE_BUILD_TYPE := Debug
  EXTRA_CMAKE_FLAGS := -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DQUILLFEN_SHARED_LIBS=ON
endif

CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=$(CMAKE_BUILD_TYPE) $(EXTRA_CMAKE_FLAGS) \
  -DQUILLFEN_SANITIZE=$(if $(filter 1,$(SANITIZE)),ON,OFF) \
  -DQUILLFEN_WERROR=$(if $(filter 1,$(WERROR)),ON,OFF)

# Let ccache share results between checkouts in different folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# Without these ccache refuses every unit built with a precompiled header.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: deps configure build run test unit-test vm-test fuzz-build fuzz-smoke fuzz bench clean

# The fuzz targets build apart, with clang and libFuzzer.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j$(JOBS)

run: build
	$(BUILD_DIR)/src/agent/quillfen-agent

unit-test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j$(JOBS)

vm-test: build
	@if [ ! -x tests/vm/run ]; then echo "vm: tests/vm/run is missing: the VM tests did not run"; \
	elif ! command -v qemu-system-x86_64 >/dev/null; then \
	  echo "vm: qemu-system-x86_64 not found (scripts/install-deps installs it): the VM tests did not run"; \
	else QUILLFEN_VM_MODE=test tests/vm/run $(BUILD_DIR); fi

fuzz-build: deps
	@CXX=clang++-16 cmake -S tests/fuzz -B $(FUZZ_DIR) -G Ninja >/dev/null
	@cmake --build $(FUZZ_DIR) -j$(JOBS)

# A fixed number of runs per target; a crash fails.
fuzz-smoke: fuzz-build
	tests/fuzz/run $(FUZZ_DIR) smoke

# FUZZ_SECONDS per target; new inputs stay in $(FUZZ_DIR)/corpus.
fuzz: fuzz-build
	tests/fuzz/run $(FUZZ_DIR) long $(FUZZ_SECONDS)

test: unit-test vm-test fuzz-smoke

# The native benchmarks, then the shipped agent measured in the VM
# (QUILLFEN_VM_AGENT picks another build's agent).
bench: build
	$(BUILD_DIR)/bench/quillfen-bench
	@if [ ! -x tests/vm/run ]; then echo "vm: tests/vm/run is missing: the VM benchmark did not run"; \
	elif ! command -v qemu-system-x86_64 >/dev/null; then \
	  echo "vm: qemu-system-x86_64 not found (scripts/install-deps installs it): the VM benchmark did not run"; \
	else QUILLFEN_VM_MODE=bench tests/vm/run $(BUILD_DIR); fi

# Every folder the targets above create.
clean:
	rm -rf $(BASE_BUILD_DIR) $(BASE_BUILD_DIR)-san $(FUZZ_DIR)
