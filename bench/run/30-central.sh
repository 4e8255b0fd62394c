#!/usr/bin/env bash
# The simulated central server: commands per second from 1 and 8 clients, against the
# protocol's own round trip.
set -euo pipefail
build/bin/central_bench
