"""The session every end-to-end scenario runs in: the whole program on a real
X server with a window manager and a tray host, and a real sound server with
a null sink, driven the way a player would: tray clicks, keys and the tray
menu. A scenario file calls run(scenario); this module runs none itself.

Everything runs in a temporary folder of its own: the X server (Xvfb with
openbox and trayer), the PulseAudio daemon, the data folder (XDG_DATA_HOME)
and a copy of the program beside a folder of synthetic piano notes (pure
sines, one per key at its own pitch), which the program finds as
Resources/Piano in the folder above its own. Sound is recorded back from the
sink's monitor and checked by content; nothing is timed, every wait is a
generous bound for "happened rather than hung".
"""

import json
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
GENEROUS = 45.0
# For the X server, window manager, tray host and sound server to come up.
STARTUP = 90.0

TALL = (328, 684)
WIDE = (548, 320)

# The key the test plays in: C major, knob 0, no bass note. Pad 1 is then
# the C major triad and nothing else.
SETTINGS = {
    "tonic": 0, "minor": False, "knob": 0, "bass": False, "quantize": True,
    "bpm": 120, "volume": 0.8, "wide": False, "showInDock": True,
}


class Failure(Exception):
    pass


# The exit code of a scenario that cannot run here (CTest counts it as
# skipped).
SKIPPED = 77


def check(condition, what):
    if not condition:
        raise Failure(what)
    print("ok:", what, flush=True)


def eventually(condition, bound=GENEROUS):
    give_up = time.monotonic() + bound
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > give_up:
            return value
        time.sleep(0.05)


class Session:
    """The X server, window manager, tray, sound server and folders."""

    def __init__(self, program):
        self.dir = tempfile.mkdtemp(prefix="quaverly-e2e-")
        self.processes = []
        self.env = dict(os.environ)
        runtime = os.path.join(self.dir, "run")
        os.mkdir(runtime, 0o700)
        for name in ("data", "home", "app", "app/bin"):
            os.makedirs(os.path.join(self.dir, name), exist_ok=True)
        self.env.update({
            "XDG_RUNTIME_DIR": runtime,
            "XDG_DATA_HOME": os.path.join(self.dir, "data"),
            "XDG_CACHE_HOME": os.path.join(self.dir, "cache"),
            "HOME": os.path.join(self.dir, "home"),
            "PULSE_RUNTIME_PATH": os.path.join(runtime, "pulse"),
            "PULSE_STATE_PATH": os.path.join(self.dir, "pulse-state"),
        })
        for name in ("PULSE_SERVER", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)
        self.program = os.path.join(self.dir, "app", "bin", "quaverly")
        shutil.copy2(program, self.program)
        self.data = os.path.join(self.dir, "data", "Quaverly")
        self.crash = os.path.join(self.data, "Crash")

    def log(self, name):
        return open(os.path.join(self.dir, name + ".log"), "ab")

    def spawn(self, args, name, **kwargs):
        p = subprocess.Popen(args, env=self.env, stdin=subprocess.DEVNULL, stdout=self.log(name),
                             stderr=subprocess.STDOUT, **kwargs)
        self.processes.append(p)
        return p

    def run(self, args, check_code=True):
        r = subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=GENEROUS)
        if check_code and r.returncode != 0:
            raise Failure(f"{' '.join(args)} failed: {r.stderr}")
        return r.stdout

    def start_x(self):
        read, write = os.pipe()
        self.spawn(["Xvfb", "-displayfd", str(write), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                   "xvfb", pass_fds=(write,))
        os.close(write)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read, 16)
            if not chunk:
                raise Failure("Xvfb did not start")
            number += chunk
        os.close(read)
        self.env["DISPLAY"] = ":" + number.decode().strip()
        # On a loaded machine openbox now and then ends before it takes the
        # screen; a new one then does.
        openbox = [self.spawn(["openbox", "--sm-disable"], "openbox")]

        def openbox_manages():
            if "_NET_SUPPORTING_WM_CHECK(WINDOW)" in self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], False):
                return True
            if openbox[0].poll() is not None:
                openbox[0] = self.spawn(["openbox", "--sm-disable"], "openbox")
            return False

        if not eventually(openbox_manages, STARTUP):
            text = open(os.path.join(self.dir, "openbox.log"), errors="replace").read()[-300:]
            raise Failure(f"openbox took no hold of the screen: exit code {openbox[0].poll()}, output {text!r}")
        check(True, "openbox manages the screen")
        # A GTK program starting on a loaded machine can take a while: wait
        # for the panel's strut within a start-up bound. On a loaded machine
        # trayer now and then never maps its panel (it stays unmapped and
        # unmanaged for good); a new trayer then does. Each one gets longer.
        trayer = [self.start_trayer(), time.monotonic(), 1]

        def panel_took_room():
            if self.work_area()[3] < 1080:
                return True
            if time.monotonic() - trayer[1] > 10.0 * trayer[2]:
                trayer[0].kill()
                trayer[0].wait()
                trayer[:] = [self.start_trayer(), time.monotonic(), trayer[2] + 1]
            return False

        if not eventually(panel_took_room, STARTUP):
            text = open(os.path.join(self.dir, "trayer.log"), errors="replace").read()[-300:]
            raise Failure(f"the tray's panel took no room: work area {self.work_area()}, "
                          f"trayer exit code {trayer[0].poll()}, output {text!r}")
        check(True, "the tray's panel takes the bottom of the screen")

    def start_trayer(self):
        return self.spawn(["trayer", "--edge", "bottom", "--align", "right", "--height", "40",
                           "--widthtype", "request", "--SetDockType", "true", "--SetPartialStrut", "true",
                           "--transparent", "false"], "trayer")

    def start_sound(self):
        self.spawn(["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
                    "--load=module-native-protocol-unix",
                    "--load=module-null-sink sink_name=test rate=48000 norewinds=1"], "pulseaudio")
        check(eventually(lambda: subprocess.run(["pactl", "info"], env=self.env, capture_output=True).returncode
                         == 0, STARTUP), "the sound server answers")

    def make_piano(self):
        folder = os.path.join(self.dir, "app", "Resources", "Piano")
        os.makedirs(folder)
        rate, seconds = 48000, 3.0
        frames = int(rate * seconds)
        for key in range(21, 109):
            f = 440.0 * 2.0 ** ((key - 69) / 12.0)
            data = bytearray()
            for i in range(frames):
                fade = min(1.0, (frames - i) / (0.05 * rate))
                data += struct.pack("<h", int(12000 * fade * math.sin(2 * math.pi * f * i / rate)))
            with wave.open(os.path.join(folder, f"{key}.wav"), "wb") as w:
                w.setnchannels(1)
                w.setsampwidth(2)
                w.setframerate(rate)
                w.writeframes(bytes(data))

    def write_settings(self, settings):
        os.makedirs(self.data, exist_ok=True)
        with open(os.path.join(self.data, "settings.json"), "w") as f:
            json.dump(settings, f, indent=2)

    def settings(self):
        try:
            with open(os.path.join(self.data, "settings.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def crash_files(self):
        try:
            return sorted(os.listdir(self.crash))
        except OSError:
            return []

    def log_text(self):
        """The program's log so far; empty before it has one."""
        try:
            with open(os.path.join(self.crash, "log.txt"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def piano_in_engine(self):
        """Whether the log shows the whole piano in the running engine: put
        there by the loader, or by a stream started after the loader had
        decoded it. A chord played while the slots go in sounds shifted from
        whichever note is already there."""
        lines = self.log_text().splitlines()
        if any("piano put into the running engine" in line for line in lines):
            return True
        decoded = next((i for i, line in enumerate(lines) if "piano notes decoded" in line), None)
        return decoded is not None and any("[audio] started at" in line for line in lines[decoded + 1:])

    def start_program(self, *args):
        return self.spawn([self.program, *args], "quaverly")

    def start_and_open_tall(self):
        """Starts the program and opens its tall window with a click on the
        tray icon, once the piano is in the engine: the program and the
        window's top-left corner."""
        program = self.start_program()
        check(eventually(lambda: f"running-{program.pid}" in self.crash_files()), "the program runs")
        icon = self.tray_icon()
        check(icon is not None, "the tray icon is in the tray")
        click_centre(self, icon)
        shown = eventually(self.main_window)
        check(shown is not None and shown[2:] == TALL, f"a tray click shows the tall window: {shown}")
        check(eventually(self.piano_in_engine), "the piano is in the running engine")
        return program, (shown[0], shown[1])

    # ---- X queries

    def work_area(self):
        text = self.run(["xprop", "-root", "_NET_WORKAREA"], False)
        numbers = [int(n) for n in re.findall(r"\d+", text.split("=", 1)[-1])] if "=" in text else []
        if len(numbers) < 4:
            return (0, 0, 1920, 1080)
        x, y, w, h = numbers[:4]
        return (x, y, x + w, y + h)

    def tree(self):
        """(id, name, class, width, height, absolute x, absolute y, depth) of every window."""
        out = self.run(["xwininfo", "-root", "-tree"], False)
        windows = []
        for line in out.splitlines():
            m = re.match(r'^(\s*)(0x[0-9a-f]+) (?:"(.*?)"|\(has no name\)): (\(.*?\))?\s*(\d+)x(\d+)\+-?\d+\+-?\d+'
                         r'\s+\+(-?\d+)\+(-?\d+)', line)
            if m:
                windows.append((m.group(2), m.group(3) or "", m.group(4) or "", int(m.group(5)),
                                int(m.group(6)), int(m.group(7)), int(m.group(8)), len(m.group(1))))
        return windows

    def tray_icon_now(self):
        """The program's icon inside the tray's panel when it is shown: (x, y, width, height)."""
        inside, depth = False, 0
        for (wid, name, klass, w, h, x, y, d) in self.tree():
            if inside and d <= depth:
                inside = False
            if name == "panel" and "trayer" in klass:
                inside, depth = True, d
            elif inside and '"quaverly"' in klass and w > 1 and h > 1:
                if "IsViewable" in self.run(["xwininfo", "-id", wid], False):
                    return (x, y, w, h)
        return None

    def tray_icon(self):
        """The icon once the tray has embedded and placed it: the same place twice in a row."""
        def settled():
            first = self.tray_icon_now()
            time.sleep(0.3)
            return first if first is not None and first == self.tray_icon_now() else None
        return eventually(settled)

    def main_window(self):
        """The main window when mapped: (x, y, width, height)."""
        ids = self.run(["xdotool", "search", "--onlyvisible", "--name", "^Quaverly$"], False).split()
        for wid in ids:
            info = self.run(["xwininfo", "-id", wid], False)
            if "IsViewable" not in info:
                continue
            value = lambda key: int(re.search(key + r":\s+(-?\d+)", info).group(1))
            return (value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"), value("Height"))
        return None

    def main_window_state(self):
        ids = self.run(["xdotool", "search", "--onlyvisible", "--name", "^Quaverly$"], False).split()
        return " ".join(self.run(["xprop", "-id", wid, "_NET_WM_STATE"], False) for wid in ids)

    def menu_open(self):
        return any('"quaverly"' in klass and name != "Quaverly" and w > 50 and h > 50
                   for (_, name, klass, w, h, _, _, _) in self.tree())

    def close(self):
        for p in reversed(self.processes):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in reversed(self.processes):
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


# ---- placement, as the window rules give it for a tall or wide face at
# scale 1 next to an icon on a bottom taskbar

def expected_position(size, area, icon=None):
    left, top, right, bottom = area
    w, h = size
    if icon is None:
        x = (left + right) / 2 - w / 2
    else:
        tx, ty, tw, th = icon
        x = tx + tw / 2 - w / 2
    y = bottom - 12 - h
    x = max(min(x, right - w - 8), left + 8)
    y = max(min(y, bottom - h - 8), top + 8)
    return (int(math.floor(x + 0.5)), int(math.floor(y + 0.5)))


# ---- sound

def goertzel(x, f, rate):
    w = 2 * math.pi * f / rate
    coefficient = 2 * math.cos(w)
    n = len(x)
    s1 = s2 = 0.0
    for i, v in enumerate(x):
        hann = 0.5 - 0.5 * math.cos(2 * math.pi * i / n)
        s0 = v * hann + coefficient * s1 - s2
        s2, s1 = s1, s0
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2


def left_channel(path):
    data = open(path, "rb").read()
    samples = struct.unpack("<%df" % (len(data) // 4), data[: len(data) // 8 * 8])
    return list(samples[0::2])


def record_while(session, action, after=1.0, rate=48000):
    """Left channel of the sink's monitor recorded around the action, until
    it holds `after` seconds from the first sound on (however slowly the
    machine delivers them)."""
    path = os.path.join(session.dir, "recording.raw")
    parec = subprocess.Popen(["parec", "-d", "test.monitor", "--raw", "--format=float32le", f"--rate={rate}",
                              "--channels=2", "--latency-msec=20"], env=session.env,
                             stdout=open(path, "wb"), stderr=session.log("parec"))
    check(eventually(lambda: os.path.exists(path) and os.path.getsize(path) > 0), "the monitor records")
    action()

    def long_enough():
        x = left_channel(path)
        start = next((i for i, v in enumerate(x) if abs(v) > 1e-3), None)
        return start is not None and len(x) - start >= after * rate

    sounded = eventually(long_enough)
    parec.send_signal(signal.SIGINT)
    parec.wait(GENEROUS)
    check(sounded, f"the monitor recorded {after} s of sound")
    return left_channel(path)


def chord_pitch_classes(x, rate=48000):
    """The pitch classes of the notes that sound, with the strongest control
    (a quarter tone off any note) for comparison."""
    # Only the loud part, to keep the analysis short.
    peak = max((abs(v) for v in x), default=0.0)
    if peak == 0.0:
        return set(), 0.0, 0.0
    start = next(i for i, v in enumerate(x) if abs(v) > peak * 0.05)
    x = x[start:start + rate]
    notes = {n: goertzel(x, 440.0 * 2 ** ((n - 69) / 12), rate) for n in range(36, 97)}
    controls = [goertzel(x, 440.0 * 2 ** ((n + 0.5 - 69) / 12), rate) for n in range(36, 97)]
    strongest = max(notes.values())
    # Gaps in the sound (a loaded machine) spread power over every frequency;
    # a note counts only above that spread, which the controls measure.
    floor = max(strongest * 0.01, max(controls))
    sounding = {n % 12 for n, p in notes.items() if p > floor}
    return sounding, strongest, max(controls)


# ---- the program's windows and the desktop's opener

# The crash prompt's two titles.
FAULT_TITLE = "Quaverly quit unexpectedly last\u00a0time"
ENDED_TITLE = "Quaverly didn\u2019t close normally last\u00a0time"


def window_picture(session):
    """The main window's pixels as the X server holds them."""
    ids = session.run(["xdotool", "search", "--onlyvisible", "--name", "^Quaverly$"], False).split()
    if len(ids) != 1:
        raise Failure(f"not one main window shown: {ids}")
    return subprocess.run(["xwd", "-silent", "-id", ids[0]], env=session.env, capture_output=True,
                          timeout=GENEROUS, check=True).stdout


def window_title(session, wid):
    r = subprocess.run(["xdotool", "getwindowname", wid], env=session.env, capture_output=True, timeout=GENEROUS)
    return r.stdout.decode("utf-8", "replace").rstrip("\n")


def crash_prompt_window(session):
    """The crash prompt (the question a start asks after a run that ended
    abnormally) when it is mapped: (window id, title)."""
    ids = session.run(["xdotool", "search", "--onlyvisible", "--name", "last.*time"], False).split()
    for wid in ids:
        title = window_title(session, wid)
        if title in (FAULT_TITLE, ENDED_TITLE):
            return wid, title
    return None


def answer_crash_prompt(session, key_name):
    """Presses the key in the prompt. Each try looks the box up anew (the X
    window found a moment ago may have been replaced while the box settled),
    and a key that went out before the box had the keyboard goes again."""
    def pressed_and_closed():
        shown = crash_prompt_window(session)
        if shown is None:
            return True
        session.run(["xdotool", "windowactivate", "--sync", shown[0]], False)
        session.run(["xdotool", "key", key_name], False)
        return eventually(lambda: crash_prompt_window(session) is None, 5.0)

    check(eventually(pressed_and_closed), f"{key_name} closes the prompt")


# Records each call's arguments, one a line, in a file of its own that
# appears whole.
FAKE_OPENER = """#!/bin/sh
printf '%s\\n' "$@" > "{calls}/call.$$.tmp" && mv "{calls}/call.$$.tmp" "{calls}/call.$$"
"""


def install_fake_opener(session):
    """Puts a fake xdg-open (what Qt's generic desktop services start for
    mailto: and web links) first on the program's PATH; the folder its calls
    are recorded in."""
    bin_dir = os.path.join(session.dir, "opener-bin")
    calls = os.path.join(session.dir, "opener-calls")
    os.makedirs(bin_dir)
    os.makedirs(calls)
    path = os.path.join(bin_dir, "xdg-open")
    with open(path, "w") as f:
        f.write(FAKE_OPENER.format(calls=calls))
    os.chmod(path, 0o755)
    session.env["PATH"] = bin_dir + os.pathsep + session.env.get("PATH", "")
    return calls


def opener_calls(calls):
    return sorted(name for name in os.listdir(calls) if not name.endswith(".tmp"))


def run(scenario, program=None):
    """Runs one scenario in a fresh session; the exit code for the test."""
    if program is None:
        program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(TOP, "build/release/src/quaverly")
    program = os.path.abspath(program)
    if not os.access(program, os.X_OK):
        print(f"e2e: no program at {program}", file=sys.stderr)
        return 1
    session = Session(program)
    try:
        session.start_x()
        session.start_sound()
        session.make_piano()
        session.write_settings(SETTINGS)
        scenario(session)
    except Failure as failure:
        print("FAILED:", failure, file=sys.stderr)
        for name in ("quaverly",):
            path = os.path.join(session.dir, name + ".log")
            if os.path.exists(path):
                print(f"--- {name}.log\n" + open(path, errors="replace").read(), file=sys.stderr)
        log = os.path.join(session.crash, "log.txt")
        if os.path.exists(log):
            print("--- log.txt\n" + open(log, errors="replace").read(), file=sys.stderr)
        return 1
    finally:
        session.close()
    print("e2e: every check passed")
    return 0


def key(session, *keys):
    session.run(["xdotool", "key", "--delay", "50", *keys])


def click_centre(session, rect, button=1):
    """Clicks the middle of rect (x, y, width, height), such as the tray icon."""
    x, y, w, h = rect
    session.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", str(button)])


def choose_from_tray_menu(session, icon, keys):
    click_centre(session, icon, 3)
    check(eventually(session.menu_open), "the tray menu opens on a right click")
    key(session, *keys)
    check(eventually(lambda: not session.menu_open()), "the tray menu closes")
