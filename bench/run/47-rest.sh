#!/usr/bin/env bash
# REST: resolves per second, the swagger document's generation time, and REST GETs through the
# gateway, each against a yardstick.
set -euo pipefail
build/bin/rest_bench
build/bin/rest_gateway_bench
