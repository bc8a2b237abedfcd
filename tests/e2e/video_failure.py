#!/usr/bin/python3
"""A video that cannot be written: the program runs with its takes folder on
a file system too small for any video (a tmpfs of its own, in a mount
namespace of the program's own). A click on Video then ends in a message box
that says the video was not saved and why, in the system's words, read
through the accessibility tree; no part of the video stays behind, and no
save dialog opens.

    /usr/bin/python3 tests/e2e/video_failure.py [path/to/quaverly]

Making the namespace and mounting in it takes root, or a user namespace.
"""

import os
import subprocess
import sys
import tempfile

import a11y
import harness
from harness import check, eventually
from export import dialog_windows, record_take
from video import VIDEO

TEXT = "The video was not saved: No space left on device."

# Mounts a small tmpfs over the folder named first, then runs the rest.
FULL_DISK = 'mount -t tmpfs -o size=64k,mode=0700 quaverly-full "$1" && shift && exec "$@"'


def message_box_text(session):
    """The names of the program's accessible nodes that hold the text."""
    return [n["name"] for n in a11y.read_tree(session) if TEXT in (n["name"] or "")]


def scenario(session):
    a11y.start_buses(session)
    takes = os.path.join(session.env["XDG_CACHE_HOME"], "Quaverly", "Takes")
    os.makedirs(takes, 0o700)
    for folder in (takes, os.path.dirname(takes)):
        os.chmod(folder, 0o700)
    plain_start = session.start_program
    # The one start that runs: unshare execs the shell, which execs the
    # program, so the process id stays the program's.
    session.start_program = lambda *args: session.spawn(
        ["unshare", "--mount", "sh", "-c", FULL_DISK, "sh", takes, session.program, *args], "quaverly")
    program, (wx, wy) = session.start_and_open_tall()
    session.start_program = plain_start
    # The takes folder as the program sees it.
    inside = f"/proc/{program.pid}/root{takes}"
    check(os.listdir(inside) == [".in-use"], f"the program's takes folder is the empty tmpfs: {os.listdir(inside)}")

    def at(point):
        return [str(wx + point[0]), str(wy + point[1])]

    record_take(session, at)

    # The click waits for the video, which cannot be written.
    session.run(["xdotool", "mousemove", *at(VIDEO), "click", "1"])
    told = eventually(lambda: message_box_text(session), harness.GENEROUS * 4)
    check(told == [TEXT], f"a message box says the video was not saved, and why: {told}")
    check("[video] not made: No space left on device" in session.log_text(), "the log says why too")
    check(os.listdir(inside) == [".in-use"], f"no part of the video stays behind: {os.listdir(inside)}")
    check(not dialog_windows(session), "no save dialog opens")

    def closed():
        for wid in session.run(["xdotool", "search", "--onlyvisible", "--name", "^Quaverly$"], False).split():
            session.run(["xdotool", "windowactivate", "--sync", wid], False)
        session.run(["xdotool", "key", "Return"], False)
        return eventually(lambda: not message_box_text(session), 5.0)

    check(eventually(closed), "Return closes the message box")
    check(session.main_window() is not None, "the window stays open")
    check(session.start_program("--quit").wait(harness.GENEROUS) == 0, "--quit ends with code 0")
    check(program.wait(harness.GENEROUS) == 0, "the program quits with code 0")


def can_mount():
    """Whether this user may make a mount namespace with a tmpfs in it."""
    with tempfile.TemporaryDirectory(prefix="quaverly-test-") as folder:
        probe = subprocess.run(["unshare", "--mount", "sh", "-c", 'mount -t tmpfs -o size=64k probe "$1"', "sh",
                                folder], capture_output=True, text=True)
    return probe.returncode == 0, probe.stderr.strip()


if __name__ == "__main__":
    mountable, why = can_mount()
    if not mountable:
        print(f"skipped: no mount namespace here ({why})", flush=True)
        sys.exit(harness.SKIPPED)
    sys.exit(harness.run(scenario))
