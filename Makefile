# vexakit: `make test` and `make demo` work on a fresh machine; each installs what is
# missing first and rebuilds incrementally.
PY     ?= python3
BUILD  ?= build/dev
JOBS   ?= $(shell nproc)
BUILD_ASAN := build/asan
export JAX_PLATFORMS ?= cpu
PYENV  := PYTHONPATH=$(CURDIR)/python

.PHONY: all deps build test test-cpp test-python demo test-asan bench clean

all: build

deps:
	@tools/ensure_deps.sh

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja -DVEXAKIT_BUILD_TESTS=ON -DVEXAKIT_BUILD_BENCH=ON \
	      -DPython_EXECUTABLE=$$(command -v $(PY)) $(CMAKE_EXTRA)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)
	@cp -p $(BUILD)/_core*.so python/vexakit/

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-python: build
	$(PYENV) $(PY) -m pytest -q -p no:cacheprovider tests/python

test: test-cpp test-python

demo: build
	$(PYENV) $(PY) examples/demo.py

# The C++ tests under AddressSanitizer and UBSan (the extension is not loaded there).
test-asan: deps
	$(MAKE) $(BUILD_ASAN)/build.ninja BUILD=$(BUILD_ASAN) CMAKE_EXTRA=-DVEXAKIT_ASAN=ON
	cmake --build $(BUILD_ASAN) -j $(JOBS) --target vexakit_tests
	cd $(BUILD_ASAN) && ctest --output-on-failure -j $(JOBS)

bench: build
	@for b in $(BUILD)/bench_*; do [ -x "$$b" ] && "$$b"; done; true
	@for s in bench/*.py; do [ -f "$$s" ] && $(PYENV) $(PY) "$$s"; done; true

clean:
	rm -rf build python/vexakit/_core*.so
