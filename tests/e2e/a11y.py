#!/usr/bin/python3
"""The running program as a screen reader sees it: a session bus with the
accessibility bus and its registry, the tree read with libatspi (roles,
names, places, values), actions done through it (a pad that sounds, the
knob) and a key press whose new value the reader finds. Accessibility is
switched on only once the program runs, as when a reader starts after a
program that started at login; a later start finds it on already.

    /usr/bin/python3 tests/e2e/a11y.py [path/to/quaverly]

The reader runs as a child process with the session's environment, so that
libatspi finds that session's buses: `a11y.py --reader tree` prints the
program's tree as JSON, `a11y.py --reader do NAME ACTION` does the action
of the node with that name.
"""

import json
import os
import re
import select
import subprocess
import sys
import time

import harness
from harness import check, eventually

TALL_PADS = [(12 + 104 * (i % 3), 328 + 104 * (i // 3)) for i in range(8)]


# ---- the reader's side (a child process)

def reader(args):
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    def program():
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_name() == "quaverly":
                return app
        return None

    def nodes(node, depth, out):
        e = node.get_extents(Atspi.CoordType.SCREEN)
        entry = {"depth": depth, "role": node.get_role_name(), "name": node.get_name(),
                 "extents": [e.x, e.y, e.width, e.height]}
        value = node.get_value_iface()
        if value is not None:
            entry["value"] = [value.get_current_value(), value.get_minimum_value(), value.get_maximum_value(),
                              value.get_minimum_increment()]
        action = node.get_action_iface()
        if action is not None:
            entry["actions"] = [action.get_action_name(k) for k in range(action.get_n_actions())]
        out.append((entry, node))
        for k in range(node.get_child_count()):
            child = node.get_child_at_index(k)
            if child is not None:
                nodes(child, depth + 1, out)
        return out

    app = program()
    found = nodes(app, 0, []) if app is not None else []
    if args[0] == "tree":
        print(json.dumps([entry for entry, _ in found]))
        return 0
    if args[0] == "do":
        name, wanted = args[1], args[2]
        for entry, node in found:
            if entry["name"] == name and wanted in entry.get("actions", []):
                done = node.get_action_iface().do_action(entry["actions"].index(wanted))
                return 0 if done else 1
        return 1
    return 2


# ---- the test's side

def start_buses(session):
    """A session bus of its own and the accessibility bus with its registry,
    accessibility still off, as a desktop has them before a screen reader
    runs."""
    read, write = os.pipe()
    session.spawn(["dbus-daemon", "--session", "--nofork", f"--print-address={write}"], "dbus", pass_fds=(write,))
    os.close(write)
    address = b""
    give_up = time.monotonic() + harness.STARTUP
    while not address.endswith(b"\n"):
        ready, _, _ = select.select([read], [], [], max(0.0, give_up - time.monotonic()))
        chunk = os.read(read, 256) if ready else b""
        if not chunk:
            raise harness.Failure("dbus-daemon did not start")
        address += chunk
    os.close(read)
    session.env["DBUS_SESSION_BUS_ADDRESS"] = address.decode().strip()
    check(True, "the session bus runs")
    session.spawn(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], "at-spi")
    bus = ["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus"]
    check(eventually(lambda: session.run(bus + ["--method", "org.a11y.Bus.GetAddress"], False).strip(),
                     harness.STARTUP), "the accessibility bus runs")


def switch_accessibility_on(session):
    """What a desktop does when a screen reader starts."""
    bus = ["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus"]
    session.run(bus + ["--method", "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", "IsEnabled",
                       "<true>"])
    check("true" in session.run(bus + ["--method", "org.freedesktop.DBus.Properties.Get", "org.a11y.Status",
                                       "IsEnabled"]), "accessibility is on")


def read_tree(session):
    """The tree as the reader finds it now; empty when it cannot tell (a
    reader that has to wait out a busy program is asked again)."""
    try:
        return json.loads(session.run(["/usr/bin/python3", os.path.abspath(__file__), "--reader", "tree"], False))
    except (ValueError, subprocess.TimeoutExpired):
        return []


def node(tree, name):
    return next((n for n in tree if n["name"] == name), None)


def value_of(session, name):
    found = node(read_tree(session), name)
    return found.get("value", [None])[0] if found else None


def do_action(session, name, action):
    """Whether the reader did the action of the node with that name."""
    r = subprocess.run(["/usr/bin/python3", os.path.abspath(__file__), "--reader", "do", name, action],
                       env=session.env, capture_output=True, timeout=harness.GENEROUS)
    return r.returncode == 0


def full_tree(session):
    """The tree of the idle tall face in C major once the reader finds all of
    it: the program, the window and one node per labelled region."""
    tree = read_tree(session)
    return tree if len(tree) == 17 else None


def scenario(session):
    start_buses(session)
    program, (wx, wy) = session.start_and_open_tall()
    # The screen reader starts now, after the program.
    switch_accessibility_on(session)

    tree = eventually(lambda: full_tree(session))
    check(tree is not None, f"the reader finds the window and its 15 nodes: {read_tree(session)}")
    app, root, children = tree[0], tree[1], tree[2:]
    check(app["role"] == "application" and root["depth"] == 1 and all(n["depth"] == 2 for n in children),
          "the program holds the window, which holds every other node")
    check(root["role"] == "frame" and root["name"] == "Quaverly" and root["extents"] == [wx, wy, *harness.TALL],
          f"the window node is the window: {root}")

    expected = [("label", "Screen, C major", [12, 12, 304, 304])]
    expected += [("push button", re.compile(rf"^\S+, key {i + 1}$"), [x, y, 96, 96])
                 for i, (x, y) in enumerate(TALL_PADS[:7])]
    expected += [("push button", "Sevenths, hold Tab", [*TALL_PADS[7], 96, 96]),
                 ("slider", "Inversion", [220, 536, 96, 96]),
                 ("push button", "Record", [12, 644, 28, 28])]
    by_name = {n["name"]: n for n in children}
    for role, name, (x, y, w, h) in expected:
        found = next((n for n in children if (name.match(n["name"]) if hasattr(name, "match") else
                                              n["name"] == name)), None)
        check(found is not None and found["role"] == role and found["extents"] == [wx + x, wy + y, w, h],
              f"{getattr(name, 'pattern', name)}: a {role} at {[wx + x, wy + y, w, h]}: {found}")
    for name, role in (("Key, C major", "push button"), ("Metronome, 120 BPM, off", "push button"),
                       ("Volume", "slider"), ("Pin", "push button")):
        found = by_name.get(name)
        check(found is not None and found["role"] == role, f"{name}: a {role}: {found}")
    for n in children:
        x, y, w, h = n["extents"]
        check(w > 0 and h > 0 and wx <= x and x + w <= wx + harness.TALL[0]
              and wy <= y and y + h <= wy + harness.TALL[1],
              f"{n['name']} lies inside the window: {n['extents']}")
    check(by_name["Screen, C major"].get("actions", []) == [], "the screen offers no action")
    check(by_name["Inversion"]["value"] == [6.0, 1.0, 11.0, 1.0] and by_name["Volume"]["value"] == [80.0, 0.0, 100.0, 10.0],
          f"the sliders' values and ranges: {by_name['Inversion']['value']}, {by_name['Volume']['value']}")

    # A press through the reader plays the pad: pad 1 is the C major triad.
    pad_one = next(n for n in children if n["name"].endswith(", key 1"))
    check("Press" in pad_one.get("actions", []), f"pad 1 offers Press: {pad_one}")
    pressed = []
    recording = harness.record_while(session, lambda: pressed.append(do_action(session, pad_one["name"], "Press")))
    check(pressed == [True], "the reader presses pad 1")
    sounding, strongest, control = harness.chord_pitch_classes(recording)
    check(sounding == {0, 4, 7} and strongest > 10 * control,
          f"pressing pad 1 through the reader sounds C E G and nothing else (pitch classes {sorted(sounding)}, "
          f"strongest {strongest:.3g}, control {control:.3g})")

    # An action of the reader goes through the model and into the settings.
    check(do_action(session, "Inversion", "Increase"), "the reader increases the inversion")
    check(eventually(lambda: (session.settings() or {}).get("knob") == 1), f"Increase turns the knob to 1")
    check(eventually(lambda: value_of(session, "Inversion") == 7.0),
          f"the reader finds the knob at 7: {value_of(session, 'Inversion')}")

    # The player's key changes the knob alone: the reader hears of it.
    harness.key(session, "e")
    check(eventually(lambda: (session.settings() or {}).get("knob") == 2), "e steps the knob to 2")
    check(eventually(lambda: value_of(session, "Inversion") == 8.0),
          f"the reader finds the knob at 8: {value_of(session, 'Inversion')}")

    # A start while the reader runs already: the tree is there too.
    check(session.start_program("--quit").wait(harness.GENEROUS) == 0 and program.wait(harness.GENEROUS) == 0,
          "--quit ends the program")
    session.start_and_open_tall()
    found = eventually(lambda: full_tree(session))
    check(found is not None, "a start with accessibility on: the reader finds the window and its 15 nodes"
          + ("" if found else f": {read_tree(session)}"))
    check(do_action(session, "Inversion", "Decrease"), "the reader decreases the inversion")
    check(eventually(lambda: (session.settings() or {}).get("knob") == 1), "Decrease turns the knob back to 1")
    check(eventually(lambda: value_of(session, "Inversion") == 7.0),
          f"the reader finds the knob at 7: {value_of(session, 'Inversion')}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--reader"]:
        sys.exit(reader(sys.argv[2:]))
    sys.exit(harness.run(scenario))
