#!/usr/bin/python3
"""With every processor the test may use kept busy, a chord held for four
seconds plays without a gap, from its first sound through its release and
the reverb's tail.

    /usr/bin/python3 tests/e2e/busy.py [path/to/quaverly]

The output stream starts about two 128-frame periods ahead of the sink, on
a sound thread at real-time priority, and each underrun doubles its buffer,
up to the sound server's usual 20 ms. The first chord is played at the short
buffer and its gaps are reported. Then the program is stopped twice for
60 ms, which runs its stream dry as a stall would, and a chord must play
whole at the buffer the stream settled on.

A machine this busy (its kernel does not preempt kernel work) still holds
the stream up now and then past any buffer a player could play through: on
the machine this was written on about one chord in six showed a gap of
about 90 ms even at the settled 20 ms. So up to TRIES chords are played and
one of them must be whole; every chord's gaps are reported.

The sound is recorded from the null sink's monitor and checked by content:
a gap, the sink finding the stream's buffer empty, reaches the monitor as a
run of exact silence inside the chord. Every thread of the test's sound
server is given real-time priority, so that what is checked is the
program's side. Where the system grants the program's sound thread or the
server no real-time priority, the recordings are made and reported, and
gaps are not held against the program.
"""

import os
import signal
import subprocess
import sys
import time

import e2e
from e2e import check

RATE = 48000
HELD = 4.0  # seconds the key is held
# Seconds from the chord's first sound that are checked: a live chord sounds
# for 1.9 s, then its release and the reverb fade out.
CHECKED = 3.5
# The sink inserts silence a period at a time (128 frames or more); a sum of
# three tones is never this close to zero for this many samples in a row.
GAP_SAMPLES = 16
SILENCE = 1e-6
LOUD = 1e-3
LOUD_NEAR = RATE // 200  # 5 ms
# Two periods of 128 frames are 5.3 ms; doubled twice they reach the 20 ms
# that the stream grows to at most (once doubled, 10.7 ms).
SETTLED_US = 15000
TRIES = 3


def gaps(x):
    """Runs of (nearly) exact silence inside sound: at least GAP_SAMPLES
    long, with sound well above the last bit of a 16-bit sample on both
    sides within LOUD_NEAR samples. A decaying tail that fades into the
    bottom bits is no gap. Each as (start, length)."""
    found, run = [], 0
    for i, v in enumerate(x):
        if abs(v) < SILENCE:
            run += 1
            continue
        if run >= GAP_SAMPLES:
            start = i - run
            before = x[max(0, start - LOUD_NEAR):start]
            after = x[i:i + LOUD_NEAR]
            if before and max(map(abs, before)) > LOUD and max(map(abs, after)) > LOUD:
                found.append((start, run))
        run = 0
    return found


def stream_latency_us(session):
    """What the sound server holds for the program's stream and its sink
    ahead of the sound, by the server's own account."""
    total = 0
    for line in session.run(["pactl", "list", "sink-inputs"]).splitlines():
        if "Buffer Latency:" in line or "Sink Latency:" in line:
            total += int(line.split(":")[1].split()[0])
    return total


def sound_thread_is_realtime(pid):
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if f.read().strip() != "audio-output":
                    continue
            # The policy is field 41 of stat, counted from after the name.
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                policy = int(f.read().rsplit(")", 1)[1].split()[38])
            return policy in (os.SCHED_FIFO, os.SCHED_RR)
        except OSError:
            continue
    return False


def scenario(session):
    program, _ = session.start_and_open_tall()
    realtime = e2e.eventually(lambda: sound_thread_is_realtime(program.pid), 5.0)
    print(f"the program's sound thread runs at real-time priority: {realtime}", flush=True)
    server = next(p for p in session.processes if p.args[0] == "pulseaudio")
    server_realtime = subprocess.run(["chrt", "--rr", "--all-tasks", "--pid", "5", str(server.pid)],
                                     capture_output=True).returncode == 0
    print(f"every thread of the sound server runs at real-time priority: {server_realtime}", flush=True)

    burners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in os.sched_getaffinity(0)]
    try:
        def hold_one():
            session.run(["xdotool", "keydown", "1"])
            time.sleep(HELD)
            session.run(["xdotool", "keyup", "1"])

        first = e2e.record_while(session, hold_one, after=CHECKED, rate=RATE)
        # A stopped program is a stall the stream cannot ride out.
        def settled():
            if stream_latency_us(session) > SETTLED_US:
                return True
            os.kill(program.pid, signal.SIGSTOP)
            time.sleep(0.06)
            os.kill(program.pid, signal.SIGCONT)
            return False

        check(e2e.eventually(settled), f"after running dry the stream holds {stream_latency_us(session)} us")
        tries = []
        while len(tries) < TRIES and (not tries or tries[-1]):
            x = e2e.record_while(session, hold_one, after=CHECKED, rate=RATE)
            start = next(i for i, v in enumerate(x) if abs(v) > LOUD)
            sound = x[start:start + int(CHECKED * RATE)]
            peak = max(abs(v) for v in sound)
            check(peak > 0.05, f"the held chord sounds (peak {peak:.3f})")
            tries.append(gaps(sound))
    finally:
        for b in burners:
            b.kill()
        for b in burners:
            b.wait()

    start = next(i for i, v in enumerate(first) if abs(v) > LOUD)
    print(f"the first chord, at the short buffer: {describe(gaps(first[start:start + int(CHECKED * RATE)]))}",
          flush=True)
    report = f"{len(burners)} busy processes: " + "; ".join(describe(found) for found in tries)
    dry = [line for line in session.log_text().splitlines() if "ran dry" in line]
    print(f"{report}; the program logged {dry or 'no underrun'}", flush=True)
    if realtime and server_realtime:
        check(not tries[-1], f"a chord held {HELD} s plays without a gap ({report})")
    else:
        print("no real-time priority here: gaps are reported, not checked", flush=True)


def describe(found):
    return f"{len(found)} gaps" + (
        " (" + ", ".join(f"{n} samples at {at / RATE:.3f} s" for at, n in found[:5]) + ")" if found else "")


if __name__ == "__main__":
    sys.exit(e2e.run(scenario))
