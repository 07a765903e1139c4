# vexakit: `make test` and `make demo` work on a fresh machine; each installs what is
# missing first and rebuilds incrementally.
PY     ?= python3
BUILD  ?= build/dev
JOBS   ?= $(shell nproc)
# pytest's workers: one a core, at most four (each holds its own JAX).
PYTEST_JOBS ?= $(shell n=$$(nproc); [ $$n -gt 4 ] && n=4; echo $$n)
BUILD_ASAN := build/asan
export JAX_PLATFORMS ?= cpu
PYENV  := PYTHONPATH=$(CURDIR)/python

.PHONY: all deps build test test-cpp test-python demo check-install test-asan test-asan-python \
        bench fuzz clean

all: build

deps:
	@tools/ensure_deps.sh

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja -DVEXAKIT_BUILD_TESTS=ON -DVEXAKIT_BUILD_BENCH=ON \
	      -DPython_EXECUTABLE=$$(command -v $(PY)) $(CMAKE_EXTRA)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)
	@# Copied beside and renamed into place: a process that has the old extension loaded keeps
	@# its file, where a copy over it in place would end that process with a bus error.
	@for f in $(BUILD)/_core*.so; do n=$${f##*/}; \
	  cp -p "$$f" "python/vexakit/.$$n.new" && mv -f "python/vexakit/.$$n.new" "python/vexakit/$$n"; done

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-python: build
	$(PYENV) $(PY) -m pytest -q -p no:cacheprovider -n $(PYTEST_JOBS) tests/python

# Both stages run whatever the first finds (the C++ tests' failures do not keep the Python
# tests, and their closing "chip sheet" section, from running); the target fails when either
# failed, naming it.
test: build
	@failed=""; \
	( cd $(BUILD) && ctest --output-on-failure -j $(JOBS) ) || failed="$$failed test-cpp"; \
	$(PYENV) $(PY) -m pytest -q -p no:cacheprovider -n $(PYTEST_JOBS) tests/python || failed="$$failed test-python"; \
	if [ -n "$$failed" ]; then echo "test: failed:$$failed" >&2; exit 1; fi

demo: build
	$(PYENV) $(PY) examples/demo.py

# The package as users install it (not part of `make test`): `pip install .` into a new
# virtual environment outside the checkout, then examples/demo.py from a directory outside
# it with that environment's Python only. CHECK_INSTALL_DIR picks the directory (default:
# a new one under /tmp).
check-install: deps
	JOBS=$(JOBS) PY=$(PY) tools/check_install.sh $(CHECK_INSTALL_DIR)

# The C++ tests under AddressSanitizer and UBSan (the extension is not loaded there).
test-asan: deps
	$(MAKE) $(BUILD_ASAN)/build.ninja BUILD=$(BUILD_ASAN) CMAKE_EXTRA=-DVEXAKIT_ASAN=ON
	cmake --build $(BUILD_ASAN) -j $(JOBS) --target vexakit_tests
	cd $(BUILD_ASAN) && ctest --output-on-failure -j $(JOBS)

# The Python tests on the extension built under AddressSanitizer and UBSan, the sanitizers'
# runtime preloaded (tools/test_asan_python.sh); ASAN_TESTS picks the test files (default:
# every one, each of which reaches the C++ core). The checkout's extension is not used.
ASAN_TESTS ?= tests/python
test-asan-python: deps
	$(MAKE) $(BUILD_ASAN)/build.ninja BUILD=$(BUILD_ASAN) CMAKE_EXTRA="-DVEXAKIT_ASAN=ON $(CMAKE_EXTRA)"
	cmake --build $(BUILD_ASAN) -j $(JOBS) --target _core
	tools/test_asan_python.sh $(BUILD_ASAN) $(PY) $(PYTEST_JOBS) $(ASAN_TESTS)

# libFuzzer targets (tests/fuzz/fuzz_<name>.cpp), built with clang into build/fuzz; each
# runs FUZZ_SECONDS on a scratch corpus seeded from tests/data/<name>, with the token
# dictionary tests/fuzz/<name>.dict.
FUZZ_BUILD   ?= build/fuzz
FUZZ_TARGETS ?= stablehlo zk2_assembler zk1_assembler
FUZZ_SECONDS ?= 60
FUZZ_SAN     := -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined

fuzz:
	@VEXAKIT_EXTRA_PACKAGES=debian-packages-fuzz.txt tools/ensure_deps.sh
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DVEXAKIT_FUZZ=ON \
	      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$(FUZZ_SAN)" \
	      -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
	      -DPython_EXECUTABLE=$$(command -v $(PY))
	@set -e; for t in $(FUZZ_TARGETS); do \
	  cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_$$t; \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	  $(FUZZ_BUILD)/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	    $$( [ -f tests/fuzz/$$t.dict ] && echo -dict=tests/fuzz/$$t.dict ) \
	    $(FUZZ_BUILD)/corpus/$$t $$( [ -d tests/data/$$t ] && echo tests/data/$$t ); \
	done

# Every benchmark runs; the target fails, naming them, when any of them failed.
# BENCH_SHORT=1 (CI) runs each once, briefly: the C++ ones for a moment each, the scripts
# timing every action once (VEXAKIT_BENCH_SHORT); its figures only show that each runs.
BENCH_SHORT ?=
BENCH_CPP_ARGS := $(if $(BENCH_SHORT),--benchmark_min_time=0.01)
bench: build
	@failed=""; \
	for b in $(BUILD)/bench_*; do [ -x "$$b" ] || continue; "$$b" $(BENCH_CPP_ARGS) || failed="$$failed $$b"; done; \
	for s in bench/bench_*.py; do [ -f "$$s" ] || continue; \
	  VEXAKIT_BENCH_SHORT=$(BENCH_SHORT) $(PYENV) $(PY) "$$s" || failed="$$failed $$s"; done; \
	if [ -n "$$failed" ]; then echo "bench: failed:$$failed" >&2; exit 1; fi

clean:
	rm -rf build python/vexakit/_core*.so
