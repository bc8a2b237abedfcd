#!/usr/bin/python3
"""With every processor kept busy, whether a chord held for four seconds
plays without a gap of the program's making, from its first sound through
its release and the reverb's tail. A harness run by hand, never a test: how
often a busy machine holds up a real-time thread is the machine's, so it
reports what it heard and fails only to say that the settled chord had a
gap.

    /usr/bin/python3 bench/busy_sound.py [path/to/quaverly]

The output stream starts about two 128-frame periods ahead of the sink, on
a sound thread at real-time priority; each underrun doubles its buffer, up
to the sound server's usual 20 ms, and 20 s without one halve it again. The first chord is played at the
short buffer and its gaps are reported: on the machine this was written on
about one such chord in ten had a gap of about 90 ms of the program's own
while every core was busy. Then the program is stopped for 60 ms at a time,
which runs its stream dry as a stall would, until it has logged two
underruns and its stream has settled on the longest buffer, and the second
chord must be whole.

The sound is recorded from the null sink's monitor and checked by content:
a gap, the sink finding a stream's buffer empty, reaches the monitor as a
run of exact silence inside the chord (on the left channel). A machine this
busy (its kernel does not preempt kernel work) now and then holds up the
sink itself, which then finds every stream short at once; so a probe, a
plain client with a buffer as short as the program's first one, plays a
12 kHz tone on the right channel all along, and a gap of the chord that a
gap of the probe's overlaps is the sink's, not the program's. Every thread
of the test's sound server and the probe run at real-time priority, as the
program's sound thread does; where the system grants the program or the
server none, the recordings are made and reported, and gaps are not held
against the program.
"""

import os
import signal
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import harness  # noqa: E402
from harness import check  # noqa: E402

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
NEAR = RATE // 200  # 5 ms
# Two periods of 128 frames are 5.3 ms; doubled twice they reach the 20 ms
# that the stream grows to at most.
SETTLING_UNDERRUNS = 2
# The probe: 12 kHz at a quarter period's phase, so that no sample is zero;
# its second difference is 2 * PROBE on every sample, the chord's a
# thousandth of that.
PROBE = 0.18
PROBE_SECONDS = 90


def runs(flags):
    """(start, length) of each run of true flags at least GAP_SAMPLES long."""
    found, run = [], 0
    for i, flag in enumerate(flags):
        if flag:
            run += 1
            continue
        if run >= GAP_SAMPLES:
            found.append((i - run, run))
        run = 0
    if run >= GAP_SAMPLES:
        found.append((len(flags) - run, run))
    return found


def chord_gaps(left):
    """Runs of exact silence with sound well above the last bit of a 16-bit
    sample on both sides within NEAR samples: a tail fading into the bottom
    bits is no gap."""
    def inside(start, length):
        before, after = left[max(0, start - NEAR):start], left[start + length:start + length + NEAR]
        return before and after and max(map(abs, before)) > LOUD and max(map(abs, after)) > LOUD
    return [(s, n) for s, n in runs([abs(v) < SILENCE for v in left]) if inside(s, n)]


def probe_gaps(right):
    quiet = [i >= 2 and abs(right[i] - 2 * right[i - 1] + right[i - 2]) < PROBE / 2 for i in range(len(right))]
    return runs(quiet)


def own_gaps(left, right):
    """The chord's gaps that no gap of the probe's overlaps (within NEAR)."""
    probe = probe_gaps(right)
    return [(s, n) for s, n in chord_gaps(left)
            if not any(ps < s + n + NEAR and s - NEAR < ps + pn for ps, pn in probe)]


def channels(path):
    data = open(path, "rb").read()
    n = len(data) // 8
    samples = struct.unpack("<%df" % (2 * n), data[: 8 * n])
    return samples[0::2], samples[1::2]


def describe(found):
    return f"{len(found)}" + (" (" + ", ".join(f"{n} samples at {s / RATE:.3f} s" for s, n in found[:5]) + ")"
                              if found else "")


def underruns_logged(session):
    """The underruns the program has logged, a line for each burst."""
    total = 0
    for line in session.log_text().splitlines():
        if "ran dry: " in line:
            total += int(line.split("ran dry: ")[1].split()[0])
    return total


def thread_is_realtime(pid, name):
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if f.read().strip() != name:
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
    realtime = harness.eventually(lambda: thread_is_realtime(program.pid, "audio-output"), 5.0)
    print(f"the program's sound thread runs at real-time priority: {realtime}", flush=True)
    server = next(p for p in session.processes if p.args[0] == "pulseaudio")
    server_realtime = subprocess.run(["chrt", "--rr", "--all-tasks", "--pid", "5", str(server.pid)],
                                     capture_output=True).returncode == 0
    print(f"every thread of the sound server runs at real-time priority: {server_realtime}", flush=True)

    tone = os.path.join(session.dir, "probe.raw")
    with open(tone, "wb") as f:
        period = b"".join(struct.pack("<ff", 0.0, v) for v in (PROBE, PROBE, -PROBE, -PROBE))
        f.write(period * (PROBE_SECONDS * RATE // 4))
    probe = session.spawn(["chrt", "--rr", "5", "pacat", "--playback", "-d", "test", "--raw", "--format=float32le",
                           f"--rate={RATE}", "--channels=2", "--latency-msec=5", tone], "probe")
    path = os.path.join(session.dir, "monitor.raw")
    parec = subprocess.Popen(["parec", "-d", "test.monitor", "--raw", "--format=float32le", f"--rate={RATE}",
                              "--channels=2", "--latency-msec=20"], env=session.env,
                             stdout=open(path, "wb"), stderr=session.log("parec"))

    def probe_sounds():
        left, right = channels(path)
        return len(right) > RATE // 10 and not probe_gaps(right[-RATE // 20:])

    check(harness.eventually(probe_sounds), "the monitor records the probe")

    def hold_chord(after):
        """Holds pad 1 and waits until the monitor holds CHECKED seconds
        of it: the chord's first sample on the left channel."""
        session.run(["xdotool", "keydown", "1"])
        time.sleep(HELD)
        session.run(["xdotool", "keyup", "1"])

        def recorded():
            left, _ = channels(path)
            start = next((i for i in range(after, len(left)) if abs(left[i]) > LOUD), None)
            return start if start is not None and len(left) - start >= CHECKED * RATE else None

        start = harness.eventually(recorded)
        check(start is not None, "the monitor recorded the chord")
        return start

    burners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in os.sched_getaffinity(0)]
    try:
        first = hold_chord(len(channels(path)[0]))

        # A stopped program is a stall the stream cannot ride out; each
        # underrun doubles the buffer, and two bring it to its longest.
        def settled():
            done = underruns_logged(session)
            if done >= SETTLING_UNDERRUNS:
                return True
            os.kill(program.pid, signal.SIGSTOP)
            time.sleep(0.06)
            os.kill(program.pid, signal.SIGCONT)
            harness.eventually(lambda: underruns_logged(session) > done, 10.0)
            return False

        check(harness.eventually(settled), f"the stream ran dry {underruns_logged(session)} times")
        second = hold_chord(len(channels(path)[0]))
    finally:
        for b in burners:
            b.kill()
        for b in burners:
            b.wait()
        parec.send_signal(signal.SIGINT)
        parec.wait(harness.GENEROUS)
        probe.kill()

    left, right = channels(path)
    span = int(CHECKED * RATE)
    reports = []
    for name, start in (("first, short buffer", first), ("second, settled", second)):
        l, r = left[start:start + span], right[start:start + span]
        peak = max(abs(v) for v in l)
        check(peak > 0.05, f"the {name} chord sounds (peak {peak:.3f})")
        reports.append((name, chord_gaps(l), own_gaps(l, r)))
    report = f"{len(burners)} busy processes; " + "; ".join(
        f"{name} chord: gaps {describe(all_gaps)}, of them the program's own {describe(own)}"
        for name, all_gaps, own in reports)
    dry = [line for line in session.log_text().splitlines() if "ran dry" in line]
    print(f"{report}; the program logged {dry or 'no underrun'}", flush=True)
    if realtime and server_realtime:
        check(not reports[-1][2], f"a chord held {HELD} s plays without a gap of its own ({report})")
    else:
        print("no real-time priority here: gaps are reported, not checked", flush=True)


if __name__ == "__main__":
    sys.exit(harness.run(scenario))
