# One-command entry points; every target does the setup it needs.
VENV    := .venv
PY      := $(VENV)/bin/python
SITE    := $(abspath $(VENV))/lib/python3.13/site-packages
BUILD   := build/cp313-cp313-linux_x86_64
STAMP   := $(VENV)/.setup-done
JOBS    ?= $(shell nproc)

.PHONY: all setup build test cpptest pytest vkvalidate demo bench sanitize repin-turbid clean

all: build

$(STAMP): scripts/setup.sh requirements-dev.txt
	bash scripts/setup.sh
	touch $@

setup: $(STAMP)

# scikit-build-core keeps its CMake tree in $(BUILD), so rebuilds are incremental
# and ctest runs in the same tree.
build: setup
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install --no-build-isolation --no-deps -q \
	  -C cmake.define.QARO_BUILD_TESTS=ON \
	  -C cmake.define.QARO_TEST_PYTHONPATH=$(SITE) \
	  -C build.verbose=false .

cpptest: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

pytest: build
	cd tests && ../$(PY) -m pytest -q -p no:cacheprovider python

# The Vulkan tests once more under the Khronos validation layer (synchronization
# validation on); any validation error fails the target.
vkvalidate: build
	bash scripts/vulkan_validation.sh $(BUILD) $(PY)

test: cpptest pytest vkvalidate

demo: build
	$(PY) examples/demo.py

bench: build
	$(PY) bench/run_all.py

# Address and undefined-behaviour sanitizer build of the C++ and Python test
# suites, in its own tree; the Python tests load the sanitized module with the
# ASan runtime preloaded (the interpreter itself is not instrumented), with
# libstdc++ preloaded too so ASan finds the C++ runtime's throw it intercepts.
# The fuzz tests and the Vulkan out-of-memory test are left out here: their
# deliberately huge sizes and address-space limits end in std::bad_alloc
# (MemoryError) in the normal build, while ASan's allocator, which reserves
# far more address space, aborts the child instead.
SAN_BUILD := build/sanitize
SAN_PKG   := $(SAN_BUILD)/pkg
SAN_FLAGS := -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
SAN_ENV   := ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1

sanitize: setup
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR="$$($(PY) -m pybind11 --cmakedir)" \
	  -DQARO_BUILD_TESTS=ON -DQARO_TEST_PYTHONPATH=$(SITE) \
	  -DCMAKE_CXX_FLAGS="$(SAN_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(SAN_FLAGS)" \
	  -DCMAKE_SHARED_LINKER_FLAGS="$(SAN_FLAGS)" -DCMAKE_MODULE_LINKER_FLAGS="$(SAN_FLAGS)"
	cmake --build $(SAN_BUILD) -j $(JOBS)
	rm -rf $(SAN_PKG) && mkdir -p $(SAN_PKG) && cp -r python/qaro3d $(SAN_PKG)/
	cmake --install $(SAN_BUILD) --component python --prefix $(abspath $(SAN_PKG))
	$(SAN_ENV) ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)
	cd tests && $(SAN_ENV) LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" PYTHONPATH=$(abspath $(SAN_PKG)) \
	  ../$(PY) -m pytest -q -p no:cacheprovider --ignore=python/test_fuzz_cpu.py --ignore=python/test_fuzz_vulkan_turbid.py \
	  --ignore=python/test_vulkan_out_of_memory.py python

# The deliberate re-pin of the resident Turbid kernels: compiles every kernel of
# src/qaro/vulkan/shaders/turbid_kernels.sha256 with the fixed glslang command
# line and rewrites the manifest with their SHA-256 digests (commit it).
repin-turbid:
	mkdir -p build && cd build && cmake -DMODE=repin -DSHADER_DIR=$(CURDIR)/src/qaro/vulkan/shaders \
	  -P $(CURDIR)/cmake/TurbidKernelPins.cmake

clean:
	rm -rf build
