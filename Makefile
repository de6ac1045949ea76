# Quick start: `make demo` and `make test`. Both install what is missing first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
DIR ?=
SECONDS ?= 60
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)

.PHONY: setup build build-default sanitize-config cpptest pytest pytest-asan test demo bench fuzz clean

setup:
	@scripts/setup.sh

# Builds and installs the extension into each venv that scripts/setup.sh listed
# in build/venvs (incremental: build/<wheel tag>).
build: setup
	@for v in $$(<build/venvs); do \
	  echo "== building for $$v"; \
	  $$v/bin/python -m pip install -q --no-build-isolation -Ccmake.define.TALVORIN_WERROR=ON . || exit 1; \
	done

build-default:
	@ONLY_DEFAULT_PYTHON=1 scripts/setup.sh
	@.venv/bin/python -m pip install -q --no-build-isolation . 

# One AddressSanitizer + UndefinedBehaviorSanitizer build holds the C++ unit
# tests and a module for .venv's Python, so that the core is compiled once for both.
SAN := build/sanitize
sanitize-config: setup
	@cmake -S . -B $(SAN) -G Ninja -DTALVORIN_TESTS=ON -DTALVORIN_MODULE=ON -DTALVORIN_SANITIZE=ON \
	  -DTALVORIN_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_MAKE_PROGRAM=$(CURDIR)/.venv/bin/ninja \
	  -DPython_EXECUTABLE=$(CURDIR)/.venv/bin/python >/dev/null

cpptest: sanitize-config
	@.venv/bin/ninja -j$(JOBS) -C $(SAN) talvorin_tests
	@echo "== C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
	@$(SAN)/talvorin_tests --gtest_brief=1

# Every interpreter runs, so that a failure under one does not hide the others.
pytest: build
	@status=0; for v in $$(<build/venvs); do \
	  echo "== pytest under $$($$v/bin/python --version)"; \
	  $$v/bin/python -m pytest -q -p no:cacheprovider tests/python || status=1; \
	done; exit $$status

# The pytest suite against the sanitizer module. The interpreter is not
# instrumented, so the sanitizer runtime is preloaded into it (with the C++
# runtime, which its exception interceptor looks for at start-up: without it
# any C++ exception thrown in the module ends the process) and its own leaks
# at exit are not reported; PYTHONMALLOC=malloc puts Python objects in ASan's
# heap, so that the module touching a freed object stops the run. Reports go to
# files (pytest holds standard error while a test runs, and a report ends the
# process), shown here; any report fails the pass, one from a subprocess too.
# conftest.py refuses any copy of the module but TALVORIN_MODULE_DIR's, and
# points UBSan at TALVORIN_UBSAN_LOG.
pytest-asan: sanitize-config
	@.venv/bin/ninja -j$(JOBS) -C $(SAN) talvorin
	@mod=$(SAN)/talvorin$$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))'); \
	echo "== pytest under $$(.venv/bin/python --version) with AddressSanitizer and UndefinedBehaviorSanitizer ($$mod)"; \
	reports=$(CURDIR)/$(SAN)/reports; rm -rf $$reports; mkdir -p $$reports; \
	LD_PRELOAD="$$(ldd $$mod | awk '/libasan|libstdc\+\+/ {print $$3}' | tr '\n' ' ')" \
	ASAN_OPTIONS=detect_leaks=0:log_path=$$reports/asan \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 TALVORIN_UBSAN_LOG=$$reports/ubsan PYTHONMALLOC=malloc \
	PYTHONPATH=$(CURDIR)/$(SAN) TALVORIN_MODULE_DIR=$(CURDIR)/$(SAN) \
	.venv/bin/python -m pytest -q -p no:cacheprovider tests/python; rc=$$?; \
	if compgen -G "$$reports/*" >/dev/null; then cat $$reports/*; exit 1; fi; exit $$rc

test: cpptest pytest pytest-asan

demo: build-default
	@.venv/bin/python examples/demo.py $(DIR)

bench: build-default
	@bench/run.sh

fuzz:
	@WITH_FUZZ=1 ONLY_DEFAULT_PYTHON=1 scripts/setup.sh
	@scripts/fuzz.sh $(SECONDS)

clean:
	rm -rf build
