#!/usr/bin/env bash
# Two bridges linked through the relay, all three real programs on loopback:
# bridge A keys by voice on the PulseAudio test server's pipe source; bridge B
# (receive switch on) plays what A sends on the test server's null sink. The
# sink's monitor is recorded and must hold A's tone, whole and at pitch, and B
# learns A's source name. B's own feed during A's burst is held back by the
# relay's floor control. Then the relay is killed and started again: both
# bridges log in again and the next burst goes through.
#   two_bridges_test.sh <path to vemostream> <path to vemostream-relay>
# Needs the test PulseAudio server (scripts/pulse-test-env start). Without one
# the test is skipped (status 77), unless VEMO_REQUIRE_SERVICES=1 makes that a
# failure.
set -u

BRIDGE=$1
RELAY=$2
AUDIO="python3 $(dirname "$0")/two_bridges_audio.py"
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$WORK"
  wait 2>/dev/null
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  curl -s --cacert "$WORK/relay-ca.pem" "https://localhost:$RELAY_PORT/metrics" | grep -v "^#"
  for f in "$WORK"/relay.log "$WORK"/a/out.txt "$WORK"/b/out.txt "$WORK"/a/logfiles/* "$WORK"/b/logfiles/*; do
    [ -f "$f" ] && { echo "--- $f"; grep -v " - DEBUG - " "$f" | tail -n 40; }
  done
  exit 1
}

# Occurrences of a fixed text in a bridge's log.
count_in_log() { cat "$WORK/$1"/logfiles/app*.log 2>/dev/null | grep -cF -- "$2"; }
# Waits up to $4 seconds (default 30) until a bridge's log holds a text at
# least $3 times.
wait_log() {
  local tries=$(( ${4:-30} * 10 ))
  for _ in $(seq 1 "$tries"); do
    [ "$(count_in_log "$1" "$2")" -ge "$3" ] && return 0
    sleep 0.1
  done
  return 1
}

if ! pactl info >/dev/null 2>&1 || ! pactl list short sinks | grep -q vemo_test_sink; then
  if [ "${VEMO_REQUIRE_SERVICES:-0}" = 1 ]; then fail "no PulseAudio test server (scripts/pulse-test-env start)"; fi
  echo "SKIP: no PulseAudio test server; run scripts/pulse-test-env start"
  exit 77
fi

free_port() {
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, int(sys.argv[1])); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' "$1"
}
RELAY_PORT=$(free_port 1)
FEED_PORT=$(free_port 2)
KEY_A=key-a-$RANDOM$RANDOM
KEY_B=key-b-$RANDOM$RANDOM

cat >"$WORK/relay.json" <<EOF
{
    "listen": [{"address": "127.0.0.1", "port": $RELAY_PORT}],
    "server_names": ["localhost", "127.0.0.1"],
    "channels": [{"id": "link", "name": "Link", "description": "Two sites"}],
    "members": [
        {"id": 11, "name": "Site A", "api_key": "$KEY_A", "channels": ["link"]},
        {"id": 22, "name": "Site B", "api_key": "$KEY_B", "channels": ["link"]}
    ]
}
EOF
start_relay() {
  "$RELAY" --config "$WORK/relay.json" >>"$WORK/relay.log" 2>&1 &
  RELAY_PID=$!
  PIDS+=("$RELAY_PID")
  for _ in $(seq 1 100); do
    [ -s "$WORK/relay-ca.pem" ] && (exec 3<>"/dev/tcp/127.0.0.1/$RELAY_PORT") 2>/dev/null && return 0
    sleep 0.1
  done
  fail "the relay did not start"
}
start_relay
metric() {
  curl -s --cacert "$WORK/relay-ca.pem" "https://localhost:$RELAY_PORT/metrics" | awk -v m="$1" '$1 == m {print $2}'
}

export API_URL_PROD="https://localhost:$RELAY_PORT/" AUDIO_SERVER_URL_PROD=localhost
export AUDIO_SERVER_PORT_PROD=$RELAY_PORT SSL_CERT_FILE="$WORK/relay-ca.pem"

# Bridge A: keyed by voice on the pipe source.
mkdir -p "$WORK/a" "$WORK/b"
cat >"$WORK/a/config.json" <<EOF
{"api_key": "$KEY_A", "log_level": "DEBUG", "channels": {"link": {"mode": "VOX",
  "audio_threshold": 40, "vox_silence_time": 0.6, "source_name": "Site A radio",
  "input_device": {"name": "pulse - vemo_test_source", "pulse_source_name": "vemo_test_source"}}}}
EOF
# Bridge B: a simplestream feed on FEED_PORT and the test sink as its output,
# with a jitter cushion for a loaded machine's late packets.
cat >"$WORK/b/config.json" <<EOF
{"api_key": "$KEY_B", "log_level": "DEBUG", "channels": {"link": {"mode": "VOX",
  "input_device": {"name": "trunk-recorder simplestream via UDP", "port": $FEED_PORT, "talkgroups": [100]},
  "output_device": {"name": "pulse - vemo_test_sink", "id": 0, "pulse_sink_name": "vemo_test_sink"},
  "rx_jitter_ms": 200}}}
EOF
$AUDIO feed-pipe "$WORK" &
PIDS+=($!)
(cd "$WORK/a" && exec "$BRIDGE" --headless --nogui -c config.json >out.txt 2>&1) &
PIDS+=($!)
PID_A=$!
(cd "$WORK/b" && exec "$BRIDGE" --headless --nogui --enable_rx -c config.json >out.txt 2>&1) &
PIDS+=($!)
PID_B=$!

LOGIN="sending login message for link"
HEARD_END="deleted audio player on tx_end"

# One burst of A's: a tone at $1 Hz for $2 seconds on the pipe source,
# recorded from B's sink and checked. With a fourth argument B's own feed sends
# during the burst.
burst() {
  local hz=$1 length=$2 tag=$3 b_talks=${4:-}
  local ends
  ends=$(count_in_log b "$HEARD_END")
  parec -d vemo_test_sink.monitor --format=s16le --rate=16000 --channels=1 --latency-msec=50 \
    >"$WORK/monitor-$tag.raw" &
  local parec=$!
  PIDS+=("$parec")
  sleep 0.3
  local feeder=
  if [ -n "$b_talks" ]; then
    $AUDIO send-feed "$FEED_PORT" 500 "$WORK/feed-$tag" &
    feeder=$!
    PIDS+=("$feeder")
  fi
  touch "$WORK/tone-$hz-$length"
  if [ -n "$b_talks" ]; then
    # While A holds the channel (the pipe may hold a moment of silence before
    # the tone; the relay's gauge says when A's transmission is open).
    for _ in $(seq 1 200); do
      [ "$(metric 'vemo_relay_channel_talkers{channel="link"}')" = 1 ] && break
      sleep 0.05
    done
    [ "$(metric 'vemo_relay_channel_talkers{channel="link"}')" = 1 ] || fail "burst $tag: A did not key"
    touch "$WORK/feed-$tag"
    wait "$feeder" || fail "could not send B's feed"
  fi
  wait_log b "$HEARD_END" $((ends + 1)) 15 || fail "burst $tag: bridge B never heard A's tx_end"
  sleep 1
  kill "$parec"
  $AUDIO check "$WORK/monitor-$tag.raw" "$hz" "$length" || fail "burst $tag: A's tone was not heard whole on B's sink"
}

for side in a b; do
  wait_log "$side" "$LOGIN" 1 || fail "bridge $side did not log in on channel link"
done
sleep 0.5

echo "== A's burst is heard on B; B's own feed meanwhile is held back by the floor"
# A long burst, so B's feed surely falls inside it.
burst 1000 3.0 first b-talks
[ "$(count_in_log b "tx_start Site A radio")" -ge 1 ] || fail "bridge B did not get A's source name"
# The relay told B who spoke: A's member id fills the sender's key.
[ "$(count_in_log b "received audio data for channel link from 11 ")" -ge 1 ] ||
  fail "B's packets do not carry A's member id 11"
[ "$(count_in_log b "Started transmission on channel link")" -ge 1 ] || fail "B's feed did not transmit"
dropped=$(metric vemo_relay_dropped_floor_total)
[ "${dropped:-0}" -gt 0 ] || fail "the relay relayed B's transmission during A's (floor drops: ${dropped:-none})"

echo "== the relay restarts; both bridges log in again and the next burst goes through"
kill -KILL "$RELAY_PID"
wait "$RELAY_PID" 2>/dev/null
start_relay
for side in a b; do
  wait_log "$side" "$LOGIN" 2 || fail "bridge $side did not log in again after the relay's restart"
done
sleep 0.5
burst 700 1.02 second

for pid in $PID_A $PID_B; do
  kill -INT "$pid"
  wait "$pid"
  status=$?
  [ "$status" -eq 0 ] || fail "a bridge ended with status $status after SIGINT"
done
echo "PASS"
