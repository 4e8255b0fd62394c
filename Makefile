# Entry points: make demo | test | build | bench | fuzz | deps | clean
SHELL := /bin/bash
JOBS ?= $(shell nproc)

.PHONY: all deps build build-asan test test-default test-asan demo bench fuzz clean

all: build

deps:
	./scripts/install-deps

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

build-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

# Unit and integration tests on the default build, unit tests on the sanitizer build.
test: build build-asan
	ctest --test-dir build -L 'unit|integration|external' --output-on-failure -j $(JOBS)
	ctest --test-dir build-asan -L unit --output-on-failure -j $(JOBS)

demo: build
	@echo "The demo needs the simulated central server, which is not built yet."
	@exit 1

bench: build
	@echo "No benchmarks yet."

fuzz: deps
	@echo "No fuzz targets yet."

clean:
	rm -rf build build-asan
