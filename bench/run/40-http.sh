#!/usr/bin/env bash
# The gateway as an HTTP server against nginx on the same machine in the same run: requests
# per second with keep-alive (wrk, 1 and 64 connections) for a small static file and for an
# OPTIONS pre-flight, and the resident memory with 200 idle keep-alive connections.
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

# Requests per second reported by wrk.
rate() { # port connections [wrk options...]
  local port=$1 connections=$2
  shift 2
  local threads=$((connections < 2 ? 1 : 2))
  wrk -t"$threads" -c"$connections" -d"${seconds}s" "$@" "http://127.0.0.1:$port/small.html" |
    awk '/^Requests\/sec:/ { printf "%.0f", $2 }'
}

echo "| case | connections | qfws req/s | nginx req/s | qfws / nginx |"
echo "|---|---:|---:|---:|---:|"
for case in "static file" "OPTIONS"; do
  options=()
  [ "$case" = "OPTIONS" ] && options=(-s "$here/options.lua")
  for connections in 1 64; do
    ours="$(rate "$gateway_port" "$connections" "${options[@]}")"
    theirs="$(rate "$nginx_port" "$connections" "${options[@]}")"
    ratio="$(awk -v a="$ours" -v b="$theirs" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')"
    echo "| $case | $connections | $ours | $theirs | $ratio |"
  done
done
echo

nginx_pids="$(pgrep -P "$nginx_pid" | tr '\n' ' ') $nginx_pid"
ours_kib="$($py "$here/idle_connections.py" "$gateway_port" 200 "$gateway_pid")"
# shellcheck disable=SC2086
theirs_kib="$($py "$here/idle_connections.py" "$nginx_port" 200 $nginx_pids)"
echo "Resident memory with 200 idle keep-alive connections: qfws $((ours_kib / 1024)) MiB," \
  "nginx (master and workers) $((theirs_kib / 1024)) MiB."
