#!/usr/bin/python3
"""How the program starts and ends from a terminal: without a display, with
Ctrl-C, and beside an instance whose socket queue is full.

    /usr/bin/python3 tests/e2e/shell.py [path/to/quaverly]
"""

import os
import resource
import signal
import socket
import subprocess
import sys

import harness
from harness import GENEROUS, Failure, check, eventually


def run_program(session, args, env):
    """The program run to its end with `env`; a start that does not end is a failure."""
    try:
        return subprocess.run([session.program, *args], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=GENEROUS)
    except subprocess.TimeoutExpired:
        raise Failure(f"quaverly {' '.join(args)} did not end")


def markers(session):
    return [name for name in session.crash_files() if name.startswith(("running-", "ended-"))]


def without_display(session):
    env = dict(session.env)
    del env["DISPLAY"]
    return env


def start_in_terminal(session):
    """A start as a terminal's foreground program makes it: Ctrl-C's SIGINT
    has its default action, whatever this script was started with."""
    return session.spawn([session.program], "quaverly",
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def flood(address):
    """Connections queued at the instance's socket until its queue is full."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    queued = []
    while len(queued) < hard - 64:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect(address)
        except BlockingIOError:
            s.close()
            return queued
        queued.append(s)
    raise Failure(f"the socket's queue took {len(queued)} connections and was still not full")


def scenario(session):
    # No display: one clear line, an error code, and no run marker.
    for what, env, said in [
        ("DISPLAY unset", without_display(session), "no graphical session (DISPLAY is not set)"),
        ("a display that does not exist", dict(session.env, DISPLAY=":4711"), 'cannot open the X display ":4711"'),
    ]:
        r = run_program(session, [], env)
        check(r.returncode == 1, f"{what}: the start ends with code 1 ({r.returncode})")
        check(r.stderr.strip() == f"Quaverly: {said}; start it from a desktop session.",
              f"{what}: it says so on standard error: {r.stderr.strip()!r}")
        check(markers(session) == [], f"{what}: no run marker is left: {markers(session)}")
    r = run_program(session, ["--quit"], without_display(session))
    check(r.returncode == 0 and r.stderr == "", f"--quit without a display and without an instance ends with code 0 "
                                                f"({r.returncode}, {r.stderr.strip()!r})")

    # Ctrl-C in the terminal ends the run without counting it as a crash.
    first = start_in_terminal(session)
    check(eventually(lambda: f"running-{first.pid}" in session.crash_files()), "a start writes its run marker")
    check(session.tray_icon() is not None, "and puts its icon in the tray")
    first.send_signal(signal.SIGINT)
    check(first.wait(GENEROUS) == -signal.SIGINT, f"SIGINT ends the program by the signal ({first.returncode})")
    check(markers(session) == [], f"and leaves no run marker: {markers(session)}")
    second = start_in_terminal(session)
    check(eventually(lambda: f"running-{second.pid}" in session.crash_files()), "the next start marks its run")
    check(session.tray_icon() is not None, "and runs")
    check(markers(session) == [f"running-{second.pid}"],
          f"and finds no ended run to report: {markers(session)}")

    # An instance that cannot take connections as fast as they come (stopped
    # here, so that nothing drains its queue) is still alive: a start waits
    # for it, then gives up with a message instead of running beside it.
    address = os.path.join(session.env["XDG_RUNTIME_DIR"], "brelvin.quaverly")
    second.send_signal(signal.SIGSTOP)
    queued = flood(address)
    try:
        r = run_program(session, [], session.env)
    finally:
        for s in queued:
            s.close()
        second.send_signal(signal.SIGCONT)
    check(r.returncode == 1, f"a start beside a busy instance ends with code 1 ({r.returncode})")
    check(r.stderr.strip() == "Quaverly: an instance is running but does not answer; try again in a moment.",
          f"and says why: {r.stderr.strip()!r}")
    check(markers(session) == [f"running-{second.pid}"],
          f"the busy instance's run marker stays as it was: {markers(session)}")

    # --quit needs no display to reach the instance.
    r = run_program(session, ["--quit"], without_display(session))
    check(r.returncode == 0, f"--quit without a display ends with code 0 ({r.returncode}, {r.stderr.strip()!r})")
    check(second.wait(GENEROUS) == 0, "and the instance quits with code 0")
    check(markers(session) == [], f"leaving no run marker: {markers(session)}")


if __name__ == "__main__":
    sys.exit(harness.run(scenario))
