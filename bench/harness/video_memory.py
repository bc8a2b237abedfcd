#!/usr/bin/python3
"""The real program's memory around a video export, each program in an
end-to-end session of its own (Xvfb, openbox, trayer, a null sink):

    /usr/bin/python3 bench/video_memory.py [--cores LIST] [--runs N] PIANO PROGRAM [PROGRAM...]

Each PROGRAM is started beside a copy of PIANO (a Resources/Piano folder,
as tools/make-piano makes it), its tall window opened, and a take recorded
with the pads: a chord each half second, pads 1 to 7 in turn, for 9 s after
the count-in, which the take rounds up to five bars of 2 s. Its video is
the take twice and the end card: 21.8 s, 654 frames. Then VmRSS is read
("before"), the kernel's peak of resident memory
is reset, and the pointer goes down on Video, which starts the export; the
button is held, so that no dialog opens. The peak is the kernel's VmHWM once
the log says the video is made; "after" is VmRSS 15 s later. With
--cores, every program runs under taskset with that list (0-3, say).
Programs take turns, run by run, so that a load that comes and goes falls
on each; medians are printed with every run's figures, and with two
programs the second's figures beside the first's.

A report, never a verdict: the exit code only says whether the figures
could be taken.
"""

import argparse
import os
import re
import shutil
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import harness  # noqa: E402
from export import RECORD  # noqa: E402

VIDEO = (214, 658)  # the tall face's Video button with a take present
PLAYED = 9.0  # seconds of pads; the take is 10 s
AFTER = 15.0
MADE = re.compile(r"\[video\] (\d+) frames in ([0-9.]+) s on (\d+) cores(: failed)?")


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise ValueError(f"no {field} for process {pid}")


def mib(kib):
    return kib / 1024.0


def export_memory(program, piano, cores):
    """One export's figures, or None when they could not be taken."""
    result = {}
    session = harness.Session(program)
    try:
        session.start_x()
        session.start_sound()
        shutil.copytree(piano, os.path.join(session.dir, "app", "Resources", "Piano"))
        session.write_settings(harness.SETTINGS)
        if cores:
            session.start_program = lambda *args: session.spawn(
                ["taskset", "-c", cores, session.program, *args], "quaverly")
        process, (wx, wy) = session.start_and_open_tall()

        def at(point):
            return [str(wx + point[0]), str(wy + point[1])]

        session.run(["xdotool", "mousemove", *at(RECORD), "click", "1"])
        time.sleep(2.5)  # the count-in
        start = time.monotonic()
        pad = 0
        while time.monotonic() - start < PLAYED:
            key = str(pad % 7 + 1)
            session.run(["xdotool", "keydown", key])
            time.sleep(0.3)
            session.run(["xdotool", "keyup", key])
            time.sleep(0.2)
            pad += 1
        session.run(["xdotool", "mousemove", *at(RECORD), "click", "1"])
        time.sleep(3.0)  # the last chord dies away, the face settles

        result["before"] = mib(status_kib(process.pid, "VmRSS"))
        with open(f"/proc/{process.pid}/clear_refs", "w") as f:
            f.write("5")  # resets VmHWM to the current VmRSS
        logged = len(session.log_text())
        session.run(["xdotool", "mousemove", *at(VIDEO), "mousedown", "1"])

        def made():
            return MADE.search(session.log_text()[logged:])
        line = harness.eventually(made, harness.GENEROUS * 6)
        harness.check(line is not None, "the video is made")
        harness.check(line.group(4) is None, "the export did not fail")
        result["peak"] = mib(status_kib(process.pid, "VmHWM"))
        result["frames"], result["seconds"], result["workers"] = \
            int(line.group(1)), float(line.group(2)), int(line.group(3))
        time.sleep(AFTER)
        result["after"] = mib(status_kib(process.pid, "VmRSS"))
        session.run(["xdotool", "mouseup", "1"])
        return result
    except (harness.Failure, ValueError, OSError) as failure:
        print("video_memory:", failure, file=sys.stderr)
        return None
    finally:
        session.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cores", default="")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("piano")
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    piano = os.path.abspath(args.piano)
    programs = [os.path.abspath(p) for p in args.programs]
    runs = {p: [] for p in programs}
    with open("/proc/loadavg") as f:
        print(f"load average at the start: {f.read().split()[0]}"
              + (f"; every program under taskset -c {args.cores}" if args.cores else ""), flush=True)
    for run in range(args.runs):
        for program in programs:
            figures = export_memory(program, piano, args.cores)
            if figures is None:
                print(f"could not measure {program}", file=sys.stderr)
                return 1
            runs[program].append(figures)
            print(f"run {run + 1}: before {figures['before']:.1f} MiB, peak {figures['peak']:.1f} MiB, "
                  f"after {figures['after']:.1f} MiB; {figures['frames']} frames in {figures['seconds']:.1f} s "
                  f"on {figures['workers']} workers  {program}", flush=True)
    medians = {}
    for program in programs:
        medians[program] = {k: statistics.median(r[k] for r in runs[program]) for k in ("before", "peak", "after")}
        m = medians[program]
        print(f"median of {args.runs}: before {m['before']:.1f} MiB, peak {m['peak']:.1f} MiB "
              f"({m['peak'] - m['before']:+.1f}), after {m['after']:.1f} MiB ({m['after'] - m['before']:+.1f})  "
              f"{program}")
    if len(programs) == 2:
        first, second = (medians[p] for p in programs)
        print(f"second against first: peak {second['peak'] / first['peak']:.2f}x, "
              f"after less before {second['after'] - second['before']:+.1f} against "
              f"{first['after'] - first['before']:+.1f} MiB")
    with open("/proc/loadavg") as f:
        print(f"load average at the end: {f.read().split()[0]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
