#!/usr/bin/python3
"""A hide drops the window's kept frame and gives memory back; the window
shown again from the tray draws afresh and shows the very picture it showed
before, pixel for pixel, as the X server holds it.

    /usr/bin/python3 tests/e2e/show_again.py [path/to/quaverly]
"""

import sys
import time

import harness
from harness import check, eventually


def settled_picture(session):
    """The picture once the glow of the click that showed the window is over:
    the same twice in a row, a second apart."""
    def same_twice():
        first = harness.window_picture(session)
        time.sleep(1.0)
        return first if first == harness.window_picture(session) else None
    return eventually(same_twice)


def scenario(session):
    session.start_and_open_tall()
    # The pointer off the window, where it stays for both pictures.
    session.run(["xdotool", "mousemove", "5", "5"])
    before = settled_picture(session)
    check(before is not None, "the shown window comes to rest")
    icon = session.tray_icon()
    harness.click_centre(session, icon)
    check(eventually(lambda: session.main_window() is None), "a tray click hides the window")
    # A click within 400 ms of the focus loss that hid the window leaves it
    # hidden: click until one shows it.
    def shown():
        if session.main_window() is None:
            harness.click_centre(session, icon)
        return eventually(session.main_window, 5.0) is not None

    check(eventually(shown), "a later tray click shows it again")
    session.run(["xdotool", "mousemove", "5", "5"])
    after = settled_picture(session)
    check(after == before, "shown again, the window shows the picture it showed before")


if __name__ == "__main__":
    sys.exit(harness.run(scenario))
