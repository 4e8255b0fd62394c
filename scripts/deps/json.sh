#!/usr/bin/env bash
# The JSON-RPC tests' node client, kept outside the source tree (tests only, not the demo):
#   jayson   a JSON-RPC 2.0 client over HTTP
set -euo pipefail
[ "${QF_DEPS_SET:-all}" = demo ] && exit 0
source "$(dirname "$0")/../lib/npm-packages.bash"
npm_install_missing jayson@5.0.0
