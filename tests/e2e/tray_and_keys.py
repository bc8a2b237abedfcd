#!/usr/bin/python3
"""A player's round of the program: the tray icon and the tall window a click
on it shows beside it, key 1's chord, the keys and pointer that change the
saved settings, a second start handing "open" over, the tray menu's layouts
and Quit, and the run markers that a quit, signals and the next start leave.

    /usr/bin/python3 tests/e2e/tray_and_keys.py [path/to/quaverly]
"""

import signal
import sys
import time

import harness
from harness import (GENEROUS, TALL, WIDE, answer_crash_prompt, check, choose_from_tray_menu, chord_pitch_classes,
                     click_centre, crash_prompt_window, eventually, expected_position, key, record_while)


def scenario(session):
    first = session.start_program()
    check(eventually(lambda: f"running-{first.pid}" in session.crash_files()), "a start writes its run marker")
    icon = session.tray_icon()
    check(icon is not None, "the tray icon is in the tray")
    check(session.main_window() is None, "a plain start shows only the tray icon")
    area = session.work_area()

    # A click on the icon shows the tall window beside it.
    click_centre(session, icon)
    shown = eventually(session.main_window)
    check(shown is not None, "a tray click shows the window")
    check(shown[2:] == TALL, f"the window is {TALL[0]}x{TALL[1]}: {shown}")
    check(shown[:2] == expected_position(TALL, area, icon),
          f"the window sits where the placement puts it next to the icon {icon}: {shown[:2]}")
    state = session.main_window_state()
    check("_NET_WM_STATE_SKIP_TASKBAR" in state and "_NET_WM_STATE_SKIP_PAGER" in state,
          f"the window keeps off taskbars and pagers: {state.strip()}")
    check(eventually(session.piano_in_engine), "the piano is in the running engine")

    # Key 1 plays pad 1: the C major triad.
    def press_one():
        session.run(["xdotool", "keydown", "1"])
        time.sleep(0.8)
        session.run(["xdotool", "keyup", "1"])

    recording = record_while(session, press_one)
    sounding, strongest, control = chord_pitch_classes(recording)
    # Sound that reaches the sink with gaps (a loaded machine) spreads some
    # power between the notes: the margin allows for that, not for a note.
    check(sounding == {0, 4, 7} and strongest > 10 * control,
          f"key 1 sounds C E G and nothing else (pitch classes {sorted(sounding)}, "
          f"strongest {strongest:.3g}, control {control:.3g})")

    # Letters and arrows change the saved settings.
    key(session, "e")
    check(eventually(lambda: (session.settings() or {}).get("knob") == 1), "e steps the knob to 1")
    key(session, "b")
    check(eventually(lambda: (session.settings() or {}).get("bass") is True), "b turns the bass note on")
    key(session, "Up")
    check(eventually(lambda: (session.settings() or {}).get("knob") == 2), "arrow up turns the knob to 2")
    key(session, "Down", "Down")
    check(eventually(lambda: (session.settings() or {}).get("knob") == 0), "arrow down twice turns it to 0")
    key(session, "Escape")
    check(eventually(lambda: session.main_window() is None), "Escape hides the window")

    # A second start hands "open" over and ends; the window opens centred.
    second = session.start_program()
    check(second.wait(GENEROUS) == 0, "a second start ends with code 0")
    shown = eventually(session.main_window)
    check(shown is not None and shown[2:] == TALL, f"the second start opens the window: {shown}")
    check(shown[:2] == expected_position(TALL, area), f"centred above the taskbar: {shown[:2]}")
    check(f"running-{second.pid}" not in session.crash_files(), "the second start left no marker")

    # The pointer: a double click on the knob resets it, the wheel over the
    # key button changes the tonic, an edge drag switches to the wide layout.
    wx, wy = shown[0], shown[1]

    def at(lx, ly):
        return [str(wx + lx), str(wy + ly)]

    session.run(["xdotool", "mousemove", *at(266, 582), "click", "--repeat", "2", "--delay", "80", "1"])
    check(eventually(lambda: (session.settings() or {}).get("knob") == -3), "a double click on the knob resets it")
    tonic = (session.settings() or {}).get("tonic")
    session.run(["xdotool", "mousemove", *at(70, 657), "click", "4"])
    check(eventually(lambda: (session.settings() or {}).get("tonic") not in (None, tonic)),
          f"the wheel over the key button changes the tonic from {tonic}")
    session.run(["xdotool", "mousemove", *at(324, 342), "mousedown", "1"])
    for dx in (10, 40, 80, 140):
        session.run(["xdotool", "mousemove", *at(324 + dx, 342)])
        time.sleep(0.05)
    session.run(["xdotool", "mouseup", "1"])
    check(eventually(lambda: (session.settings() or {}).get("wide") is True
                     and (session.main_window() or (0, 0, 0, 0))[2:] == WIDE),
          f"an edge drag switches to the wide layout: {session.main_window()}")

    # The menu's layouts resize the open window.
    choose_from_tray_menu(session, icon, ["Down", "Return"])
    check(eventually(lambda: (session.main_window() or (0, 0, 0, 0))[2:] == TALL),
          f"Tall layout makes the window {TALL[0]}x{TALL[1]}: {session.main_window()}")
    choose_from_tray_menu(session, icon, ["Down", "Down", "Return"])
    check(eventually(lambda: (session.main_window() or (0, 0, 0, 0))[2:] == WIDE),
          f"Wide layout makes the window {WIDE[0]}x{WIDE[1]}: {session.main_window()}")
    check((session.settings() or {}).get("wide") is True, "the wide layout is saved")

    # Quit from the menu: code 0, no marker.
    choose_from_tray_menu(session, icon, ["Up", "Return"])
    check(first.wait(GENEROUS) == 0, "Quit Quaverly ends the program with code 0")
    check(f"running-{first.pid}" not in session.crash_files(), "and leaves no run marker")

    # SIGTERM removes the marker; SIGKILL cannot.
    third = session.start_program()
    check(eventually(lambda: f"running-{third.pid}" in session.crash_files()), "a new start marks its run")
    check(session.tray_icon() is not None, "and puts its icon in the tray")
    third.send_signal(signal.SIGTERM)
    third.wait(GENEROUS)
    check(f"running-{third.pid}" not in session.crash_files(), "kill -TERM leaves no run marker")

    fourth = session.start_program()
    check(eventually(lambda: f"running-{fourth.pid}" in session.crash_files()), "another start marks its run")
    check(session.tray_icon() is not None, "and puts its icon in the tray")
    fourth.kill()
    fourth.wait(GENEROUS)
    check(f"running-{fourth.pid}" in session.crash_files(), "kill -KILL leaves the run marker")

    fifth = session.start_program()
    check(eventually(lambda: f"ended-{fourth.pid}" in session.crash_files()
                     and f"running-{fourth.pid}" not in session.crash_files()),
          "the next start renames the left marker to ended-")
    check(session.tray_icon() is not None, "the next start runs")
    # That start finds the ended run and asks about a report; a quit waits
    # for the answer.
    check(eventually(lambda: crash_prompt_window(session), GENEROUS + 6.0) is not None,
          "and asks about a crash report")
    answer_crash_prompt(session, "Escape")
    check(f"ended-{fourth.pid}" not in session.crash_files(), "Not now deletes the ended marker")
    quitter = session.start_program("--quit")
    check(quitter.wait(GENEROUS) == 0, "--quit ends with code 0")
    check(fifth.wait(GENEROUS) == 0, "the running instance quits on --quit with code 0")
    check(f"running-{fifth.pid}" not in session.crash_files(), "and leaves no run marker")


if __name__ == "__main__":
    sys.exit(harness.run(scenario))
