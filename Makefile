# One-command entry points; every target does the setup it needs.
VENV    := .venv
PY      := $(VENV)/bin/python
SITE    := $(abspath $(VENV))/lib/python3.13/site-packages
BUILD   := build/cp313-cp313-linux_x86_64
STAMP   := $(VENV)/.setup-done
JOBS    ?= $(shell nproc)

.PHONY: all setup build test cpptest pytest vkvalidate demo bench clean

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

clean:
	rm -rf build
