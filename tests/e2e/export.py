#!/usr/bin/python3
"""A take recorded with the record button, the count-in and the pads, then
saved through the save dialog as WAV and as MIDI (a file name typed into
the dialog), and read back by independent readers: Python's wave module and
mido. The dialog opens in the home folder and then where the last save went;
a save that fails says so in a message box and leaves nothing behind; a drag
whose file cannot be made (a full disk) tries once.

    /usr/bin/python3 tests/e2e/export.py [path/to/quaverly]
"""

import os
import subprocess
import sys
import time
import wave

import harness
from harness import GENEROUS, check, eventually

# The tall face's controls row with a take present, in face pixels.
RECORD = (26, 658)
AUDIO = (100, 658)
MIDI = (157, 658)
KNOB = (266, 582)


def record_take(session, at):
    """A take of pad 1: a click on Record, the pad played every half second
    for seven seconds, and a click that stops. The count-in takes two seconds
    at 120 bpm; presses during it are not filed, so a slow start only files
    fewer of them."""
    session.run(["xdotool", "mousemove", *at(RECORD), "click", "1"])
    for _ in range(14):
        session.run(["xdotool", "keydown", "1"])
        time.sleep(0.25)
        session.run(["xdotool", "keyup", "1"])
        time.sleep(0.25)
    session.run(["xdotool", "mousemove", *at(RECORD), "click", "1"])


def dialog_windows(session):
    return session.run(["xdotool", "search", "--onlyvisible", "--name", "^Save"], False).split()


def type_into_open_dialog(session, typed, bound, what):
    """Types a name into the save dialog once it is open, within bound."""
    dialog = eventually(lambda: dialog_windows(session), bound)
    check(bool(dialog), what)
    wid = dialog[0]
    session.run(["xdotool", "windowactivate", "--sync", wid], False)
    session.run(["xdotool", "windowfocus", "--sync", wid], False)
    # The name field has the focus and the suggested name: replace it.
    session.run(["xdotool", "key", "--window", wid, "ctrl+a"])
    session.run(["xdotool", "type", "--delay", "20", typed])


def type_into_dialog(session, at, typed):
    """Opens the save dialog with a click and types a name into it."""
    session.run(["xdotool", "mousemove", *at, "click", "1"])
    # Making the file comes first: a WAV renders the whole take.
    type_into_open_dialog(session, typed, GENEROUS * 2, "the save dialog opens")


def save_through_dialog(session, at, target, typed=None):
    type_into_dialog(session, at, target if typed is None else typed)
    session.run(["xdotool", "key", "Return"])
    check(eventually(lambda: not dialog_windows(session)), "the dialog closes on Return")
    # The copy is renamed into place whole: there means complete.
    check(eventually(lambda: os.path.exists(target)), f"the take is saved as {os.path.basename(target)[:40]}")


def message_boxes(session):
    """The program's message boxes on screen: its windows titled with its
    name that are dialogs (the main window is not)."""
    ids = session.run(["xdotool", "search", "--onlyvisible", "--name", "^Quaverly$"], False).split()
    return [wid for wid in ids
            if "_NET_WM_WINDOW_TYPE_DIALOG" in session.run(["xprop", "-id", wid, "_NET_WM_WINDOW_TYPE"], False)]


def press_in_box(session, key_name):
    """Presses the key in the message box; whether it has closed. The box is
    looked up anew each time (the window found a moment ago may have been
    replaced while the box settled)."""
    boxes = message_boxes(session)
    if not boxes:
        return True
    session.run(["xdotool", "windowactivate", "--sync", boxes[0]], False)
    session.run(["xdotool", "key", key_name], False)
    return eventually(lambda: not message_boxes(session), 5.0)


def takes_subfolders(takes):
    return [name for name in os.listdir(takes) if os.path.isdir(os.path.join(takes, name))]


def read_midi(path):
    script = ("import sys, mido\n"
              "f = mido.MidiFile(sys.argv[1])\n"
              "print(f.type, f.ticks_per_beat, len(f.tracks))\n"
              "for m in f.tracks[0]:\n"
              "    print(m.type, getattr(m, 'note', ''), getattr(m, 'velocity', ''), m.time,"
              " getattr(m, 'tempo', ''), getattr(m, 'program', ''))\n")
    r = subprocess.run(["/usr/bin/python3", "-c", script, path], capture_output=True, text=True, timeout=GENEROUS)
    if r.returncode != 0:
        raise harness.Failure(f"mido cannot read {path}: {r.stderr}")
    return [line.split() for line in r.stdout.splitlines()]


def scenario(session):
    # Started from a folder of its own, which no dialog should open in.
    started = os.path.join(session.dir, "started here")
    os.makedirs(started)
    os.chdir(started)
    program, (wx, wy) = session.start_and_open_tall()

    def at(point):
        return [str(wx + point[0]), str(wy + point[1])]

    record_take(session, at)

    # The first dialog opens in the home folder: a bare name is saved there.
    home = session.env["HOME"]
    save_through_dialog(session, at(MIDI), os.path.join(home, "bare take.mid"), typed="bare take.mid")
    check(os.listdir(started) == [], f"nothing went where the program was started: {os.listdir(started)}")

    out = os.path.join(session.dir, "saved takes")
    os.makedirs(out)
    wav_path = os.path.join(out, "first take.wav")
    save_through_dialog(session, at(AUDIO), wav_path)
    check(session.main_window() is not None, "the window stays open through the dialog")

    with wave.open(wav_path, "rb") as f:
        channels, width, rate, frames = f.getnchannels(), f.getsampwidth(), f.getframerate(), f.getnframes()
        data = f.readframes(frames)
    check((channels, width, rate) == (2, 2, 44100), f"16-bit stereo at 44100 Hz: {(channels, width, rate)}")
    # Whole bars of two seconds, the last chord's 1.9 s and the 1.5 s tail.
    bars = (frames / 44100.0 - 3.4) / 2.0
    check(bars >= 1 and abs(bars - round(bars)) * 2.0 * 44100 <= 1.0,
          f"the take is whole bars long plus its tail: {frames} frames")
    left = [int.from_bytes(data[i:i + 2], "little", signed=True) / 32768.0 for i in range(0, len(data), 4)]
    sounding, strongest, control = harness.chord_pitch_classes(left, 44100)
    check(sounding == {0, 4, 7} and strongest > 10 * control,
          f"the WAV sounds C E G (pitch classes {sorted(sounding)}, strongest {strongest:.3g}, "
          f"control {control:.3g})")

    midi_path = os.path.join(out, "first take.mid")
    save_through_dialog(session, at(MIDI), midi_path)
    messages = read_midi(midi_path)
    check(messages[0] == ["0", "480", "1"], f"a format 0 file, 480 ticks a beat, one track: {messages[0]}")
    check(messages[1][0] == "set_tempo" and messages[1][-1] == "500000", f"at 120 bpm: {messages[1]}")
    check(messages[2][0] == "program_change" and messages[2][-1] == "0", f"program 0: {messages[2]}")
    check(messages[-1][0] == "end_of_track", "ends with the end of the track")
    ons = [m for m in messages if m[0] == "note_on"]
    offs = [m for m in messages if m[0] == "note_off"]
    check(len(ons) >= 3 and len(ons) % 3 == 0 and len(ons) == len(offs),
          f"three notes a chord, each ended: {len(ons)} on, {len(offs)} off")
    check({int(m[1]) % 12 for m in ons} == {0, 4, 7}, "every chord is C E G")
    check(ons[0] == messages[3] and messages[3][3] == "0", "the first chord starts the take")

    check(session.main_window() is not None, "the window stays open through the second dialog")

    # The next dialog opens where the last save went.
    save_through_dialog(session, at(MIDI), os.path.join(out, "again.mid"), typed="again.mid")
    # A name the folder takes is saved whatever its length: the temporary
    # name beside it is short.
    long_name = "n" * 246 + ".mid"
    save_through_dialog(session, at(MIDI), os.path.join(out, long_name))
    saved = {"first take.wav", "first take.mid", "again.mid", long_name}
    check(set(os.listdir(out)) == saved, f"only the saved files are there: {[n[:40] for n in sorted(os.listdir(out))]}")

    # A folder removed while the dialog is open: the save fails, says so in
    # the system's words and leaves nothing behind.
    gone = os.path.join(out, "gone")
    os.makedirs(gone)
    type_into_dialog(session, at(MIDI), os.path.join(gone, "lost.mid"))
    os.rmdir(gone)
    session.run(["xdotool", "key", "Return"])
    check(eventually(lambda: not dialog_windows(session)), "the dialog closes on Return")
    boxes = eventually(lambda: message_boxes(session))
    check(len(boxes) == 1, f"a message box titled Quaverly shows: {boxes}")
    # The box's text is checked where Qt draws it (app_export_test); here its
    # reason, as the log gives it too.
    reason = f"[export] could not save {os.path.join(gone, 'lost.mid')}: No such file or directory"
    check(reason in session.log_text(), f"the system's reason: {reason}")
    check(eventually(lambda: press_in_box(session, "Return")), "Return closes the box")
    check(session.main_window() is not None, "the window stays open through the message")
    check(not os.path.exists(gone) and set(os.listdir(out)) == saved,
          f"nothing is left: {[n[:40] for n in sorted(os.listdir(out))]}")

    # A drag out of the MIDI button on a full disk: the file cannot be made,
    # and the moves that follow do not try again.
    takes = os.path.join(session.env["XDG_CACHE_HOME"], "Quaverly", "Takes")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs", takes],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        print(f"skipped: the full-disk drag (no mount here: {mounted.stderr.strip()})", flush=True)
    else:
        try:
            fill = os.open(os.path.join(takes, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
            try:
                while os.write(fill, b"\0" * 4096) > 0:
                    pass
            except OSError:
                pass  # full
            finally:
                os.close(fill)
            mx, my = int(at(MIDI)[0]), int(at(MIDI)[1])
            session.run(["xdotool", "mousemove", str(mx), str(my), "mousedown", "1"])
            for dx in range(3, 33, 3):
                session.run(["xdotool", "mousemove", str(mx + dx), str(my)])
            session.run(["xdotool", "mouseup", "1"])
            # A double click on the knob, queued behind the drag, resets it:
            # once that is saved, every move of the drag has been handled.
            session.run(["xdotool", "mousemove", *at(KNOB), "click", "--repeat", "2", "--delay", "80", "1"])
            check(eventually(lambda: (session.settings() or {}).get("knob") == -3),
                  "a double click after the drag resets the knob")
            made = takes_subfolders(takes)
            check(len(made) <= 1, f"one try for the press: {len(made)} takes folders")
            check(not dialog_windows(session) and not message_boxes(session), "the drag is no click")
        finally:
            subprocess.run(["umount", "-l", takes], capture_output=True)

    harness.click_centre(session, session.tray_icon())
    check(eventually(lambda: session.main_window() is None), "a tray click hides the window")
    check(session.start_program("--quit").wait(GENEROUS) == 0, "--quit ends with code 0")
    check(program.wait(GENEROUS) == 0, "the program quits with code 0")


if __name__ == "__main__":
    sys.exit(harness.run(scenario))
