#!/usr/bin/env bash
# Update agent: a 75 MiB package uploaded and verified by a real qfupdater over loopback,
# against what the same bytes cost without the agent: openssl verifying the same signature on
# the same file, encrypting it once with AES-128-CFB (the connection's cipher) and a plain
# write of the same bytes. Also the agent's peak resident memory.
set -euo pipefail
exec bash bench/agent/upload_bench.sh
