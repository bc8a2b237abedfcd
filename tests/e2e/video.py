#!/usr/bin/python3
"""A two-chord take recorded with the record button and the pads, saved as a
video through the save dialog (which opens once the video is made), and
read back by ffprobe and ffmpeg; saved again after the knob turned, which
makes a video of its own; and a quit while a third video renders, which
leaves nothing under the video's name that is not a whole video.

    /usr/bin/python3 tests/e2e/video.py [path/to/quaverly]
"""

import json
import os
import struct
import subprocess
import sys
import time

import harness
from harness import GENEROUS, check, eventually
from export import RECORD, dialog_windows, type_into_open_dialog

# The tall face's Video button with a take present, in face pixels.
VIDEO = (214, 658)


def probe(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                        "stream=codec_type,codec_name,profile,width,height,pix_fmt,nb_read_frames,"
                        "sample_rate,channels", "-of", "json", path],
                       capture_output=True, text=True, timeout=GENEROUS * 2)
    if r.returncode != 0:
        raise harness.Failure(f"ffprobe cannot read {path}: {r.stderr}")
    return {s["codec_type"]: s for s in json.loads(r.stdout)["streams"]}


def decodes_whole(path):
    """ffmpeg reads the file to its end without a word."""
    r = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"],
                       capture_output=True, text=True, timeout=GENEROUS * 2)
    return r.returncode == 0 and r.stderr == "", r.stderr


def takes_files(session, name):
    """Every file of that name in the takes folder's export folders."""
    takes = os.path.join(session.env["XDG_CACHE_HOME"], "Quaverly", "Takes")
    found = []
    for folder in sorted(os.listdir(takes)) if os.path.isdir(takes) else []:
        path = os.path.join(takes, folder, name)
        if os.path.isfile(path):
            found.append(path)
    return found


def save_video(session, target):
    """Types target into the save dialog, once it is open, and waits for the
    file."""
    type_into_open_dialog(session, target, GENEROUS * 6, "the save dialog opens once the video is made")
    session.run(["xdotool", "key", "Return"])
    check(eventually(lambda: not dialog_windows(session)), "the dialog closes on Return")
    check(eventually(lambda: os.path.exists(target)), f"the video is saved as {os.path.basename(target)}")


def scenario(session):
    program, (wx, wy) = session.start_and_open_tall()

    def at(point):
        return [str(wx + point[0]), str(wy + point[1])]

    # Past the two-second count-in, pad 1 and then pad 2, held long enough
    # that the take fills eight bars: even on an idle machine, where frames
    # render at some 250 a second, its render lasts well beyond the pad
    # pressed while it runs.
    session.run(["xdotool", "mousemove", *at(RECORD), "click", "1"])
    time.sleep(2.5)
    for key in ("1", "2"):
        session.run(["xdotool", "keydown", key])
        time.sleep(7.0)
        session.run(["xdotool", "keyup", key])
    session.run(["xdotool", "mousemove", *at(RECORD), "click", "1"])

    def video_button():
        """The Video button's pixels on the screen as it is now, as the X
        server's dump of the root window holds them."""
        dump = subprocess.run(["xwd", "-root", "-silent"], env=session.env, capture_output=True,
                              timeout=GENEROUS).stdout
        fields = struct.unpack(">25I", dump[:100]) if len(dump) >= 100 else ()
        if len(fields) != 25 or fields[1] != 7 or fields[11] % 8 != 0:
            raise harness.Failure("xwd gave no picture of the screen")
        header, bits_per_pixel, bytes_per_line, colours = fields[0], fields[11], fields[12], fields[19]
        pixels = header + 12 * colours
        left, top, size = wx + VIDEO[0] - 36, wy + VIDEO[1] - 10, bits_per_pixel // 8
        return b"".join(dump[pixels + y * bytes_per_line + left * size:][:72 * size] for y in range(top, top + 20))

    def quiet():
        """A quarter second of the sink's monitor holds no sound."""
        r = subprocess.run(["timeout", "0.25", "parec", "-d", "test.monitor", "--raw", "--format=float32le",
                            "--rate=48000", "--channels=2", "--latency-msec=20"],
                           env=session.env, capture_output=True, timeout=GENEROUS)
        x = struct.unpack("<%df" % (len(r.stdout) // 4), r.stdout[: len(r.stdout) // 4 * 4])
        return len(x) > 4800 and max(abs(v) for v in x) < 1e-3

    # The take's last chord dies away first, so that what is heard later is
    # the pad pressed during the render and not its tail.
    check(eventually(quiet), "the sink is quiet before the render")

    # The click starts the render; the dialog opens once the video is made.
    idle = video_button()
    session.run(["xdotool", "mousemove", *at(VIDEO), "click", "1"])

    # The button fills up as the render goes on: two pictures of it, both
    # taken before the render is over, differ from each other and from the
    # button at rest.
    first = eventually(lambda: (lambda p: p if p != idle and not dialog_windows(session) else None)(video_button()))
    check(first is not None, "the Video button shows the render going on")
    later = eventually(lambda: (lambda p: p not in (idle, first) and not dialog_windows(session))(video_button()))
    check(later, "the Video button's progress moves on while the render runs")

    # The instrument plays through the render: a pad key pressed now sounds
    # for a whole second before the render is over.
    def press_one():
        check(not dialog_windows(session), "the render still runs when the pad key goes down")
        session.run(["xdotool", "keydown", "1"])
        time.sleep(0.8)
        session.run(["xdotool", "keyup", "1"])

    recording = harness.record_while(session, press_one)
    check(not dialog_windows(session), "the render still runs after the pad's chord has sounded")
    sounding, strongest, control = harness.chord_pitch_classes(recording)
    check(sounding == {0, 4, 7} and strongest > 10 * control,
          f"key 1 sounds C E G during the render (pitch classes {sorted(sounding)}, "
          f"strongest {strongest:.3g}, control {control:.3g})")

    out = os.path.join(session.dir, "saved takes")
    os.makedirs(out)
    target = os.path.join(out, "two chords.mp4")
    save_video(session, target)

    streams = probe(target)
    video, audio = streams.get("video", {}), streams.get("audio", {})
    check((video.get("codec_name"), video.get("profile"), video.get("width"), video.get("height"),
           video.get("pix_fmt")) == ("h264", "High", 1080, 1920, "yuv420p"),
          f"H.264 High, 1080 x 1920, yuv420p: {video}")
    # Two passes of whole two-second bars and the 1.8 s end card at 30 fps.
    frames = int(video.get("nb_read_frames", 0))
    check(frames > 54 and (frames - 54) % 120 == 0, f"both passes of whole bars and the end card: {frames} frames")
    check((audio.get("codec_name"), int(audio.get("sample_rate", 0)), audio.get("channels")) == ("aac", 48000, 2),
          f"AAC stereo at 48000 Hz: {audio}")
    whole, errors = decodes_whole(target)
    check(whole, f"ffmpeg decodes the whole file silently: {errors}")
    check(session.main_window() is not None, "the window stays open through the dialog")

    # The video shows the knob: once it has turned, the stored video is not
    # this take's any more, and the click waits for a new one.
    def turn_knob(to):
        # The keys go to the window again once the dialog has closed.
        for wid in session.run(["xdotool", "search", "--onlyvisible", "--name", "^Quaverly$"], False).split():
            session.run(["xdotool", "windowactivate", "--sync", wid], False)
            session.run(["xdotool", "windowfocus", "--sync", wid], False)
        harness.key(session, "e")
        check(eventually(lambda: (session.settings() or {}).get("knob") == to), f"e turns the knob to {to}")

    turn_knob(1)
    session.run(["xdotool", "mousemove", *at(VIDEO), "click", "1"])
    turned = os.path.join(out, "knob turned.mp4")
    save_video(session, turned)
    with open(target, "rb") as before, open(turned, "rb") as after:
        check(before.read() != after.read(), "the video after the knob turned is another video")
    whole, errors = decodes_whole(turned)
    check(whole, f"ffmpeg decodes the new video silently: {errors}")
    saved_videos = takes_files(session, "Quaverly take.mp4")
    check(len(saved_videos) == 2, f"the takes folder holds both videos: {saved_videos}")

    # A quit while a video renders: what is written so far never carries the
    # video's name, so nothing in the takes folder looks like a video that is
    # not one.
    turn_knob(2)
    session.run(["xdotool", "mousemove", *at(VIDEO), "click", "1"])

    def writing():
        folders = {os.path.dirname(p) for p in saved_videos}
        return any(os.path.dirname(p) not in folders and os.path.getsize(p) > 0
                   for name in ("Quaverly take.mp4", "Quaverly take.part") for p in takes_files(session, name))

    check(eventually(writing), "the third video is being written")
    check(session.start_program("--quit").wait(GENEROUS) == 0, "--quit ends with code 0")
    check(program.wait(GENEROUS) == 0, "the program quits with code 0, in the middle of the render")
    for path in takes_files(session, "Quaverly take.mp4"):
        whole, errors = decodes_whole(path)
        check(whole, f"{os.path.relpath(path, session.dir)} is a whole video: {errors}")
    check(len(takes_files(session, "Quaverly take.mp4")) in (2, 3), "the earlier videos are still there")


if __name__ == "__main__":
    sys.exit(harness.run(scenario))
