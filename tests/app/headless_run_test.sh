#!/usr/bin/env bash
# Runs the program the way a user does: headless without GUI until Ctrl-C, and
# the start-up failures that must end it with a clear message.
#   headless_run_test.sh <path to vemostream>
set -u

BIN=$1
WORK=$(mktemp -d)
PID=
HOLDER=
cleanup() {
  if [ -n "$PID" ] && kill -0 "$PID" 2>/dev/null; then kill -KILL "$PID"; fi
  if [ -n "$HOLDER" ]; then kill "$HOLDER" 2>/dev/null; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
cd "$WORK"

fail() {
  echo "FAIL: $*"
  for f in out.txt err.txt logfiles/*; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; }; done
  exit 1
}

# Waits up to 30 s for a pattern in a file.
wait_for() {
  for _ in $(seq 1 300); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# The endpoints must not come from whoever runs the test.
unset API_URL_PROD AUDIO_SERVER_URL_PROD AUDIO_SERVER_PORT_PROD

echo "== headless, no GUI, no API key: runs until interrupted"
echo '{"api_key": "", "log_level": "INFO", "channels": {}}' >quiet.json
"$BIN" --headless --nogui -c quiet.json >out.txt 2>err.txt &
PID=$!
wait_for out.txt "No API key found" || fail "no 'No API key found' on standard output"
grep -qF '"api_key":"********"' out.txt || fail "masked configuration not logged"
kill -0 "$PID" 2>/dev/null || fail "program ended on its own"
kill -INT "$PID"
wait "$PID"
status=$?
PID=
[ "$status" -eq 0 ] || fail "exit status $status after SIGINT, expected 0"
log=$(ls logfiles/app*.log) || fail "no log file"
grep -qE '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8},[0-9]{3} - INFO - Shutting down\.\.\. - [0-9]+$' "$log" ||
  fail "no 'Shutting down...' record in $log"

echo "== start-up summary; a key without endpoints is a warning naming the variable and web/.env"
echo '{"api_key": "k", "log_level": "INFO", "channels": {"a": {}, "b": {}}}' >keyed.json
"$BIN" --headless --nogui -c keyed.json >out.txt 2>err.txt &
PID=$!
wait_for out.txt "Configured channels: 2" || fail "no channel count in the summary"
kill -INT "$PID"
wait "$PID"
PID=
for line in " - INFO - VemoStream " ", environment PROD - " " - INFO - GUI off - " \
  " - INFO - Endpoints: API_URL_PROD missing, AUDIO_SERVER_URL_PROD missing, AUDIO_SERVER_PORT_PROD 443 - " \
  " - WARNING - API_URL_PROD is not set: " " - WARNING - AUDIO_SERVER_URL_PROD is not set: "; do
  grep -qF -- "$line" out.txt || fail "summary lacks '$line'"
done
grep -F "API_URL_PROD is not set" out.txt | grep -qF "web/.env" || fail "warning does not name web/.env"
grep -qF "no answer (not an https URL: apikey/channels)" out.txt || fail "the request's own line is gone"
[ ! -s err.txt ] || fail "standard error is not empty"

echo "== GUI port in use: one error line, no library internals"
python3 -c '
import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print(s.getsockname()[1], flush=True)
time.sleep(600)' >busy_port.txt &
HOLDER=$!
for _ in $(seq 1 300); do [ -s busy_port.txt ] && break; sleep 0.1; done
BUSY=$(head -1 busy_port.txt)
[ -n "$BUSY" ] || fail "no port held"
echo "{\"api_key\": \"\", \"gui_port\": $BUSY, \"channels\": {}}" >busy.json
"$BIN" --headless -c busy.json >out.txt 2>err.txt &
PID=$!
wait_for out.txt "is in use" || fail "no port-in-use line"
kill -INT "$PID"
wait "$PID"
PID=
kill "$HOLDER"; wait "$HOLDER" 2>/dev/null; HOLDER=
grep -qF " - ERROR - GUI port $BUSY on 127.0.0.1 is in use; set gui_port in busy.json - " out.txt ||
  fail "port-in-use line differs"
[ "$(grep -c -- ' - ERROR - ' out.txt)" -eq 1 ] || fail "more than one error line"
! grep -qiE "boost|\.hpp|function '" out.txt err.txt || fail "library internals shown"

echo "== --version"
"$BIN" --version >out.txt 2>err.txt || fail "--version failed"
grep -qE '^vemostream [0-9]+\.[0-9]+\.[0-9]+$' out.txt || fail "--version prints '$(cat out.txt)'"

echo "== missing configuration file"
"$BIN" --headless --nogui -c absent.json >out.txt 2>err.txt
status=$?
[ "$status" -eq 1 ] || fail "exit status $status for a missing file, expected 1"
grep -q "absent.json" err.txt || fail "message does not name the file"

echo "== malformed configuration file"
printf '{\n  "api_key": "",\n  "channels": {,}\n}\n' >broken.json
"$BIN" --headless --nogui -c broken.json >out.txt 2>err.txt
status=$?
[ "$status" -eq 1 ] || fail "exit status $status for a malformed file, expected 1"
grep -q "broken.json.*line 3, column" err.txt || fail "message lacks file, line and column"

echo "== unknown environment"
"$BIN" --headless --nogui -c quiet.json -e STAGING >out.txt 2>err.txt
status=$?
[ "$status" -ne 0 ] || fail "unknown environment accepted"
grep -q "QA, UAT or PROD" err.txt || fail "message does not name the environments"

echo "== bad audio server port"
AUDIO_SERVER_PORT_PROD=https "$BIN" --headless --nogui -c quiet.json >out.txt 2>err.txt
status=$?
[ "$status" -ne 0 ] || fail "bad port accepted"
grep -q "AUDIO_SERVER_PORT_PROD" err.txt || fail "message does not name the variable"

echo "PASS"
