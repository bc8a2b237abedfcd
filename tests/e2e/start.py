#!/usr/bin/python3
"""What a start loads: the tray icon comes up before the libraries that only
later work needs. FFmpeg's come with the piano's first decode and libcurl with
the first update check, five seconds after the start, each through a library
of the program's own.

    /usr/bin/python3 tests/e2e/start.py [path/to/quaverly]
"""

import os
import sys
import time

import harness
from harness import check, eventually


def mapped(pid):
    """The names of the files mapped into the process."""
    with open(f"/proc/{pid}/maps") as f:
        return {os.path.basename(line.split()[-1]) for line in f if len(line.split()) >= 6}


def has(names, prefix):
    return any(name.startswith(prefix) for name in names)


def scenario(session):
    started = time.monotonic()
    program = session.start_program()
    check(eventually(lambda: session.tray_icon_now() is not None), "the tray icon is in the tray")
    at_tray = mapped(program.pid)
    # The first check may have begun already on a machine slow enough to
    # take most of its five seconds to the icon.
    if time.monotonic() - started < 4.0:
        check(not has(at_tray, "libcurl") and not has(at_tray, "libquaverly_http"),
              "the start loads no HTTP client")
    else:
        print("start: the icon came too late to see what the start alone loaded")

    check(eventually(lambda: "piano notes decoded" in session.log_text()), "the piano is decoded")
    check(has(mapped(program.pid), "libavcodec"), "decoding the piano loaded FFmpeg")

    check(eventually(lambda: "[update] " in session.log_text()), "the first update check has run")
    after_check = mapped(program.pid)
    check(has(after_check, "libquaverly_http") and has(after_check, "libcurl"), "the check loaded the HTTP client")
    check(program.poll() is None, "the program still runs")


if __name__ == "__main__":
    sys.exit(harness.run(scenario))
