#!/usr/bin/env bash
# Two bridges linked through the relay, all three real programs on loopback:
# bridge A carries a simplestream feed, bridge B (receive switch on) plays what
# A sends on the PulseAudio test server's null sink. The sink's monitor is
# recorded and must hold A's 1 kHz tone, whole.
#   two_bridges_test.sh <path to vemostream> <path to vemostream-relay>
# Needs the test PulseAudio server (scripts/pulse-test-env start). Without one
# the test is skipped (status 77), unless VEMO_REQUIRE_SERVICES=1 makes that a
# failure.
set -u

BRIDGE=$1
RELAY=$2
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for f in "$WORK"/relay.log "$WORK"/a/out.txt "$WORK"/b/out.txt "$WORK"/a/logfiles/* "$WORK"/b/logfiles/*; do
    [ -f "$f" ] && { echo "--- $f"; tail -n 60 "$f"; }
  done
  exit 1
}

# Waits up to $3 seconds (default 30) for a fixed text in a file.
wait_for() {
  local tries=$(( ${3:-30} * 10 ))
  for _ in $(seq 1 "$tries"); do
    # shellcheck disable=SC2086  # $1 may be a glob
    grep -qF -- "$2" $1 2>/dev/null && return 0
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
IDLE_PORT=$(free_port 2)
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
"$RELAY" --config "$WORK/relay.json" >"$WORK/relay.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 100); do
  [ -s "$WORK/relay-ca.pem" ] && (exec 3<>"/dev/tcp/127.0.0.1/$RELAY_PORT") 2>/dev/null && break
  sleep 0.1
done
[ -s "$WORK/relay-ca.pem" ] || fail "the relay wrote no CA"

export API_URL_PROD="https://localhost:$RELAY_PORT/" AUDIO_SERVER_URL_PROD=localhost
export AUDIO_SERVER_PORT_PROD=$RELAY_PORT SSL_CERT_FILE="$WORK/relay-ca.pem"

# Bridge A: the feed on FEED_PORT, talkgroup 100.
mkdir -p "$WORK/a" "$WORK/b"
cat >"$WORK/a/config.json" <<EOF
{"api_key": "$KEY_A", "log_level": "DEBUG", "channels": {"link": {"mode": "VOX",
  "input_device": {"name": "trunk-recorder simplestream via UDP", "port": $FEED_PORT, "talkgroups": [100]}}}}
EOF
# Bridge B: an idle feed, and the test sink as its output, with a jitter
# cushion for a loaded machine's late packets.
cat >"$WORK/b/config.json" <<EOF
{"api_key": "$KEY_B", "log_level": "DEBUG", "channels": {"link": {"mode": "VOX",
  "input_device": {"name": "trunk-recorder simplestream via UDP", "port": $IDLE_PORT, "talkgroups": [100]},
  "output_device": {"name": "pulse - vemo_test_sink", "id": 0, "pulse_sink_name": "vemo_test_sink"},
  "rx_jitter_ms": 200}}}
EOF
(cd "$WORK/a" && exec "$BRIDGE" --headless --nogui -c config.json >out.txt 2>&1) &
PIDS+=($!)
PID_A=$!
(cd "$WORK/b" && exec "$BRIDGE" --headless --nogui --enable_rx -c config.json >out.txt 2>&1) &
PIDS+=($!)
PID_B=$!

for side in a b; do
  wait_for "$WORK/$side/logfiles/app*.log" "sending login message for link" ||
    fail "bridge $side did not log in on channel link"
done

# Record the sink's monitor while A's feed carries 1.02 s of a 1 kHz tone.
parec -d vemo_test_sink.monitor --format=s16le --rate=16000 --channels=1 --latency-msec=50 >"$WORK/monitor.raw" &
PIDS+=($!)
PAREC=$!
sleep 0.3
python3 - "$FEED_PORT" <<'EOF' || fail "could not send the feed"
import json, math, socket, struct, sys, time
port = int(sys.argv[1])
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
meta = json.dumps({"event": "audio", "talkgroup": 100, "src": 4711, "audio_sample_rate": 16000}).encode()
start = time.monotonic()
for n in range(17):
    pcm = b"".join(struct.pack("<h", int(10000 * math.sin(2 * math.pi * 1000 * (n * 960 + i) / 16000)))
                   for i in range(960))
    sock.sendto(struct.pack("<I", len(meta)) + meta + pcm, ("127.0.0.1", port))
    time.sleep(max(0, start + (n + 1) * 0.06 - time.monotonic()))
EOF
wait_for "$WORK/b/logfiles/app*.log" "tx_start 4711" 15 || fail "bridge B never heard A's tx_start"
wait_for "$WORK/b/logfiles/app*.log" "deleted audio player on tx_end" 15 || fail "bridge B never heard A's tx_end"
sleep 1
kill "$PAREC"

python3 - "$WORK/monitor.raw" <<'EOF' || fail "the tone was not heard whole on bridge B's sink"
import struct, sys
data = open(sys.argv[1], "rb").read()
s = struct.unpack("<%dh" % (len(data) // 2), data)
loud = [i for i, v in enumerate(s) if abs(v) > 2000]
if not loud:
    sys.exit("nothing loud on the sink")
first, last = loud[0], loud[-1]
seconds = (last - first) / 16000
crossings = sum(1 for k in range(first + 1, last) if (s[k - 1] < 0) != (s[k] < 0))
hz = crossings / 2 / seconds
print(f"heard {seconds:.3f} s at {hz:.0f} Hz")
# 17 packets of 60 ms; one packet of slack at the recorder's edges.
if not (0.95 <= seconds <= 1.10 and abs(hz - 1000) <= 15):
    sys.exit(f"expected 1.02 s at 1000 Hz")
EOF

# The relay told B who spoke: A's member id fills the sender's key.
grep -q "received audio data for channel link from 11 " "$WORK"/b/logfiles/app*.log ||
  fail "B's packets do not carry A's member id 11"

for pid in $PID_A $PID_B; do
  kill -INT "$pid"
  wait "$pid"
  status=$?
  [ "$status" -eq 0 ] || fail "a bridge ended with status $status after SIGINT"
done
echo "PASS"
