# Front door. `make demo` builds the stub and boots it on the emulator; `make check` runs every
# test level. The real build lives in CMake under build/.
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
SMOKE_SECONDS ?= 5
DEMO_ARGS ?= --kernel
CMAKE_SETTINGS ?=

.PHONY: all deps stub host unit fuzz fuzz-smoke e2e check demo clean bench-sha256

all: stub host

deps:
	@tools/install-deps

$(BUILD)/aa64/build.ninja:
	cmake -S . -B $(BUILD)/aa64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aa64-pe.cmake $(CMAKE_SETTINGS)

$(BUILD)/host/build.ninja:
	cmake -S . -B $(BUILD)/host -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug $(CMAKE_SETTINGS)

stub: $(BUILD)/aa64/build.ninja
	ninja -C $(BUILD)/aa64 stub test-enroll-keys

host: $(BUILD)/host/build.ninja
	ninja -C $(BUILD)/host -j $(JOBS)

unit: host
	cd $(BUILD)/host && ctest --output-on-failure -j $(JOBS)

# Each fuzz target for FUZZ_SECONDS (make fuzz) or SMOKE_SECONDS (make check).
fuzz: host
	tests/fuzz/run $(BUILD)/host $(FUZZ_SECONDS)

fuzz-smoke: host
	tests/fuzz/run $(BUILD)/host $(SMOKE_SECONDS)

# SHA-256 throughput of src/fundamental beside OpenSSL's, once with OpenSSL's fastest code and
# once with its SHA-extension and SIMD paths masked (its portable integer code).
bench-sha256: $(BUILD)/host/build.ninja
	ninja -C $(BUILD)/host bench-sha256
	$(BUILD)/host/bench-sha256
	OPENSSL_ia32cap=~0x1000020000000000:~0x20000020 $(BUILD)/host/bench-sha256

image-check: stub
	tests/image/check-image $(BUILD)/aa64/zelmora-stub.efi
	tests/image/check-build-image $(BUILD)/aa64/zelmora-stub.efi

e2e: stub
	tests/e2e/run $(BUILD)/aa64/zelmora-stub.efi

check: deps
	$(MAKE) unit
	$(MAKE) fuzz-smoke
	$(MAKE) image-check
	$(MAKE) e2e

# By default the demo joins the stub with the test kernel and initrd first;
# DEMO_ARGS= boots the bare stub.
demo: deps stub
	tests/e2e/demo $(DEMO_ARGS) $(BUILD)/aa64/zelmora-stub.efi

clean:
	rm -rf $(BUILD)
