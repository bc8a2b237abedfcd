#!/usr/bin/python3
"""A take recorded with the record button, the count-in and the pads, then
saved through the save dialog as WAV and as MIDI (a file name typed into
the dialog), and read back by independent readers: Python's wave module and
mido.

    /usr/bin/python3 tests/e2e/export.py [path/to/quaverly]
"""

import os
import subprocess
import sys
import time
import wave

import e2e
from e2e import GENEROUS, check, eventually

# The tall face's controls row with a take present, in face pixels.
RECORD = (26, 658)
AUDIO = (100, 658)
MIDI = (157, 658)


def dialog_windows(session):
    return session.run(["xdotool", "search", "--onlyvisible", "--name", "^Save"], False).split()


def save_through_dialog(session, at, target):
    session.run(["xdotool", "mousemove", *at, "click", "1"])
    # Making the file comes first: a WAV renders the whole take.
    dialog = eventually(lambda: dialog_windows(session), GENEROUS * 2)
    check(bool(dialog), "the save dialog opens")
    wid = dialog[0]
    session.run(["xdotool", "windowactivate", "--sync", wid], False)
    session.run(["xdotool", "windowfocus", "--sync", wid], False)
    # The name field has the focus and the suggested name: replace it.
    session.run(["xdotool", "key", "--window", wid, "ctrl+a"])
    session.run(["xdotool", "type", "--delay", "20", target])
    session.run(["xdotool", "key", "Return"])
    check(eventually(lambda: not dialog_windows(session)), "the dialog closes on Return")
    # The copy is renamed into place whole: there means complete.
    check(eventually(lambda: os.path.exists(target)), f"the take is saved as {os.path.basename(target)}")


def read_midi(path):
    script = ("import sys, mido\n"
              "f = mido.MidiFile(sys.argv[1])\n"
              "print(f.type, f.ticks_per_beat, len(f.tracks))\n"
              "for m in f.tracks[0]:\n"
              "    print(m.type, getattr(m, 'note', ''), getattr(m, 'velocity', ''), m.time,"
              " getattr(m, 'tempo', ''), getattr(m, 'program', ''))\n")
    r = subprocess.run(["/usr/bin/python3", "-c", script, path], capture_output=True, text=True, timeout=GENEROUS)
    if r.returncode != 0:
        raise e2e.Failure(f"mido cannot read {path}: {r.stderr}")
    return [line.split() for line in r.stdout.splitlines()]


def scenario(session):
    program, (wx, wy) = session.start_and_open_tall()

    def at(point):
        return [str(wx + point[0]), str(wy + point[1])]

    # Record: the count-in takes two seconds at 120 bpm; pad 1 is played
    # well past it, then the record button stops and the take is present.
    session.run(["xdotool", "mousemove", *at(RECORD), "click", "1"])
    for _ in range(14):
        session.run(["xdotool", "keydown", "1"])
        time.sleep(0.25)
        session.run(["xdotool", "keyup", "1"])
        time.sleep(0.25)
    session.run(["xdotool", "mousemove", *at(RECORD), "click", "1"])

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
    sounding, strongest, control = e2e.chord_pitch_classes(left, 44100)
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
    e2e.click_centre(session, session.tray_icon())
    check(eventually(lambda: session.main_window() is None), "a tray click hides the window")
    check(session.start_program("--quit").wait(GENEROUS) == 0, "--quit ends with code 0")
    check(program.wait(GENEROUS) == 0, "the program quits with code 0")


if __name__ == "__main__":
    sys.exit(e2e.run(scenario))
