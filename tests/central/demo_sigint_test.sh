#!/usr/bin/env bash
# scripts/demo starts the central server, the web service (on loopback only) and the update
# agent, prints its URLs (which are asked here), the demo login and the agent command (which is
# run here: the demo package must be installed), and stops all programs when Ctrl-C sends
# SIGINT to its process group. The C example of README.md builds and runs against it.
# Usage: demo_sigint_test.sh <source folder> <build folder>
set -uo pipefail
source_dir="$1"
build_dir="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A loopback address of its own and a free web port, so that the test never meets a running
# demo or another test.
address="127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 2))"
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
port=$(free_port)
agent_port=$(free_port)
mkdir -p "$work/build/bin"
ln -s "$build_dir/bin/qfcentral" "$work/build/bin/qfcentral"
ln -s "$build_dir/bin/qfws" "$work/build/bin/qfws"
ln -s "$build_dir/bin/qfupdater" "$work/build/bin/qfupdater"
ln -s "$build_dir/lib" "$work/build/lib"
ln -s "$source_dir/include" "$work/include"

passed=0
failed=0
check() {
  if eval "$2"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $1"; fi
}

# With job control the demo runs in a process group of its own and keeps SIGINT, as it does
# in the foreground of a terminal.
set -m
QF_DEMO_NO_BUILD=1 QF_DEMO_BUILD="$work/build" QF_DEMO_CENTRAL_ADDRESS="$address" \
  QF_DEMO_WEB_PORT="$port" QF_DEMO_AGENT_PORT="$agent_port" bash "$source_dir/scripts/demo" >"$work/out" 2>&1 &
demo_pid=$!
set +m
for _ in $(seq 300); do
  grep -q "Press Ctrl-C" "$work/out" && break
  kill -0 "$demo_pid" 2>/dev/null || break
  sleep 0.1
done
base="http://127.0.0.1:$port"
for path in WSDL Soap json api/v2/dnsZones api/doc; do
  check "the demo prints $base/$path" "grep -qE ' $base/$path( |\$)' '$work/out'"
done
check "the demo prints no URL the gateway does not serve" "! grep -qE '/soap |/jsonrpc ' '$work/out'"
check "the demo prints the login" "grep -q 'Sign in as admin with the password admin' '$work/out'"
central_pid=$(pgrep -f -n "qfcentral -f -a $address -p 1231")
web_pid=$(pgrep -f -n "qfws -f -a 127.0.0.1 -p $port -d $work/build/demo/web")
check "the central server runs" "[ -n '$central_pid' ]"
check "the web service runs" "[ -n '$web_pid' ]"
check "the central server answers on $address:1231" \
  "/usr/bin/python3 -c 'import socket; socket.create_connection((\"$address\", 1231), 5)'"
check "the web service points at the central server" \
  "grep -q '<DefaultCentralServer value=\"$address\" />' '$work/build/demo/web/preferences.cfg'"
# The web service listens on 127.0.0.1 alone: the demo login must not reach other machines.
listeners=$(ss -Hltn "sport = :$port" | awk '{print $4}' | sort -u | tr '\n' ' ')
check "the web service listens on 127.0.0.1 only (ss: $listeners)" "[ '$listeners' = '127.0.0.1:$port ' ]"

# The printed URLs answer: the WSDL, and a browser's GET on the SOAP and JSON-RPC URLs gets a
# short note labelled as plain text.
check "GET $base/WSDL answers the WSDL" \
  "curl -s -f '$base/WSDL' | grep -q 'definitions'"
for path in Soap json; do
  curl -s -D "$work/head-$path" -o "$work/body-$path" "$base/$path"
  check "GET $base/$path answers 405" "head -n 1 '$work/head-$path' | grep -q ' 405 '"
  check "GET $base/$path is labelled plain text" \
    "grep -qi '^Content-Type: text/plain; charset=utf-8' '$work/head-$path'"
  check "GET $base/$path says how to call it" "grep -q 'POST' '$work/body-$path'"
done

# The C example of README.md, compiled and run as the README says.
sed -n '/^## Calling the gateway from C/,/^## /p' "$source_dir/README.md" >"$work/readme-c"
sed -n '/^```c$/,/^```$/p' "$work/readme-c" | sed '1d;$d' >"$work/example.c"
sed -n '/^```sh$/,/^```$/p' "$work/readme-c" | grep -E '^(cc |QF_WS_DATA_DIR=)' >"$work/example.sh"
check "README.md has the C example and its commands" \
  "[ -s '$work/example.c' ] && [ \$(wc -l <'$work/example.sh') -eq 2 ]"
(cd "$work" && bash "$work/example.sh") >"$work/example-out" 2>&1
check "the README's C example builds and signs in to the demo" \
  "grep -q '<session>[^<][^<]*</session>' '$work/example-out'"

agent_pid=$(pgrep -f -n "qfupdater -f -a $address -p $agent_port")
check "the update agent runs" "[ -n '$agent_pid' ]"
# The agent command as printed: two lines joined at the trailing backslash.
agent_command=$(grep -A1 'qfcentral agent ' "$work/out" | sed 's/\\$//' | tr -d '\n')
check "the demo prints the agent command" "[ -n \"\$agent_command\" ]"
eval "$agent_command" >"$work/agent-out" 2>&1
check "the printed agent command uploads and installs" "grep -q '^update: ok' '$work/agent-out'"
check "the demo package ran" \
  "grep -q 'installed by the update agent' '$work/build/demo/agent/installed.txt'"

# Ctrl-C in a terminal reaches the whole foreground process group. The programs are outside
# it, so that only the demo takes the signal and stops them in order (a program that took it
# first could end before the demo noticed the Ctrl-C, and look as if it ended by itself).
for pid in "$central_pid" "$web_pid" "$agent_pid"; do
  group=$(ps -o pgid= -p "${pid:-0}" | tr -d ' ')
  check "program $pid runs outside the demo's process group" "[ -n '$group' ] && [ '$group' != '$demo_pid' ]"
done
kill -INT -- "-$demo_pid"
for _ in $(seq 200); do
  kill -0 "$demo_pid" 2>/dev/null || break
  sleep 0.1
done
check "the demo ends on SIGINT" "! kill -0 $demo_pid 2>/dev/null"
wait "$demo_pid"
check "the demo exits with 0" "[ $? -eq 0 ]"
check "the demo says it stops" "grep -q '^Stopping ...' '$work/out'"
check "the demo does not take Ctrl-C for a program that ended by itself" \
  "! grep -q 'A program ended by itself' '$work/out'"
check "the central server stopped" "! kill -0 ${central_pid:-0} 2>/dev/null"
check "the web service stopped" "! kill -0 ${web_pid:-0} 2>/dev/null"
check "the update agent stopped" "! kill -0 ${agent_pid:-0} 2>/dev/null"
check "the central server stopped cleanly" \
  "grep -q 'Listening stopped on port \[1231\].' '$work/build/demo/central.log'"
check "the demo data is in the store" "[ -s '$work/build/demo/central/central.sqlite' ]"
if [ "$failed" -ne 0 ]; then
  echo "--- demo output"; cat "$work/out"
  echo "--- central log"; tail -n 20 "$work/build/demo/central.log"
  echo "--- agent command"; cat "$work/agent-out" 2>/dev/null
  echo "--- agent log"; tail -n 20 "$work/build/demo/agent.log" 2>/dev/null
  echo "--- C example"; cat "$work/example-out" 2>/dev/null
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
