# Entry points: make demo | test | build | bench | fuzz | deps | deps-demo | clean
SHELL := /bin/bash
JOBS ?= $(shell nproc)

.PHONY: all deps build build-asan build-tsan check-layers test test-layers test-default test-asan \
        test-tsan demo bench fuzz clean

all: build

# Everything the build, the tests, the benchmarks and fuzzing need.
deps:
	./scripts/install-deps

# Only what the demo builds and runs.
.PHONY: deps-demo
deps-demo:
	./scripts/install-deps --demo

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

build-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

# The include order of docs/architecture.md: no folder uses one above it, no circles.
check-layers: deps
	./scripts/check-layers

build-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)

# Every stage of scripts/test-stages, also after one failed: the layer check; unit,
# integration and external tests on the default build; unit tests under AddressSanitizer +
# UBSan; integration tests and the concurrent unit tests under ThreadSanitizer. The end lists
# each stage's result and test summary, and any failure fails make test.
test: deps
	JOBS=$(JOBS) ./scripts/test-stages

# One stage alone.
test-layers test-default test-asan test-tsan: deps
	JOBS=$(JOBS) ./scripts/test-stages $(@:test-%=%)

# The central server with its demo data, the web service on loopback, the update agent and
# libqfws.so; Ctrl-C stops the programs.
demo: deps-demo
	./scripts/demo

# Every benchmark, measured against its yardstick on this machine; the results also go to
# bench/results/latest.md. Each script in bench/run/ prints one section, in name order.
bench: build
	mkdir -p bench/results
	{ echo "# Benchmark results"; echo; echo "Machine: $$(nproc) cores, $$(uname -sr)"; echo; \
	  echo "Load average (1, 5, 15 min) before the first benchmark: $$(cut -d' ' -f1-3 /proc/loadavg)"; echo; \
	  for script in bench/run/*.sh; do bash $$script; echo; done; \
	} | tee bench/results/latest.md

# Every libFuzzer target runs FUZZ_SECONDS under AddressSanitizer and UBSan; a finding fails.
FUZZ_SECONDS ?= 60
# Targets that rebuild text or trees get inputs near the production limit (a packet's 1 MiB),
# where a cost that grows faster than the input shows.
FUZZ_LARGE = net_payload_fuzz|json_convert_fuzz|xml_to_json_fuzz|xml_token_stream_fuzz|xml_printer_fuzz|gateway_soap_fuzz|gateway_http_handler_fuzz|gateway_rest_request_fuzz
FUZZ_LARGE_LEN ?= 1048576
fuzz: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQF_FUZZ=ON -DQF_WERROR=OFF >/dev/null
	cmake --build build-fuzz -j $(JOBS)
	set -e; for target in build-fuzz/bin/*_fuzz; do \
	  name=$$(basename $$target); mkdir -p build-fuzz/corpus/$$name; \
	  echo "== $$name ($(FUZZ_SECONDS) s)"; \
	  seeds=$$( [ -d fuzz/seeds/$$name ] && echo fuzz/seeds/$$name || true ); \
	  case $$name in $(FUZZ_LARGE)) maxlen=-max_len=$(FUZZ_LARGE_LEN);; *) maxlen=;; esac; \
	  $$target -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 $$maxlen \
	    build-fuzz/corpus/$$name $$seeds 2>&1 | tail -n 3; \
	  test $${PIPESTATUS[0]} -eq 0; \
	done

clean:
	rm -rf build build-asan build-tsan build-fuzz
