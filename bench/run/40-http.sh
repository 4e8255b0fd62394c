#!/usr/bin/env bash
# The gateway as an HTTP server against nginx on the same machine in the same run: requests
# per second with keep-alive (wrk, 1 and 64 connections) and the server CPU per request for a
# small static file and for an OPTIONS pre-flight, a burst of 64 connections opened at once
# (time to each first answer), and the resident memory with 200 idle keep-alive connections.
set -euo pipefail

here="$(cd "$(dirname "$0")/../http" && pwd)"
gateway="${QF_BUILD_DIR:-build}/bin/qfws"
seconds="${QF_HTTP_BENCH_SECONDS:-3}"
py=/usr/bin/python3

echo "## HTTP front end (qfws against nginx)"
echo
for tool in nginx wrk "$py" "$gateway"; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "$tool" ]; then
    echo "Skipped: $tool is not installed (scripts/install-deps installs it)."
    exit 0
  fi
done

work="$(mktemp -d)"
gateway_pid=""
nginx_pid=""
cleanup() {
  [ -n "$gateway_pid" ] && kill -INT "$gateway_pid" 2>/dev/null && wait "$gateway_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/web" "$work/data" "$work/nginx"
# A small page: the same bytes from both servers.
head -c 1024 /dev/zero | tr '\0' 'x' >"$work/web/small.html"

gateway_port="$($py "$here/free_port.py")"
"$gateway" -f -p "$gateway_port" -d "$work/data" -web "$work/web" -ll0 \
  >"$work/gateway.log" 2>&1 &
gateway_pid=$!

nginx_port="$($py "$here/free_port.py")"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 100000000;
  keepalive_timeout 100s;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/web;
    location / {
      if (\$request_method = OPTIONS) {
        add_header Access-Control-Allow-Headers "Content-Type, Authorization";
        add_header Access-Control-Allow-Methods "OPTIONS, GET, PUT, POST, DELETE";
        add_header Access-Control-Allow-Origin "*";
        return 200 "";
      }
    }
  }
}
EOF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -e "$work/nginx/error.log" &
nginx_pid=$!

wait_for() {
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/small.html" && return 0
    sleep 0.1
  done
  echo "Server on port $1 did not start." >&2
  exit 1
}
wait_for "$gateway_port"
wait_for "$nginx_port"

# CPU seconds (user and system, every thread) the processes used so far.
cpu_seconds() { # pid...
  local ticks total=0 pid fields
  ticks=$(getconf CLK_TCK)
  for pid in "$@"; do
    # utime and stime are fields 14 and 15; the command name before them may hold blanks.
    fields=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
    total=$(echo "$fields" | awk -v t="$total" -v k="$ticks" '{ printf "%.4f", t + ($12 + $13) / k }')
  done
  echo "$total"
}

# One wrk run: "<requests per second> <server CPU microseconds per request>", the CPU being
# what the server processes used over the run.
load() { # port connections "pids" [wrk options...]
  local port=$1 connections=$2 pids=$3
  shift 3
  local threads=$((connections < 2 ? 1 : 2)) before after output
  # shellcheck disable=SC2086
  before=$(cpu_seconds $pids)
  output=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" "$@" "http://127.0.0.1:$port/small.html")
  # shellcheck disable=SC2086
  after=$(cpu_seconds $pids)
  echo "$output" | awk -v b="$before" -v a="$after" '
    /requests in/ { requests = $1 }
    /^Requests\/sec:/ { rate = $2 }
    END { printf "%.0f %.1f", rate, (requests > 0 ? (a - b) * 1e6 / requests : 0) }'
}

nginx_pids="$(pgrep -P "$nginx_pid" | tr '\n' ' ') $nginx_pid"
echo "Requests per second (wrk, keep-alive) and the server CPU per request: the CPU time the"
echo "server processes (qfws; nginx's master and workers) used over each run."
echo
echo "| case | connections | qfws req/s | nginx req/s | qfws / nginx | qfws CPU (µs/req) | nginx CPU (µs/req) | CPU nginx / qfws |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|"
goals=()
for case in "static file" "OPTIONS"; do
  options=()
  [ "$case" = "OPTIONS" ] && options=(-s "$here/options.lua")
  for connections in 1 64; do
    read -r ours ours_cpu <<<"$(load "$gateway_port" "$connections" "$gateway_pid" "${options[@]}")"
    read -r theirs theirs_cpu <<<"$(load "$nginx_port" "$connections" "$nginx_pids" "${options[@]}")"
    ratio="$(awk -v a="$ours" -v b="$theirs" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')"
    cpu_ratio="$(awk -v a="$ours_cpu" -v b="$theirs_cpu" 'BEGIN { if (a > 0) printf "%.2f", b / a; else print "n/a" }')"
    echo "| $case | $connections | $ours | $theirs | $ratio | $ours_cpu | $theirs_cpu | $cpu_ratio |"
    if [ "$connections" = 64 ]; then
      goal=0.8
      [ "$case" = "static file" ] && goal=0.75
      goals+=("$case at 64 connections, throughput of nginx|$ratio|$goal|ge")
      goals+=("$case at 64 connections, server CPU against nginx|$cpu_ratio|$goal|ge")
      [ "$case" = "static file" ] && goals+=("static file at 64 connections, qfws CPU per request (µs)|$ours_cpu|30|le")
    fi
  done
done
echo

# 64 connections opened at once, one GET each: the time to each first answer.
echo "| connection burst (64 connects at once, one GET each) | slowest first answer (ms) | median (ms) | answered within 50 ms |"
echo "|---|---:|---:|---:|"
for server in qfws nginx; do
  port=$gateway_port
  [ "$server" = nginx ] && port=$nginx_port
  read -r slowest median within total <<<"$($py "$here/burst.py" "$port" 64 /small.html 50)"
  echo "| $server | $slowest | $median | $within of $total |"
  [ "$server" = qfws ] && goals+=("burst of 64 connects, qfws's slowest first answer (ms)|$slowest|50|le")
done
echo

print_goal() { # "what|value|goal|ge or le"
  IFS='|' read -r what value goal direction <<<"$1"
  awk -v w="$what" -v v="$value" -v g="$goal" -v d="$direction" 'BEGIN {
    met = (d == "ge") ? (v + 0 >= g + 0) : (v + 0 <= g + 0)
    printf "- Goal: %s %s %.2f: %.2f — %s\n", w, (d == "ge") ? "≥" : "≤", g, v, met ? "met" : "not met"
  }'
}
for goal in "${goals[@]}"; do print_goal "$goal"; done
echo

ours_kib="$($py "$here/idle_connections.py" "$gateway_port" 200 "$gateway_pid")"
# shellcheck disable=SC2086
theirs_kib="$($py "$here/idle_connections.py" "$nginx_port" 200 $nginx_pids)"
echo "Resident memory with 200 idle keep-alive connections: qfws $((ours_kib / 1024)) MiB," \
  "nginx (master and workers) $((theirs_kib / 1024)) MiB."
