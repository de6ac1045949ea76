# Quick start: `make demo` and `make test`. Both install what is missing first.
SHELL := /bin/bash
VENVS := .venv .venv39
JOBS ?= $(shell nproc)
DIR ?=
SECONDS ?= 60
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)

.PHONY: setup build build-default cpptest pytest test demo bench fuzz clean

setup:
	@scripts/setup.sh

# Builds and installs the extension into each venv (incremental: build/<wheel tag>).
build: setup
	@for v in $(VENVS); do \
	  echo "== building for $$v"; \
	  $$v/bin/python -m pip install -q --no-build-isolation -Ccmake.define.TALVORIN_WERROR=ON . || exit 1; \
	done

build-default:
	@ONLY_DEFAULT_PYTHON=1 scripts/setup.sh
	@.venv/bin/python -m pip install -q --no-build-isolation . 

# C++ unit tests, under AddressSanitizer and UndefinedBehaviorSanitizer.
cpptest: setup
	@cmake -S . -B build/cpptest -G Ninja -DTALVORIN_TESTS=ON -DTALVORIN_SANITIZE=ON -DTALVORIN_WERROR=ON \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_MAKE_PROGRAM=$(CURDIR)/.venv/bin/ninja >/dev/null
	@.venv/bin/ninja -C build/cpptest
	@build/cpptest/talvorin_tests --gtest_brief=1

pytest: build
	@for v in $(VENVS); do \
	  echo "== pytest under $$($$v/bin/python --version)"; \
	  $$v/bin/python -m pytest -q -p no:cacheprovider tests/python || exit 1; \
	done

test: cpptest pytest

demo: build-default
	@.venv/bin/python examples/demo.py $(DIR)

bench: build-default
	@bench/run.sh

fuzz:
	@WITH_FUZZ=1 ONLY_DEFAULT_PYTHON=1 scripts/setup.sh
	@scripts/fuzz.sh $(SECONDS)

clean:
	rm -rf build
