#!/usr/bin/env bash
# SOAP commands per second through the gateway against a direct net-object client, and the
# gateway's memory with 1000 sessions.
set -euo pipefail
build/bin/session_bench
