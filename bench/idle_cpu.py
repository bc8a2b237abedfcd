#!/usr/bin/python3
"""CPU the real program takes while its face is shown and nothing happens.

    /usr/bin/python3 bench/idle_cpu.py path/to/quaverly [path/to/other/quaverly]

Starts each program in its own end-to-end session (Xvfb, openbox, trayer,
a null sink), opens the tall window from the tray, lets it settle, then reads
the process's user and system time from /proc over a window of several
seconds: the whole process, and each of its threads by name (the main
thread draws and presents the face; the sound and MIDI threads make up most
of the rest). With a second program both are measured in this one run and
the ratios printed. A report, never a verdict: the exit code only says whether the
measurement could be taken.
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "e2e"))
import e2e  # noqa: E402

SETTLE = 3.0  # seconds after the window shows and the piano is in
WINDOW = 20.0  # seconds measured: a clock tick is 0.05 % of a core over it
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(path):
    with open(path) as f:
        # The command name may hold spaces: fields count from after its ')'.
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def threads(pid):
    """CPU seconds by thread name; threads sharing a name are summed, the
    main thread is named "main"."""
    seconds = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = "main" if tid == str(pid) else f.read().strip()
            used = cpu_seconds(f"/proc/{pid}/task/{tid}/stat")
        except OSError:
            continue  # the thread ended meanwhile
        seconds[name] = seconds.get(name, 0.0) + used
    return seconds


def measure(program):
    """The whole process's and each thread's share of one core, in %."""
    result = {}

    def scenario(session):
        process, _ = session.start_and_open_tall()
        time.sleep(SETTLE)
        whole = f"/proc/{process.pid}/stat"
        start_whole, start_threads, start = cpu_seconds(whole), threads(process.pid), time.monotonic()
        time.sleep(WINDOW)
        used_whole, end_threads = cpu_seconds(whole) - start_whole, threads(process.pid)
        elapsed = time.monotonic() - start
        e2e.check(process.poll() is None, "the program still runs")
        per_thread = {name: 100.0 * (used - start_threads.get(name, 0.0)) / elapsed
                      for name, used in end_threads.items()}
        result["percent"] = (100.0 * used_whole / elapsed, per_thread)

    if e2e.run(scenario, program) != 0 or "percent" not in result:
        return None
    return result["percent"]


def ratio(after, before):
    return f"{after / before:.2f}" if before > 0 else "-"


def main():
    programs = sys.argv[1:]
    if not programs:
        print(__doc__, file=sys.stderr)
        return 2
    figures = []
    for program in programs:
        percent = measure(program)
        if percent is None:
            print(f"idle cpu: could not measure {program}", file=sys.stderr)
            return 1
        figures.append(percent)
        whole, per_thread = percent
        print(f"idle cpu: {whole:.2f} % of a core  {program}", flush=True)
        for name, share in sorted(per_thread.items(), key=lambda item: -item[1]):
            print(f"  {name:<20} {share:6.2f} %", flush=True)
    if len(figures) == 2:
        (first, first_threads), (second, second_threads) = figures
        print(f"idle cpu: second / first = {ratio(second, first)}")
        for name in sorted(set(first_threads) | set(second_threads)):
            a, b = first_threads.get(name, 0.0), second_threads.get(name, 0.0)
            print(f"  {name:<20} {a:6.2f} % -> {b:6.2f} %  ratio {ratio(b, a)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
