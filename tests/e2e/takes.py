#!/usr/bin/python3
"""The takes folder across runs: a start clears what earlier runs left there
(their export folders and the files the program puts in them) and nothing
else, following no link; a second instance running beside the first (a
start that cannot reach it) leaves the first one's exports alone; a start
after both have quit clears them.

    /usr/bin/python3 tests/e2e/takes.py [path/to/quaverly]
"""

import os
import sys

import harness
from harness import GENEROUS, check, eventually
from export import AUDIO, dialog_windows, record_take


def scenario(session):
    takes = os.path.join(session.env["XDG_CACHE_HOME"], "Quaverly", "Takes")
    os.makedirs(takes, 0o700)
    for folder in (takes, os.path.dirname(takes)):
        os.chmod(folder, 0o700)

    def put(relative, text="left over"):
        path = os.path.join(takes, relative)
        os.makedirs(os.path.dirname(path), 0o700, exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    # What earlier runs left, and what is not theirs.
    put("0123456789ABCDEF/my chords.wav")
    put("FEDCBA9876543210/my chords.mid")
    put("00000000000000A1/Quaverly take.mp4", "half a video")
    put("00000000000000A2/Quaverly take.part")
    theirs = [put("notes.txt", "the player's"), put("00000000000000B1/cover.png", "the player's")]
    outside = os.path.join(session.dir, "outside")
    os.makedirs(outside)
    with open(os.path.join(outside, "my chords.wav"), "w") as f:
        f.write("the player's own")
    os.symlink(outside, os.path.join(takes, "00000000000000C1"))

    def export_folders():
        return sorted(name for name in os.listdir(takes)
                      if len(name) == 16 and not os.path.islink(os.path.join(takes, name)))

    first, (wx, wy) = session.start_and_open_tall()
    check(export_folders() == ["00000000000000B1"],
          f"the start cleared what earlier runs left, but for a folder holding the player's file: "
          f"{sorted(os.listdir(takes))}")
    check(all(os.path.exists(path) for path in theirs), "the player's own files stay")
    check(os.path.islink(os.path.join(takes, "00000000000000C1"))
          and open(os.path.join(outside, "my chords.wav")).read() == "the player's own",
          "the link and what it leads to stay")

    def at(point):
        return [str(wx + point[0]), str(wy + point[1])]

    # A take, and its WAV made for a save that is cancelled: the file stays
    # in this run's takes folder.
    record_take(session, at)
    session.run(["xdotool", "mousemove", *at(AUDIO), "click", "1"])
    check(bool(eventually(lambda: dialog_windows(session), GENEROUS * 2)), "the save dialog opens")

    def cancelled():
        # Looked up anew each time: the dialog's window may have been
        # replaced while it settled.
        for wid in dialog_windows(session):
            session.run(["xdotool", "windowactivate", "--sync", wid], False)
        session.run(["xdotool", "key", "Escape"], False)
        return eventually(lambda: not dialog_windows(session), 5.0)

    check(eventually(cancelled), "Escape cancels the dialog")
    wavs = [os.path.join(takes, name, "my chords.wav") for name in export_folders()
            if os.path.exists(os.path.join(takes, name, "my chords.wav"))]
    check(len(wavs) == 1, f"the WAV made for the save is in the takes folder: {sorted(os.listdir(takes))}")

    # A second start that cannot reach the first (a runtime folder of its
    # own, so another instance socket) runs beside it.
    beside_runtime = os.path.join(session.dir, "beside-run")
    os.mkdir(beside_runtime, 0o700)
    plain_runtime = session.env["XDG_RUNTIME_DIR"]
    session.env["XDG_RUNTIME_DIR"] = beside_runtime
    beside = session.start_program()
    check(eventually(lambda: f"running-{beside.pid}" in session.crash_files()), "the second instance runs")
    check(eventually(lambda: session.run(["xdotool", "search", "--pid", str(beside.pid)], False).strip()),
          "the second instance is up to its windows")
    check(os.path.exists(wavs[0]), "the second instance leaves the first one's WAV alone")
    check(session.start_program("--quit").wait(GENEROUS) == 0 and beside.wait(GENEROUS) == 0,
          "the second instance quits")
    session.env["XDG_RUNTIME_DIR"] = plain_runtime
    check(os.path.exists(wavs[0]), "the first one's WAV is still there")
    check(session.start_program("--quit").wait(GENEROUS) == 0 and first.wait(GENEROUS) == 0,
          "the first instance quits")

    # A start after both: the WAV goes.
    last = session.start_program()
    check(eventually(lambda: f"running-{last.pid}" in session.crash_files()), "a third start runs")
    check(eventually(lambda: not os.path.exists(os.path.dirname(wavs[0]))), "it clears the first run's WAV")
    check(all(os.path.exists(path) for path in theirs), "the player's own files still stay")
    check(session.start_program("--quit").wait(GENEROUS) == 0 and last.wait(GENEROUS) == 0, "it quits")


if __name__ == "__main__":
    sys.exit(harness.run(scenario))
