#!/usr/bin/env bash
# SOAP commands per second through the gateway against a direct net-object client, and how
# many concurrent sessions the gateway holds (up to 10000) with their memory and descriptors.
set -euo pipefail
build/bin/session_bench
