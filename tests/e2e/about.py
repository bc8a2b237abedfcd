#!/usr/bin/python3
"""The About window on a real X server: opened from the tray menu, one
window however often it is chosen, brought forward again, its web address
opening the maker's page in the browser, and closed by its close box.

    /usr/bin/python3 tests/e2e/about.py [path/to/quaverly]
"""

import os
import re
import struct
import sys

import harness
from harness import check, eventually

WIDTH = 280
FACE = (60, 48, 220, 208)


def about_windows(session):
    """The ids of the mapped About windows."""
    ids = session.run(["xdotool", "search", "--onlyvisible", "--name", "^About Quaverly$"], False).split()
    return [wid for wid in ids if "IsViewable" in session.run(["xwininfo", "-id", wid], False)]


def size_of(session, wid):
    info = session.run(["xwininfo", "-id", wid], False)
    return tuple(int(re.search(key + r":\s+(\d+)", info).group(1)) for key in ("Width", "Height"))


def origin_of(session, wid):
    info = session.run(["xwininfo", "-id", wid], False)
    return tuple(int(re.search(key + r":\s+(-?\d+)", info).group(1))
                 for key in ("Absolute upper-left X", "Absolute upper-left Y"))


def active_window(session):
    return session.run(["xdotool", "getactivewindow"], False).strip()


def menu_open(session):
    # As the session's own check, but the About window is no menu.
    return any('"quaverly"' in klass and name not in ("Quaverly", "About Quaverly") and w > 50 and h > 50
               for (_, name, klass, w, h, _, _, _) in session.tree())


def choose_about(session, icon):
    harness.click_centre(session, icon, 3)
    check(eventually(lambda: menu_open(session)), "the tray menu opens on a right click")
    # From the bottom: "Quit Quaverly", then "About Quaverly".
    harness.key(session, "Up", "Up", "Return")
    check(eventually(lambda: not menu_open(session)), "the tray menu closes")


def pixels(session, wid):
    """The window's pixels as rows of (r, g, b), from an xwd dump."""
    path = os.path.join(session.dir, "about.xwd")
    session.run(["xwd", "-silent", "-id", wid, "-out", path])
    data = open(path, "rb").read()
    header = struct.unpack(">25I", data[:100])
    header_size, width, height = header[0], header[4], header[5]
    byte_order, bits_per_pixel, bytes_per_line, ncolors = header[7], header[11], header[12], header[19]
    if bits_per_pixel != 32:
        raise harness.Failure(f"xwd gave {bits_per_pixel} bits a pixel")
    start = header_size + ncolors * 12
    fmt = "<I" if byte_order == 0 else ">I"
    rows = []
    for y in range(height):
        line = data[start + y * bytes_per_line:start + y * bytes_per_line + width * 4]
        rows.append([((v >> 16) & 255, (v >> 8) & 255, v & 255)
                     for (v,) in struct.iter_unpack(fmt, line)])
    return rows


def scenario(session):
    # The browser the program's URL handler starts: it notes what it is asked
    # to open.
    opened = os.path.join(session.dir, "opened.txt")
    browser = os.path.join(session.dir, "browser")
    with open(browser, "w") as f:
        f.write(f'#!/bin/sh\necho "$@" >> {opened}\n')
    os.chmod(browser, 0o755)
    session.env["BROWSER"] = browser

    program = session.start_program()
    check(eventually(lambda: f"running-{program.pid}" in session.crash_files()), "the program runs")
    icon = session.tray_icon()
    check(icon is not None, "the tray icon is in the tray")

    choose_about(session, icon)
    shown = eventually(lambda: about_windows(session))
    check(len(shown) == 1, f"\"About Quaverly\" opens one window: {shown}")
    wid = shown[0]
    width, height = size_of(session, wid)
    check(width == WIDTH and 300 < height < 400, f"it is {WIDTH} wide and as tall as its texts: {width}x{height}")
    check(session.main_window() is None, "the main window stays hidden")
    check(eventually(lambda: active_window(session) == wid), "the About window takes the focus")
    state = session.run(["xprop", "-id", wid, "_NET_WM_STATE", "_NET_FRAME_EXTENTS", "_GTK_THEME_VARIANT"], False)
    check("SKIP_TASKBAR" not in state, f"it is shown on taskbars: {state.strip()}")
    extents = re.search(r"_NET_FRAME_EXTENTS\(CARDINAL\) = (\d+), (\d+), (\d+), (\d+)", state)
    check(extents is not None and int(extents.group(3)) > 0, f"it has a title bar: {state.strip()}")
    check('_GTK_THEME_VARIANT(UTF8_STRING) = "dark"' in state, "it asks for a dark frame")

    def drawn():
        rows = pixels(session, wid)
        x0, y0, x1, y1 = FACE
        lit = sum(1 for row in rows[y0:y1] for p in row[x0:x1] if max(p) > 0x50)
        return rows[4][4] == (0x16, 0x16, 0x16) and lit > 0
    check(eventually(drawn), "it shows the panel and a lit face")

    # Another window takes the focus; "about" again brings the one window back.
    xev = session.spawn(["xev"], "xev")
    other = eventually(lambda: session.run(["xdotool", "search", "--onlyvisible", "--name", "^Event Tester$"],
                                           False).split())
    check(bool(other), "another window is up")
    session.run(["xdotool", "windowactivate", "--sync", other[0]], False)
    check(eventually(lambda: active_window(session) == other[0]), "and has the focus")
    choose_about(session, icon)
    check(eventually(lambda: active_window(session) == wid), "\"about\" again brings the About window forward")
    check(about_windows(session) == [wid], f"still one About window: {about_windows(session)}")
    xev.terminate()
    xev.wait(harness.GENEROUS)

    # A right click on the address opens nothing; a left click opens the page.
    ox, oy = origin_of(session, wid)
    # The address line ends 32 pixels above the bottom and is over 14 tall.
    lx, ly = ox + WIDTH // 2, oy + height - 32 - 7
    session.run(["xdotool", "mousemove", str(lx), str(ly), "click", "3", "click", "1"])
    check(eventually(lambda: os.path.exists(opened)), "a click on the address opens the browser")
    lines = open(opened).read().split()
    check(len(lines) == 1 and lines[0].startswith("https://"), f"once, with the maker's page: {lines}")

    # The close box (the window manager's close) ends it; "about" makes a new one.
    session.run(["xdotool", "windowactivate", "--sync", wid, "key", "alt+F4"], False)
    check(eventually(lambda: not about_windows(session)), "closing the About window takes it away")
    check(program.poll() is None, "and the program runs on")
    choose_about(session, icon)
    again = eventually(lambda: about_windows(session))
    check(len(again) == 1 and size_of(session, again[0]) == (width, height),
          f"\"about\" after closing opens a new window of the same size: {again}")


sys.exit(harness.run(scenario))
