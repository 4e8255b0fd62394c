#!/usr/bin/env bash
# Prints one markdown section. Runs from the repository root after a build (build/bin).
set -euo pipefail

bin=${QF_BIN:-build/bin}
runs=${RUNS:-3}
size=78643200
work=$(mktemp -d)
agent_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s%N; }
# The smallest of a command's run times in milliseconds.
best_ms() {
  local best=
  for _ in $(seq "$runs"); do
    local start end
    start=$(now)
    "$@" >/dev/null
    end=$(now)
    local ms=$(((end - start) / 1000000))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}

mkdir -p "$work/data" "$work/tmp"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/key.pem" 2>/dev/null
openssl pkey -in "$work/key.pem" -pubout -out "$work/public.pem"
public_hex=$(openssl pkey -in "$work/key.pem" -pubout -outform DER | od -An -tx1 -v | tr -d ' \n')
head -c "$size" /dev/urandom >"$work/package.bin"
openssl dgst -sha256 -sign "$work/key.pem" -out "$work/signature.bin" "$work/package.bin"
signature=$(od -An -tx1 -v "$work/signature.bin" | tr -d ' \n')
echo "<PackagePublicKey value=\"$public_hex\" />" >"$work/data/preferences.cfg"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
TMPDIR="$work/tmp" "$bin/qfupdater" -f -p "$port" -d "$work/data" -ll1 2>"$work/agent.log" &
agent_pid=$!
for _ in $(seq 100); do
  grep -q "Listening started" "$work/agent.log" 2>/dev/null && break
  sleep 0.1
done
"$bin/qfcentral" agent "127.0.0.1:$port" login bench-fingerprint >/dev/null

folder="$work/tmp/quillfen-updater-$(id -u)/packages"
upload() {
  rm -f "$folder/package.bin"
  "$bin/qfcentral" agent "127.0.0.1:$port" login bench-fingerprint then upload \
    "$work/package.bin" --signature "$signature" | grep -q "upload: ok"
}
# The yardstick: the same verification by openssl and a plain copy of the same bytes.
yardstick() {
  openssl dgst -sha256 -verify "$work/public.pem" -signature "$work/signature.bin" \
    "$work/package.bin" >/dev/null
  cat "$work/package.bin" >"$work/copy.bin"
  rm -f "$work/copy.bin"
}

agent_ms=$(best_ms upload)
yard_ms=$(best_ms yardstick)
peak_kb=$(awk '/VmHWM/ {print $2}' "/proc/$agent_pid/status")
package_kb=$((size / 1024))

echo "## Update agent: upload and verify of a 75 MiB package"
echo
echo "| Measure | Value |"
echo "|---|---|"
echo "| agent: connect, log in, upload, write, verify (best of $runs) | ${agent_ms} ms |"
echo "| yardstick: openssl dgst -sha256 -verify + plain write of the same bytes | ${yard_ms} ms |"
echo "| ratio agent / yardstick | $(awk "BEGIN {printf \"%.2f\", $agent_ms / ($yard_ms > 0 ? $yard_ms : 1)}") |"
echo "| agent peak resident memory | $((peak_kb / 1024)) MiB ($(awk "BEGIN {printf \"%.0f\", 100 * $peak_kb / $package_kb}") % of the package) |"
