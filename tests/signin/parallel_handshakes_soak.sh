#!/usr/bin/env bash
# Parallel Negotiate handshakes under load on the ThreadSanitizer build: runs
# NegotiateTest.test_parallel_handshakes ROUNDS times in a row (default 20), each round with a
# realm, qfcentral and qfws of its own, while two other end-to-end tests (implicit sessions
# shared by many connections, and SOAP sessions) run over and over beside it. Fails when a
# round fails, when a test beside it fails, or when any program wrote a ThreadSanitizer report.
# Not part of make test; run it after `make build-tsan`:
#
#   tests/signin/parallel_handshakes_soak.sh [ROUNDS] [BUILD_DIR]     (BUILD_DIR: build-tsan)
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
rounds=${1:-20}
build=$(cd "${2:-$root/build-tsan}" && pwd) || exit 2
python=/usr/bin/python3
programs=(--gateway "$build/bin/qfws" --central "$build/bin/qfcentral")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
reports=$build/tsan-soak-reports
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="suppressions=$root/tests/tsan.supp log_path=$reports/report second_deadlock_stack=1"
export PYTHONPATH=$root/tests/pylib

# beside NAME SCRIPT: runs SCRIPT until the stop file exists; counts runs and failures in
# $work/NAME.runs and $work/NAME.failures, and keeps the output of failed runs.
beside() {
  local name=$1 script=$2 runs=0 failures=0
  while [ ! -e "$work/stop" ]; do
    if ! "$python" "$script" "${programs[@]}" >"$work/$name.out" 2>&1; then
      failures=$((failures + 1))
      cp "$work/$name.out" "$work/$name.failed-$failures"
    fi
    runs=$((runs + 1))
  done
  echo "$runs" >"$work/$name.runs"
  echo "$failures" >"$work/$name.failures"
}

beside implicit "$root/tests/signin/implicit_session_test.py" &
first=$!
beside session "$root/tests/session/soap_session_test.py" &
second=$!

status=0
passed=0
failed=0
for round in $(seq 1 "$rounds"); do
  start=$SECONDS
  if "$python" "$root/tests/signin/signin_test.py" "${programs[@]}" \
    NegotiateTest.test_parallel_handshakes >"$work/round.out" 2>&1; then
    passed=$((passed + 1))
    echo "round $round: passed ($((SECONDS - start)) s)"
  else
    echo "round $round: FAILED"
    cat "$work/round.out"
    failed=1
    status=1
    break
  fi
done

touch "$work/stop"
wait "$first" "$second"
for name in implicit session; do
  runs=$(cat "$work/$name.runs")
  failures=$(cat "$work/$name.failures")
  echo "beside: $name ran $runs times, $failures failed"
  if [ "$failures" -gt 0 ]; then
    status=1
    tail -n 60 "$work/$name".failed-*
  fi
done

report_files=("$reports"/*)
if [ -e "${report_files[0]}" ]; then
  echo "ThreadSanitizer reports: ${#report_files[@]} file(s) in $reports"
  head -n 80 "${report_files[@]}"
  status=1
fi
echo "parallel handshakes: $passed passed, $failed failed"
exit $status
