#!/usr/bin/env bash
# JSON-RPC requests per second through the gateway against nginx and a direct net-object client.
set -euo pipefail
if ! command -v nginx >/dev/null 2>&1; then
  echo "## JSON-RPC"
  echo
  echo "Skipped: nginx is not installed (scripts/install-deps installs it)."
  exit 0
fi
"${QF_BUILD_DIR:-build}/bin/jsonrpc_bench"
