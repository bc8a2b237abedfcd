#!/usr/bin/python3
"""How much later than a plain sound client's click a key's chord sounds.

    /usr/bin/python3 bench/key_to_sound.py path/to/quaverly [path/to/other/quaverly]

Each program runs in its own end-to-end session (Xvfb, openbox, trayer, a
null sink) with its tall window shown. A plain client (pacat, with the
server's default buffering) keeps a stream open on the same sink. For each
trial the key for pad 1 goes to the X server (XTest, in this process) and a
click goes to the plain client's stream at the same moment, the click on
the right channel only. The sink's monitor is recorded: the chord's first
sound on the left channel against the click's first sample on the right
gives how much later the key sounds than the click, whatever the recording
started with. The plain client's stream had run dry before each click, so
its click plays as soon as the sink takes it; the difference is the
program's own latency from key to sound: the window system, its main
thread, the engine and its stream's buffer. With two programs both are
measured in this one run. A report, never a verdict: the exit code only says
whether the figures could be taken.
"""

import ctypes
import os
import statistics
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import harness  # noqa: E402

RATE = 48000
TRIALS = 10
APART = 4.0  # seconds between trials: the chord and its tail have faded by then
PADDING = 2.5  # seconds of silence behind each click, more than the plain client's prebuffering
CLICK = 96  # frames of a 12 kHz tone
ONSET = 1e-3


class Keyboard:
    """Key presses sent straight to the X server, with no process started."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(display.encode())
        if not self.display:
            raise harness.Failure(f"cannot open display {display}")
        self.one = self.x11.XKeysymToKeycode(self.display, ord("1"))

    def key(self, down):
        self.xtst.XTestFakeKeyEvent(self.display, self.one, 1 if down else 0, 0)
        self.x11.XFlush(self.display)


def click_bytes():
    frames = [(0.0, 0.5 * ((-1) ** i)) for i in range(CLICK)]  # 12 kHz: two samples a period
    frames += [(0.0, 0.0)] * int(PADDING * RATE)
    return b"".join(struct.pack("<ff", left, right) for left, right in frames)


def onsets(path):
    """(chord, click) first sample of each trial's sound in the recording."""
    data = open(path, "rb").read()
    n = len(data) // 8
    samples = struct.unpack("<%df" % (2 * n), data[: 8 * n])
    left, right = samples[0::2], samples[1::2]
    found, i = [], 0
    while i < n:
        # The click: the right channel's second difference, which a 12 kHz
        # tone has about 8000 times stronger than the chord's tones.
        if i >= 2 and abs(right[i] - 2 * right[i - 1] + right[i - 2]) > 0.5:
            click = i - 2
            chord = next((j for j in range(max(0, click - RATE // 10), min(n, click + RATE // 5))
                          if abs(left[j]) > ONSET), None)
            if chord is not None:
                found.append((chord, click))
            i = click + int(APART * RATE / 2)
            continue
        i += 1
    return found


def measure(program):
    result = {}

    def scenario(session):
        session.start_and_open_tall()
        session.run(["xdotool", "mousemove", "5", "5"])
        keyboard = Keyboard(session.env["DISPLAY"])
        path = os.path.join(session.dir, "monitor.raw")
        parec = subprocess.Popen(["parec", "-d", "test.monitor", "--raw", "--format=float32le", f"--rate={RATE}",
                                  "--channels=2", "--latency-msec=20"], env=session.env,
                                 stdout=open(path, "wb"), stderr=session.log("parec"))
        plain = subprocess.Popen(["pacat", "--playback", "-d", "test", "--raw", "--format=float32le",
                                  f"--rate={RATE}", "--channels=2"], env=session.env, stdin=subprocess.PIPE,
                                 stderr=session.log("pacat"))
        harness.check(harness.eventually(lambda: os.path.exists(path) and os.path.getsize(path) > 0),
                      "the monitor records")
        click = click_bytes()
        time.sleep(APART)
        for _ in range(TRIALS):
            keyboard.key(True)
            plain.stdin.write(click)
            plain.stdin.flush()
            time.sleep(0.3)
            keyboard.key(False)
            time.sleep(APART)
        plain.stdin.close()
        plain.wait(harness.GENEROUS)
        parec.send_signal(2)
        parec.wait(harness.GENEROUS)
        result["lags"] = [(chord - click) * 1000.0 / RATE for chord, click in onsets(path)]

    if harness.run(scenario, program) != 0 or not result.get("lags"):
        return None
    return result["lags"]


def main():
    programs = sys.argv[1:]
    if not programs:
        print(__doc__, file=sys.stderr)
        return 2
    medians = []
    for program in programs:
        lags = measure(program)
        if lags is None:
            print(f"key to sound: could not measure {program}", file=sys.stderr)
            return 1
        medians.append(statistics.median(lags))
        print(f"key to sound, later than the plain client's click: median {medians[-1]:.1f} ms, "
              f"{min(lags):.1f} to {max(lags):.1f} ms over {len(lags)} trials  {program}", flush=True)
    if len(medians) == 2:
        print(f"key to sound: second - first = {medians[1] - medians[0]:+.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
