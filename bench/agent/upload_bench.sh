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
# CPU milliseconds (user and system, every thread) a process has used so far.
cpu_ms() { # pid
  local ticks
  ticks=$(getconf CLK_TCK)
  sed 's/^.*) //' "/proc/$1/stat" | awk -v k="$ticks" '{ printf "%.0f", ($12 + $13) * 1000 / k }'
}
# The smallest of a command's run times in milliseconds, and the CPU milliseconds the process
# inPid used during that run: "<ms> <cpu ms>" (cpu 0 without a pid).
best_ms() { # pid-or-0 command...
  local pid=$1
  shift
  local best= best_cpu=0
  for _ in $(seq "$runs"); do
    local start end cpu_start=0 cpu_end=0
    [ "$pid" != 0 ] && cpu_start=$(cpu_ms "$pid")
    start=$(now)
    "$@" >/dev/null
    end=$(now)
    [ "$pid" != 0 ] && cpu_end=$(cpu_ms "$pid")
    local ms=$(((end - start) / 1000000))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then
      best=$ms
      best_cpu=$((cpu_end - cpu_start))
    fi
  done
  echo "$best $best_cpu"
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
# The yardstick: the work any transfer of the package over an encrypted connection does,
# without the protocol: the same verification by openssl, one pass of AES-128-CFB over the
# same bytes (the cipher of the connection; the client's encryption and the agent's
# decryption run at once on two cores) and a plain write of them.
aes_key=$(head -c 16 /dev/urandom | od -An -tx1 -v | tr -d ' \n')
aes_iv=$(head -c 16 /dev/urandom | od -An -tx1 -v | tr -d ' \n')
yardstick() {
  openssl dgst -sha256 -verify "$work/public.pem" -signature "$work/signature.bin" \
    "$work/package.bin" >/dev/null
  openssl enc -aes-128-cfb -K "$aes_key" -iv "$aes_iv" -in "$work/package.bin" -out /dev/null
  cat "$work/package.bin" >"$work/copy.bin"
  rm -f "$work/copy.bin"
}

read -r agent_ms agent_cpu_ms <<<"$(best_ms "$agent_pid" upload)"
read -r yard_ms _ <<<"$(best_ms 0 yardstick)"
peak_kb=$(awk '/VmHWM/ {print $2}' "/proc/$agent_pid/status")
package_kb=$((size / 1024))

echo "## Update agent: upload and verify of a 75 MiB package"
echo
echo "| Measure | Value |"
echo "|---|---|"
ratio=$(awk "BEGIN {printf \"%.2f\", $agent_ms / ($yard_ms > 0 ? $yard_ms : 1)}")
echo "| client + agent: connect, log in, upload, write, verify (best of $runs; the client is \`qfcentral agent\`) | ${agent_ms} ms |"
echo "| the agent's own CPU time in that run (user and system) | ${agent_cpu_ms} ms |"
echo "| yardstick: openssl dgst -sha256 -verify + AES-128-CFB (\`openssl enc\`, one pass) + plain write of the same bytes | ${yard_ms} ms |"
echo "| ratio client + agent / yardstick | $ratio |"
echo "| agent peak resident memory | $((peak_kb / 1024)) MiB ($(awk "BEGIN {printf \"%.0f\", 100 * $peak_kb / $package_kb}") % of the package) |"
echo
awk -v r="$ratio" 'BEGIN { printf "- Goal: upload + verify of 75 MiB (client + agent) ≤ 3.00 × the yardstick: %.2f — %s\n", r, (r + 0 <= 3) ? "met" : "not met" }'
