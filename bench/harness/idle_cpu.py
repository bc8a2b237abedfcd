#!/usr/bin/python3
"""CPU the real program takes while its face is shown and nothing happens,
and the buffer its output stream keeps.

    /usr/bin/python3 bench/idle_cpu.py path/to/quaverly [path/to/other/quaverly]

Starts each program in its own end-to-end session (Xvfb, openbox, trayer,
a null sink), opens the tall window from the tray, lets it settle, then reads
the process's user and system time from /proc over a window of several
seconds: the whole process, and each of its threads by name (the main
thread draws and presents the face; the sound and MIDI threads make up most
of the rest), and the sound server's own time beside it, since a shorter
buffer makes the server work more often too. It does so twice: first with
no take, then after recording one (a take present, neither saved nor
dropped). It also reads what the sound server says it holds for the
program's stream (pactl's Buffer Latency and Sink Latency). With a second
program both are measured in this one run and the ratios printed. A report,
never a verdict: the exit code only says whether the measurement could be
taken.
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import harness  # noqa: E402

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


RECORD = (26, 658)  # the record button of the tall face


def stream_latency(session):
    """(Buffer Latency, Sink Latency) in ms of the program's stream."""
    values = {}
    for line in session.run(["pactl", "list", "sink-inputs"]).splitlines():
        for name in ("Buffer Latency", "Sink Latency"):
            if line.strip().startswith(name + ":"):
                values[name] = int(line.split(":")[1].split()[0]) / 1000.0
    return values.get("Buffer Latency", float("nan")), values.get("Sink Latency", float("nan"))


def window_of(process, server):
    """The whole process's, each thread's and the sound server's share of
    one core over WINDOW seconds, in %."""
    whole, server_stat = f"/proc/{process.pid}/stat", f"/proc/{server.pid}/stat"
    start_whole, start_server = cpu_seconds(whole), cpu_seconds(server_stat)
    start_threads, start = threads(process.pid), time.monotonic()
    time.sleep(WINDOW)
    used_whole, used_server = cpu_seconds(whole) - start_whole, cpu_seconds(server_stat) - start_server
    end_threads = threads(process.pid)
    elapsed = time.monotonic() - start
    harness.check(process.poll() is None, "the program still runs")
    per_thread = {name: 100.0 * (used - start_threads.get(name, 0.0)) / elapsed
                  for name, used in end_threads.items()}
    return 100.0 * used_whole / elapsed, per_thread, 100.0 * used_server / elapsed


def measure(program):
    """For no take and a take present: the window's figures; and the stream's latency."""
    result = {}

    def scenario(session):
        process, (x, y) = session.start_and_open_tall()
        server = next(p for p in session.processes if p.args[0] == "pulseaudio")
        time.sleep(SETTLE)
        result["latency"] = stream_latency(session)
        result["no take"] = window_of(process, server)
        # A take of a few chords: the count-in takes two seconds at 120 bpm.
        session.run(["xdotool", "mousemove", str(x + RECORD[0]), str(y + RECORD[1]), "click", "1"])
        time.sleep(2.5)
        for _ in range(3):
            harness.key(session, "1")
            time.sleep(0.3)
        session.run(["xdotool", "click", "1"])
        time.sleep(SETTLE)
        result["take present"] = window_of(process, server)

    if harness.run(scenario, program) != 0 or "take present" not in result:
        return None
    return result


def ratio(after, before):
    return f"{after / before:.2f}" if before > 0 else "-"


def main():
    programs = sys.argv[1:]
    if not programs:
        print(__doc__, file=sys.stderr)
        return 2
    figures = []
    for program in programs:
        measured = measure(program)
        if measured is None:
            print(f"idle cpu: could not measure {program}", file=sys.stderr)
            return 1
        figures.append(measured)
        buffer_ms, sink_ms = measured["latency"]
        print(f"stream latency: buffer {buffer_ms:.2f} ms, sink {sink_ms:.2f} ms  {program}", flush=True)
        for state in STATES:
            whole, per_thread, server = measured[state]
            print(f"idle cpu, {state}: {whole:.2f} % of a core, sound server {server:.2f} %  {program}", flush=True)
            for name, share in sorted(per_thread.items(), key=lambda item: -item[1]):
                print(f"  {name:<20} {share:6.2f} %", flush=True)
    if len(figures) == 2:
        first, second = figures
        print(f"stream buffer latency: second / first = {ratio(second['latency'][0], first['latency'][0])}")
        for state in STATES:
            (a, a_threads, a_server), (b, b_threads, b_server) = first[state], second[state]
            print(f"idle cpu, {state}: second / first = {ratio(b, a)}; sound server {ratio(b_server, a_server)}")
            for name in sorted(set(a_threads) | set(b_threads)):
                x, y = a_threads.get(name, 0.0), b_threads.get(name, 0.0)
                print(f"  {name:<20} {x:6.2f} % -> {y:6.2f} %  ratio {ratio(y, x)}")
    return 0


STATES = ("no take", "take present")


if __name__ == "__main__":
    sys.exit(main())
