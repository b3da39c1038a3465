#!/usr/bin/env python3
"""Audio helpers of two_bridges_test.sh.

  two_bridges_audio.py feed-pipe <folder>        write the test pipe source in real
      time: silence, and a tone whenever a file tone-<hz>-<seconds> appears in
      the folder (removed once played); ends when the folder is gone
  two_bridges_audio.py send-feed <port> <hz> <trigger>   0.48 s of a tone as
      simplestream datagrams (talkgroup 100, unit 4711) on 127.0.0.1:<port>, in
      real time, as soon as the file <trigger> exists (made ready beforehand, so
      a slow start of this program does not delay them)
  two_bridges_audio.py check <raw file> <hz> <seconds>   the recording (s16le,
      16 kHz, mono) holds one tone of that length at <hz>; prints what it heard
"""
import glob
import json
import math
import os
import socket
import struct
import sys
import time

RATE = 16000
FIFO = os.environ.get("VEMO_TEST_SOURCE_FIFO", "/tmp/vemo-test-source.fifo")


def tone(hz, first, count, peak):
    return b"".join(struct.pack("<h", int(peak * math.sin(2 * math.pi * hz * (first + i) / RATE)))
                    for i in range(count))


def feed_pipe(folder):
    fifo = os.open(FIFO, os.O_WRONLY)
    chunk = 320  # 20 ms
    start = time.monotonic()
    sent = 0

    def write(data):
        nonlocal sent
        os.write(fifo, data)
        sent += 1
        time.sleep(max(0.0, start + sent * 0.02 - time.monotonic()))

    while os.path.isdir(folder):
        requests = glob.glob(os.path.join(folder, "tone-*"))
        if requests:
            hz, seconds = requests[0].rsplit("-", 2)[1:]
            for k in range(round(float(seconds) / 0.02)):
                write(tone(int(hz), k * chunk, chunk, 12000))
            os.remove(requests[0])
        write(bytes(2 * chunk))


def send_feed(port, hz, trigger):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    meta = json.dumps({"event": "audio", "talkgroup": 100, "src": 4711, "audio_sample_rate": RATE}).encode()
    datagrams = [struct.pack("<I", len(meta)) + meta + tone(hz, n * 960, 960, 10000) for n in range(8)]
    while not os.path.exists(trigger):
        time.sleep(0.01)
    start = time.monotonic()
    for n, datagram in enumerate(datagrams):
        sock.sendto(datagram, ("127.0.0.1", port))
        time.sleep(max(0.0, start + (n + 1) * 0.06 - time.monotonic()))


def check(path, want, length):
    data = open(path, "rb").read()
    s = struct.unpack("<%dh" % (len(data) // 2), data)
    loud = [i for i, v in enumerate(s) if abs(v) > 2000]
    if not loud:
        sys.exit("nothing loud on the sink")
    first, last = loud[0], loud[-1]
    seconds = (last - first) / RATE
    crossings = sum(1 for k in range(first + 1, last) if (s[k - 1] < 0) != (s[k] < 0))
    hz = crossings / 2 / seconds
    print(f"heard {seconds:.3f} s at {hz:.0f} Hz")
    # The voice key may take up to one 60 ms packet to open, and the
    # recorder's edges blur another. A gap in playback shows as a lower pitch
    # over the span.
    if not (length - 0.12 <= seconds <= length + 0.08 and abs(hz - want) <= want * 0.015):
        sys.exit(f"expected about {length} s at {want} Hz")


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "feed-pipe":
        feed_pipe(sys.argv[2])
    elif command == "send-feed":
        send_feed(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    elif command == "check":
        check(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
    else:
        sys.exit(__doc__)
