#!/usr/bin/env bash
# Growth of every parser of outside input with the input's size: time exponent and memory per
# input byte, ordinary and worst shapes, up to the production limits.
set -euo pipefail
"${QF_BUILD_DIR:-build}/bin/growth_bench"
