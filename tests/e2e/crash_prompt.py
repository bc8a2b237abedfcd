#!/usr/bin/python3
"""After a run killed outright, the next start asks whether to mail a crash
report: "Send report..." hands the mail link to the desktop's opener (a fake
xdg-open first on the program's PATH, which Qt's generic desktop services
start for mailto: links) and deletes the crash files; "Not now" deletes
them and opens nothing.

    /usr/bin/python3 tests/e2e/crash_prompt.py [path/to/quaverly]
"""

import os
import re
import signal
import subprocess
import sys
import time
import urllib.parse

import harness
from harness import (ENDED_TITLE, FAULT_TITLE, GENEROUS, answer_crash_prompt, check, crash_prompt_window, eventually,
                     install_fake_opener, opener_calls)

def kill_outright(session, program):
    check(eventually(lambda: f"running-{program.pid}" in session.crash_files()), "the program runs")
    check(session.tray_icon() is not None, "and puts its icon in the tray")
    program.send_signal(signal.SIGKILL)
    program.wait(GENEROUS)
    check(f"running-{program.pid}" in session.crash_files(), "kill -KILL leaves the run marker")


def start_and_wait_for_prompt(session, title):
    started = time.monotonic()
    program = session.start_program()
    shown = eventually(lambda: crash_prompt_window(session), GENEROUS + 6.0)
    waited = time.monotonic() - started
    check(shown is not None and shown[1] == title, f"the next start asks {title!r}: {shown}")
    check(waited >= 6.0, f"the question comes 6 s after the start at the earliest ({waited:.1f} s)")
    return program


def scenario(session):
    calls = install_fake_opener(session)
    home = session.env["HOME"]

    # A run killed outright, with a panic and a fault report beside its marker.
    first = session.start_program()
    kill_outright(session, first)
    panic = (f"Quaverly 1.2.2 panicked: panicked at {home}/src/synth.cpp:10:5:\n"
             "chord table empty\n\n  0  quaverly  +0x1a2b\n")
    fault = "Quaverly 1.2.2 quit unexpectedly: SIGSEGV\n  0  quaverly  +0x10\n"
    with open(os.path.join(session.crash, f"panic-{first.pid}.txt"), "w") as f:
        f.write(panic)
    with open(os.path.join(session.crash, f"fault-{first.pid}.txt"), "w") as f:
        f.write(fault)

    second = start_and_wait_for_prompt(session, FAULT_TITLE)
    check(f"ended-{first.pid}" in session.crash_files(), "the start marked the killed run as ended")
    answer_crash_prompt(session, "Return")
    check(eventually(lambda: len(opener_calls(calls)) == 1), "Send report hands a link to the desktop's opener")
    args = open(os.path.join(calls, opener_calls(calls)[0])).read().splitlines()
    check(len(args) == 1, f"the opener gets the link alone: {args}")
    head, _, body = args[0].partition("&body=")
    check(re.fullmatch(r"mailto:[^?&]+@[^?&]+\?subject=Quaverly%201\.2\.2%20crash%20report", head) is not None,
          f"a mailto link to the support address with the subject: {head}")
    check(re.fullmatch(r"([A-Za-z0-9._~-]|%[0-9A-F]{2})*", body) is not None, "the body is percent-encoded")
    text = urllib.parse.unquote(body, errors="strict")
    check(text.startswith("Quaverly 1.2.2 (7), "), f"the report names the build: {text[:80]!r}")
    ended_line = f"A run ended without quitting (ended-{first.pid}).\n"
    scrubbed_panic = panic.replace(home, "~")
    for what, piece in (("the ended marker", ended_line), ("the fault report", fault),
                        ("the panic report", scrubbed_panic), ("the end of the log", "\nLast log lines:\n")):
        check(piece in text, f"the report holds {what}")
    check(text.index(ended_line) < text.index(fault) < text.index(scrubbed_panic), "the crash files in name order")
    check(home not in text, "the home folder shows as ~")
    check(eventually(lambda: session.crash_files() == sorted(["log.txt", f"running-{second.pid}"])),
          f"the crash files are gone, the log and the run marker stay: {session.crash_files()}")

    # Another run killed outright: only its marker is left, and "Not now"
    # (the box's button for Escape).
    kill_outright(session, second)
    third = start_and_wait_for_prompt(session, ENDED_TITLE)
    answer_crash_prompt(session, "Escape")
    check(eventually(lambda: session.crash_files() == sorted(["log.txt", f"running-{third.pid}"])),
          f"Not now deletes the crash files too: {session.crash_files()}")
    quitter = session.start_program("--quit")
    check(quitter.wait(GENEROUS) == 0 and third.wait(GENEROUS) == 0, "the program quits afterwards")
    check(len(opener_calls(calls)) == 1, "Not now opens nothing")


if __name__ == "__main__":
    sys.exit(harness.run(scenario))
