#!/usr/bin/env bash
# The simulated central server: commands per second and server CPU per command from 1 and 8
# clients (a fresh server and store for each), GetDNSServers against stores of 0 to 20,000
# extra objects, and a 10,000-record zone listed whole; each against the protocol's own round
# trip (an unknown command refused by the same server). Goals are printed as lines.
set -euo pipefail
echo "Load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
build/bin/central_bench
