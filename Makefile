# The two commands of the README:
#   make run    the tour: uses every module on data it makes, prints what it did
#   make test   the test suite, against a real redis-server and S3 endpoint
# Both create .venv with Python 3.12 and build the package into it first.

SHELL := /bin/bash
PYENV_ROOT ?= $(HOME)/.pyenv
# python3.12 on PATH when it runs (a pyenv shim may not), else the newest
# 3.12 under the pyenv versions folder.
PYTHON312 ?= $(shell for p in "$$(command -v python3.12)" $$(ls -d $(PYENV_ROOT)/versions/3.12*/bin/python3.12 2>/dev/null | sort -rV); do \
	[ -n "$$p" ] && "$$p" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null && { echo "$$p"; break; }; done)
VENV := .venv
PY := $(VENV)/bin/python
# Incremental native builds: CMake keeps its tree here between installs.
BUILD_DIR := build/cp312
PIP_INSTALL := $(PY) -m pip install --quiet --disable-pip-version-check

.PHONY: run test bench install system-deps clean

run: install system-deps
	$(PY) tools/tour.py

test: install system-deps
	$(VENV)/bin/pytest

bench: install system-deps
	$(PY) bench/run.py

$(PY):
	@if [ -z "$(PYTHON312)" ]; then echo "Python 3.12 not found (python3.12 on PATH or $(PYENV_ROOT)/versions/3.12*)"; exit 1; fi
	$(PYTHON312) -m venv $(VENV)

# Build tools live in the venv so installs can reuse BUILD_DIR (no isolation).
$(VENV)/.build-tools: | $(PY)
	$(PIP_INSTALL) "scikit-build-core>=1.1" "cmake>=3.26" ninja
	touch $@

install: $(VENV)/.build-tools
	$(PIP_INSTALL) --no-build-isolation -Cbuild-dir=$(BUILD_DIR) \
		-Ccmake.define.VELMOR_FRAME_PROBE=ON ".[qmt,s3,test]"

# Services the tests and the tour start on loopback.
system-deps:
	@command -v redis-server >/dev/null 2>&1 || { \
		echo "installing redis-server (Debian package)"; \
		SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
		$$SUDO apt-get update -qq && $$SUDO apt-get install -y -qq redis-server >/dev/null; }

clean:
	rm -rf build $(VENV)
