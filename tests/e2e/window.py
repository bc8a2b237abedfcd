#!/usr/bin/python3
"""The main window on a real X server: keys held down while the server
repeats them, layout switches next to the screen's edges, the window's
states after pinning, and tray clicks that act on the button's release.

    /usr/bin/python3 tests/e2e/window.py [path/to/quaverly]
"""

import math
import os
import struct
import sys
import time
import wave

import harness
from harness import GENEROUS, TALL, WIDE, check, eventually

# Xvfb repeats a held key 660 ms after its press, 25 times a second.
# Each note decays by this factor per second: a chord struck once fades
# within its hold; one struck again at every repeat does not.
DECAY_PER_SECOND = 1000.0


def decaying_piano(session):
    """Replaces the notes the test plays with sines that fade."""
    folder = os.path.join(session.dir, "app", "Resources", "Piano")
    rate, seconds = 48000, 3.0
    frames = int(rate * seconds)
    k = math.log(DECAY_PER_SECOND) / rate
    for key in range(36, 85):
        f = 440.0 * 2.0 ** ((key - 69) / 12.0)
        samples = [int(12000 * math.exp(-k * i) * math.sin(2 * math.pi * f * i / rate)) for i in range(frames)]
        with wave.open(os.path.join(folder, f"{key}.wav"), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(rate)
            w.writeframes(struct.pack(f"<{frames}h", *samples))


def settings(session):
    return session.settings() or {}


def hold(session, key, seconds):
    session.run(["xdotool", "keydown", key])
    time.sleep(seconds)
    session.run(["xdotool", "keyup", key])


def server_repeats_held_keys(session):
    """How many presses an ordinary client (xev) sees for one key held
    1.5 s: more than one means the server repeats what xdotool holds."""
    path = os.path.join(session.dir, "xev.out")
    # Line-buffered, so that what xev saw is in the file while it runs.
    xev = session.spawn(["sh", "-c", f"exec stdbuf -oL xev > {path}"], "xev")
    wid = eventually(lambda: session.run(["xdotool", "search", "--name", "^Event Tester$"], False).split())
    check(bool(wid), "the probe window is up")
    session.run(["xdotool", "windowactivate", "--sync", wid[0]], False)
    session.run(["xdotool", "windowfocus", "--sync", wid[0]], False)
    hold(session, "x", 1.5)
    eventually(lambda: open(path, errors="replace").read().count("KeyPress event") > 5)
    presses = open(path, errors="replace").read().count("KeyPress event")
    xev.terminate()
    xev.wait(GENEROUS)
    check(eventually(lambda: not any(name == "Event Tester" for (_, name, *_) in session.tree())),
          "the probe window is gone")
    return presses


def energy(x, start, end, rate=48000):
    part = x[int(start * rate):int(end * rate)]
    return sum(v * v for v in part) / max(1, len(part))


def window_at(session, x, y, size):
    return eventually(lambda: session.main_window() == (x, y, *size))


def inside(area, window):
    left, top, right, bottom = area
    x, y, w, h = window
    return left <= x and top <= y and x + w <= right and y + h <= bottom


class Run:
    """The started program and where its tray icon sits."""

    def __init__(self, session):
        self.session = session
        self.program = session.start_program()
        check(eventually(lambda: f"running-{self.program.pid}" in session.crash_files()), "the program runs")
        self.icon = session.tray_icon()
        check(self.icon is not None, "the tray icon is in the tray")
        self.area = session.work_area()
        ix, iy, iw, ih = self.icon
        self.centre = [str(ix + iw // 2), str(iy + ih // 2)]

    def show_from_tray(self):
        self.session.run(["xdotool", "mousemove", *self.centre, "click", "1"])
        check(eventually(self.session.main_window) is not None, "a tray click shows the window")

    def hide_with_escape(self):
        harness.key(self.session, "Escape")
        check(eventually(lambda: self.session.main_window() is None), "Escape hides the window")

    def click(self, lx, ly):
        x, y = self.session.main_window()[:2]
        self.session.run(["xdotool", "mousemove", str(x + lx), str(y + ly), "click", "1"])

    def quit(self):
        harness.choose_from_tray_menu(self.session, self.icon, ["Up", "Return"])
        check(self.program.wait(GENEROUS) == 0, "Quit ends the program")


def tray_click_counts_at_the_release(run):
    session = run.session
    session.run(["xdotool", "mousemove", *run.centre, "mousedown", "1"])
    # Nothing can show that the press was handled; a press that acted would
    # open the window well within this.
    time.sleep(1.5)
    check(session.main_window() is None, "the press alone on the tray icon opens nothing")
    session.run(["xdotool", "mouseup", "1"])
    shown = eventually(session.main_window)
    check(shown is not None and shown[:2] == harness.expected_position(TALL, run.area, run.icon),
          f"its release shows the window beside the icon: {shown}")


def held_digit_strikes_once(run):
    """With the window shown."""
    session = run.session
    check(eventually(session.piano_in_engine), "the piano is in the running engine")
    recording = harness.record_while(session, lambda: hold(session, "1", 2.0), after=2.5)
    peak = max(abs(v) for v in recording)
    onset = next(i for i, v in enumerate(recording) if abs(v) > peak * 0.05) / 48000
    first, last = energy(recording, onset, onset + 0.3), energy(recording, onset + 1.4, onset + 1.7)
    check(last < first * 0.05,
          f"holding 1 for 2 s strikes the chord once: it fades as a tap's does "
          f"(energy {last:.3g} late in the hold against {first:.3g} at its start)")


def held_letters_act_once(run):
    """With the window shown and the knob at 0 without bass."""
    session = run.session
    check(settings(session).get("knob") == 0 and settings(session).get("bass") is False, "knob 0, no bass")
    hold(session, "e", 1.5)
    check(eventually(lambda: settings(session).get("knob") == 1), "holding e steps the knob")
    # Keys are handled in order: once Up's step is saved, every repeat of e
    # has been too.
    harness.key(session, "Up")
    check(eventually(lambda: settings(session).get("knob") == 2),
          f"holding e for 1.5 s stepped the knob once: {settings(session).get('knob')} after Up")
    for expected, knob in ((True, 3), (False, 4)):
        hold(session, "b", 1.5)
        harness.key(session, "Up")
        check(eventually(lambda: settings(session).get("knob") == knob), "the keys after the hold are handled")
        check(settings(session).get("bass") is expected, f"holding b flips the bass once, to {expected}")
    harness.key(session, "Down", "Down", "Down", "Down")
    check(eventually(lambda: settings(session).get("knob") == 0), "the knob is back at 0")


def off_taskbars_after_pinning(run):
    """From the window shown, tall; ends with it hidden."""
    session = run.session

    def states_hold(what):
        state = session.main_window_state()
        check("_NET_WM_STATE_SKIP_TASKBAR" in state and "_NET_WM_STATE_SKIP_PAGER" in state,
              f"{what}: the window keeps off taskbars and pagers ({state.strip()})")

    pin = (302, 657)  # the pin button of the tall face
    run.click(*pin)
    check(eventually(lambda: "_NET_WM_STATE_ABOVE" in session.main_window_state()), "the pin lifts the window")
    states_hold("pinned")
    run.hide_with_escape()
    run.show_from_tray()
    states_hold("shown after pinning")
    run.click(*pin)
    check(eventually(lambda: "_NET_WM_STATE_ABOVE" in session.main_window_state()), "pinned again")
    run.click(*pin)
    run.hide_with_escape()
    run.show_from_tray()
    states_hold("shown after unpinning")
    run.hide_with_escape()


def layout_switches_stay_on_the_screen(run):
    """From the window hidden, tall."""
    session, area, icon = run.session, run.area, run.icon
    left, top, right, bottom = area
    run.show_from_tray()
    tall_x, tall_y = harness.expected_position(TALL, area, icon)
    check(window_at(session, tall_x, tall_y, TALL), "tall, beside the tray icon")
    harness.choose_from_tray_menu(session, icon, ["Down", "Down", "Return"])
    check(window_at(session, right - WIDE[0], tall_y, WIDE),
          f"the wide layout from the menu moves left just enough to stay on the screen: {session.main_window()}")

    run.hide_with_escape()
    run.show_from_tray()
    wide_x, wide_y = harness.expected_position(WIDE, area, icon)
    check(window_at(session, wide_x, wide_y, WIDE), "wide, at the bottom beside the tray icon")
    harness.choose_from_tray_menu(session, icon, ["Down", "Return"])
    check(window_at(session, wide_x, bottom - TALL[1], TALL),
          f"the tall layout from the menu moves up just enough to stay on the screen: {session.main_window()}")

    # An edge drag: from a place where the drag still fits on the screen
    # but the wide window would not.
    wid = session.run(["xdotool", "search", "--onlyvisible", "--name", "^Quaverly$"]).split()[0]
    moved_x = right - WIDE[0] + 40
    session.run(["xdotool", "windowmove", wid, str(moved_x), str(bottom - TALL[1])])
    check(window_at(session, moved_x, bottom - TALL[1], TALL), f"the tall window moved to x {moved_x}")

    def drag_edge(lx, ly, dx):
        x, y = session.main_window()[:2]
        session.run(["xdotool", "mousemove", str(x + lx), str(y + ly), "mousedown", "1"])
        for step in (10, 40, 80, abs(dx)):
            session.run(["xdotool", "mousemove", str(x + lx + (step if dx > 0 else -step)), str(y + ly)])
            time.sleep(0.05)
        session.run(["xdotool", "mouseup", "1"])

    drag_edge(324, 342, 140)
    check(window_at(session, right - WIDE[0], bottom - TALL[1], WIDE),
          f"the wide layout from an edge drag stays on the screen: {session.main_window()}")
    run.hide_with_escape()
    run.show_from_tray()
    check(window_at(session, wide_x, wide_y, WIDE), "wide at the bottom again")
    drag_edge(544, 160, -140)
    check(window_at(session, wide_x, bottom - TALL[1], TALL),
          f"the tall layout from an edge drag stays on the screen: {session.main_window()}")
    check(inside(area, session.main_window()), "inside the work area")


def losing_the_focus_hides(run):
    """From the window hidden; a window shown right after it hid, too."""
    session = run.session
    run.show_from_tray()
    run.hide_with_escape()
    run.show_from_tray()
    other = session.spawn(["xev"], "xev-focus")
    check(eventually(lambda: session.main_window() is None), "another window taking the focus hides the window")
    other.terminate()
    other.wait(GENEROUS)


def scenario(session):
    decaying_piano(session)
    presses = server_repeats_held_keys(session)
    check(presses > 5, f"the X server repeats a key that xdotool holds: {presses} presses in 1.5 s")
    run = Run(session)
    tray_click_counts_at_the_release(run)
    held_digit_strikes_once(run)
    held_letters_act_once(run)
    off_taskbars_after_pinning(run)
    layout_switches_stay_on_the_screen(run)
    run.hide_with_escape()
    losing_the_focus_hides(run)
    run.quit()


if __name__ == "__main__":
    sys.exit(harness.run(scenario))
