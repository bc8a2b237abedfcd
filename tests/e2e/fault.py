#!/usr/bin/python3
"""A native fault in the running program. The test build of the program,
told to write through a null pointer once its event loop runs, leaves a
fault file in the crash folder whose lines name the faulting function when
addr2line reads the program at their offsets; the product has no such
trigger.

    /usr/bin/python3 tests/e2e/fault.py path/to/quaverly path/to/quaverly_fault_trigger
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import urllib.parse

import harness
from harness import (FAULT_TITLE, GENEROUS, Failure, answer_crash_prompt, check, crash_prompt_window, eventually,
                     install_fake_opener, opener_calls)

# The test build's faulting function (src/main.cpp).
FAULTING = "write_through_null_for_test"
LINE = re.compile(r"  (0|[1-9][0-9]*)  (?:(\S+)  \+0x([0-9a-f]+)|0x([0-9a-f]+))")


def trigger_program():
    if len(sys.argv) > 2:
        return os.path.abspath(sys.argv[2])
    return os.path.join(harness.TOP, "build/release/tests/quaverly_fault_trigger")


def defines(program, name):
    out = subprocess.run(["nm", "-C", program], capture_output=True, text=True, timeout=GENEROUS).stdout
    return name in out


def function_at(program, offset):
    """The name of the function addr2line finds at the offset, without its
    namespace and parameters."""
    out = subprocess.run(["addr2line", "-f", "-C", "-e", program, hex(offset)], capture_output=True, text=True,
                         timeout=GENEROUS).stdout.splitlines()
    if not out:
        return ""
    name = out[0][:out[0].rfind("(")] if out[0].endswith(")") else out[0]
    return name.rsplit("::", 1)[-1]


def parse(line):
    """(index, module or None, offset or address) of a back-trace line, or None."""
    m = LINE.fullmatch(line)
    if not m:
        return None
    if m.group(2) is not None:
        return int(m.group(1)), m.group(2), int(m.group(3), 16)
    return int(m.group(1)), None, int(m.group(4), 16)


def scenario(session):
    check(not defines(session.program, FAULTING), "the product has no fault trigger")
    program = os.path.join(session.dir, "app", "bin", "quaverly-fault")
    shutil.copy2(trigger_program(), program)
    check(defines(program, FAULTING), "the test build has the fault trigger")

    session.env["QUAVERLY_TEST_FAULT"] = "1"
    running = session.spawn([program], "quaverly")
    try:
        code = running.wait(GENEROUS)
    except subprocess.TimeoutExpired:
        raise Failure("the test build did not fault")
    check(code == -signal.SIGSEGV, f"the program ends by SIGSEGV (status {code})")
    files = session.crash_files()
    name = f"fault-{running.pid}.txt"
    check(name in files, f"the crash folder holds {name}: {files}")
    marker = f"running-{running.pid}"
    check(marker in files, "the run marker stays for the next start to find")
    with open(os.path.join(session.crash, marker)) as f:
        version = f.read()

    with open(os.path.join(session.crash, name), encoding="utf-8") as f:
        text = f.read()
    print(text, flush=True)
    check(text.endswith("\n"), "the fault file ends with a line feed")
    lines = text[:-1].split("\n")
    check(lines[0] == f"Quaverly {version} quit unexpectedly: EXCEPTION_ACCESS_VIOLATION",
          f"the first line names the exception: {lines[0]!r}")
    frame0 = parse(lines[1]) if len(lines) > 1 else None
    check(frame0 is not None and frame0[0] == 0 and frame0[1] == "Quaverly.exe",
          f"frame 0 lies in the program: {lines[1:2]}")
    check(function_at(program, frame0[2]) == FAULTING,
          f"addr2line puts frame 0 in the faulting function: {function_at(program, frame0[2])}")

    trace = [parse(line) for line in lines[2:]]
    check(trace and all(t is not None for t in trace) and [t[0] for t in trace] == list(range(len(trace)))
          and len(trace) <= 48, "the back-trace lines are numbered from 0 without gaps, at most 48")
    check(any(t[1] == "Quaverly.exe" and function_at(program, t[2]) == FAULTING for t in trace),
          "the back-trace passes through the faulting function")
    check(any(t[1] is not None and t[1].startswith("libQt6Core.so") for t in trace),
          "the toolkit's event loop that ran the fault is named by its own library")

    # The next start of the product offers the report, and the mail it hands
    # over holds both kinds of file the faulted run left: its ended marker
    # and its fault file.
    calls = install_fake_opener(session)
    del session.env["QUAVERLY_TEST_FAULT"]
    after = session.start_program()
    shown = eventually(lambda: crash_prompt_window(session), GENEROUS + 6.0)
    check(shown is not None and shown[1] == FAULT_TITLE, f"the next start asks about the fault: {shown}")
    answer_crash_prompt(session, "Return")
    check(eventually(lambda: len(opener_calls(calls)) == 1), "Send report hands the mail link over")
    with open(os.path.join(calls, opener_calls(calls)[0])) as f:
        link = f.read().splitlines()[0]
    report = urllib.parse.unquote(link.partition("&body=")[2], errors="strict")
    ended = f"A run ended without quitting (ended-{running.pid}).\n"
    check(ended in report, "the report lists the faulted run's ended marker")
    # A long back-trace may be cut to fit the link; the head always stays.
    check(f"{lines[0]}\n{lines[1]}\n" in report, "the report holds the fault file's head and frame 0")
    quitter = session.start_program("--quit")
    check(quitter.wait(GENEROUS) == 0 and after.wait(GENEROUS) == 0, "the program quits afterwards")


if __name__ == "__main__":
    sys.exit(harness.run(scenario))
