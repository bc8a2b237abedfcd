#!/usr/bin/python3
"""Start-up time to the tray icon and memory of the real program, each in an
end-to-end session (Xvfb, openbox, trayer, a null sink):

    /usr/bin/python3 bench/start_memory.py TRAY_WATCH MINIMAL PIANO PROGRAM[=PIANO] [PROGRAM[=PIANO]...]

Start to tray: tray_watch starts a program and reports the milliseconds from
its exec to its icon being mapped inside the tray's panel; the minimal Qt
tray program (MINIMAL) and each PROGRAM are started alternately, several
times, and the medians are printed side by side with their ratio.

Memory: each PROGRAM, beside a copy of the generated piano (PIANO, a
Resources/Piano folder), is started and VmRSS read from /proc once the piano
is ready at the device's rate (the window never shown), and again after the
window was shown from the tray, the piano went into the running engine and
the window was hidden. With two programs the second's figures are also
given as a ratio of the first's. A program given with =PIANO gets that
piano instead (an older build with the piano it generated, say).

A report, never a verdict: the exit code only says whether the figures
could be taken.
"""

import os
import shutil
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import harness  # noqa: E402

RUNS = 7
SETTLE = 2.0  # seconds after the window is hidden


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def with_session(program, piano, scenario):
    """Runs scenario(session) in a fresh session whose program sits beside the generated piano."""
    session = harness.Session(program)
    try:
        session.start_x()
        session.start_sound()
        shutil.copytree(piano, os.path.join(session.dir, "app", "Resources", "Piano"))
        session.write_settings(harness.SETTINGS)
        scenario(session)
        return True
    except (harness.Failure, ValueError) as failure:
        print("start_memory:", failure, file=sys.stderr)
        return False
    finally:
        session.close()


def memory(program, piano):
    result = {}

    def scenario(session):
        process = session.start_program()
        harness.check(harness.eventually(lambda: "[audio] piano ready at" in session.log_text()), "the piano is ready")
        result["plain"] = rss_mib(process.pid)
        icon = session.tray_icon()
        harness.check(icon is not None, "the tray icon is in the tray")
        harness.click_centre(session, icon)
        harness.check(harness.eventually(session.main_window) is not None, "the window shows")
        harness.check(harness.eventually(session.piano_in_engine), "the piano is in the running engine")
        harness.key(session, "Escape")
        harness.check(harness.eventually(lambda: session.main_window() is None), "Escape hides the window")
        time.sleep(SETTLE)
        result["hidden"] = rss_mib(process.pid)

    if not with_session(program, piano, scenario) or len(result) != 2:
        return None
    return result


def start_times(watch, minimal, pianos, programs):
    """Medians of RUNS starts of the minimal program and of each program, alternating, in one session."""
    times = {p: [] for p in [minimal, *programs]}

    def scenario(session):
        for _ in range(RUNS):
            for program in times:
                out = session.run([watch, program if program == minimal else session_program(session, program)])
                times[program].append(float(out.strip()))

    copies = {}

    def session_program(session, program):
        # Each program runs as a copy in a folder of its own beside its own
        # copy of the piano, as the program is installed.
        if program not in copies:
            top = os.path.join(session.dir, f"app{len(copies)}")
            os.makedirs(os.path.join(top, "bin"))
            shutil.copytree(pianos[program], os.path.join(top, "Resources", "Piano"))
            copies[program] = os.path.join(top, "bin", "quaverly")
            shutil.copy2(program, copies[program])
        return copies[program]

    if not with_session(programs[0], pianos[programs[0]], scenario):
        return None
    return {p: statistics.median(t) for p, t in times.items()}


def main():
    if len(sys.argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    watch, minimal, piano = (os.path.abspath(a) for a in sys.argv[1:4])
    pianos = {}
    for arg in sys.argv[4:]:
        program, _, own = arg.partition("=")
        pianos[os.path.abspath(program)] = os.path.abspath(own or piano)
    programs = list(pianos)

    medians = start_times(watch, minimal, pianos, programs)
    if medians is None:
        print("start to tray: could not measure", file=sys.stderr)
        return 1
    print(f"start to tray, median of {RUNS}: minimal Qt tray program {medians[minimal]:.1f} ms")
    for program in programs:
        print(f"start to tray, median of {RUNS}: {medians[program]:.1f} ms, "
              f"{medians[program] / medians[minimal]:.2f} x the minimal program  {program}", flush=True)

    figures = []
    for program in programs:
        m = memory(program, pianos[program])
        if m is None:
            print(f"memory: could not measure {program}", file=sys.stderr)
            return 1
        figures.append(m)
        print(f"memory: VmRSS {m['plain']:.1f} MiB with the piano ready, {m['hidden']:.1f} MiB hidden "
              f"after being shown  {program}", flush=True)
    if len(figures) == 2:
        print(f"memory: second / first = {figures[1]['plain'] / figures[0]['plain']:.2f} with the piano ready, "
              f"{figures[1]['hidden'] / figures[0]['hidden']:.2f} hidden")
    return 0


if __name__ == "__main__":
    sys.exit(main())
