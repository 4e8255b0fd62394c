#!/usr/bin/env bash
# XML toolkit micro-benchmarks.
set -euo pipefail
echo "## XML toolkit"; echo; echo '```'
build/bin/xml_bench --benchmark_min_time=0.5 2>/dev/null
echo '```'
