#!/usr/bin/python3
"""The shown window at rest on a real X server: the loop sleeps until
something happens, yet a pad key played after a long rest shows at once, and
the pad's glow fades all the way out instead of stopping halfway: a frame
drawn afresh later looks the same.

    /usr/bin/python3 tests/e2e/idle.py [path/to/quaverly]
"""

import sys
import time

import harness
from harness import check, eventually


def scenario(session):
    _, (x, y) = session.start_and_open_tall()
    # Long past the glow of the click that showed the window.
    time.sleep(3.0)
    rest = harness.window_picture(session)
    time.sleep(1.0)
    check(harness.window_picture(session) == rest, "the resting picture stands")

    harness.key(session, "1")
    check(eventually(lambda: harness.window_picture(session) != rest), "a pad key after the rest shows on the face")
    # The glow fades within 1.6 s with no event to wake the loop meanwhile.
    time.sleep(5.0)
    settled = harness.window_picture(session)
    # A pointer move over the bare panel draws a fresh frame that shows
    # nothing new, unless the fade had stopped short.
    session.run(["xdotool", "mousemove", str(x + 6), str(y + 200)])
    time.sleep(1.0)
    check(harness.window_picture(session) == settled, "the glow faded all the way without an event")


if __name__ == "__main__":
    sys.exit(harness.run(scenario))
