#!/usr/bin/env bash
# Net-object stream: bulk transfer and round trips against raw AES-128-CFB.
set -euo pipefail
build/bin/net_bench
