# `make test` and `make demo` set everything up on a fresh machine: a CPython
# 3.13+ virtual environment in .venv, the build and test tools, the extension.
# Stamps keep a second run with nothing changed quick.

VENV        := .venv
PY          := $(VENV)/bin/python
DEPS_STAMP  := $(VENV)/.deps-stamp
BUILD_STAMP := $(VENV)/.build-stamp
SOURCES     := $(shell find src -type f) CMakeLists.txt pyproject.toml

.PHONY: all build test clean

all: build

$(PY):
	@python=$$(sh scripts/find-python) && echo "using $$python" && "$$python" -m venv $(VENV)

$(DEPS_STAMP): $(PY) pyproject.toml
	sh scripts/ensure-system-deps
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "scikit-build-core>=0.10" cmake ninja "numpy>=2.1" "pytest>=8"
	touch $@

$(BUILD_STAMP): $(DEPS_STAMP) $(SOURCES)
	$(PY) -m pip install -q --no-build-isolation --no-deps .
	touch $@

build: $(BUILD_STAMP)

test: build
	$(PY) -m pytest -q

clean:
	rm -rf build dist $(VENV)

# Hostile files. `make fuzz` runs every libFuzzer harness under fuzz/ for
# FUZZ_SECONDS each (corpus outside the repository, see fuzz/run);
# `make test-sanitize` runs the suite against an ASan + UBSan build.
FUZZ_SECONDS ?= 60

.PHONY: fuzz test-sanitize

fuzz: $(DEPS_STAMP)
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run

test-sanitize: $(DEPS_STAMP)
	bash scripts/test-sanitize
