#!/usr/bin/env python3
"""Screen recording of the shell page's item changes.

Starts a virtual screen (Xvfb, 1280x720x24), writes a playlist of three
solid-colour layout pages (red, green, blue) beside the shell page, starts
Chromium on the page with the kiosk's own switches, and records the screen
with ffmpeg's x11grab at 60 frames a second for long enough to see at least
--changes item changes. Each recorded frame, scaled down to a small grid, is
then classified as red, green, blue or "other" (black, half drawn, mixed).

Prints the item changes seen, the "other" frames between two colours (the
blank or torn frames that a viewer sees at a change) and in all, and the frame
rate the recording really achieved (on a busy machine x11grab falls short of
60, and frames it misses cannot be judged).

Prints too each item's time on screen: from the first frame of its colour to
the first frame of the next colour, for every showing the recording holds
whole (not the first nor the last), beside its display time. A frame's
capture time is known to one frame (17 ms at 60 fps), so a time on screen is
known to about two. From the starts of the showings it works out the
schedule's drift: the mean period of the showings against their display
time, and what that would add up to over an hour.

    python3 tests/bench/gapless_record.py --tool build/tools/shellpage/ostrel-shellpage

The page is the one the tool writes, or --page FILE, or a page template given
with --page-from-source: a copy of src/render/assets/shell.html (to measure an
earlier version of the page: git show REV:src/render/assets/shell.html >
old.html), or of an older shell_page.cpp that still held the template.

Not a test: the figures go in the notes of the change that needs them.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

WIDTH, HEIGHT = 1280, 720
COLOURS = {"red": (255, 0, 0), "green": (0, 255, 0), "blue": (0, 0, 255)}


def kiosk_switches(profile, url):
    """The switches the player starts the kiosk browser with on Linux."""
    args = [
        "--kiosk", "--start-fullscreen", "--no-first-run", "--no-default-browser-check", "--noerrdialogs",
        "--disable-session-crashed-bubble", "--disable-infobars", "--disable-notifications", "--disable-pinch",
        "--overscroll-history-navigation=0", "--check-for-update-interval=999999", "--disable-translate",
        "--autoplay-policy=no-user-gesture-required", "--allow-file-access-from-files", "--disable-web-security",
        "--process-per-site", "--renderer-process-limit=3",
        "--disable-features=BackForwardCache,TranslateUI,GlobalMediaControls,MediaRouter",
        "--user-data-dir=" + str(profile), "--app=" + url,
    ]
    if os.geteuid() == 0:
        args.append("--no-sandbox")
    args += ["--window-position=0,0", f"--window-size={WIDTH},{HEIGHT}",
             "--disable-background-networking", "--disable-component-update", "--disable-sync"]
    return args


def start_xvfb():
    """Xvfb on a display number it picks itself; returns (process, ':N')."""
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{WIDTH}x{HEIGHT}x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + 30
    with os.fdopen(read_end, "rb") as f:
        while not number.endswith(b"\n"):
            if time.monotonic() > deadline or proc.poll() is not None:
                proc.kill()
                sys.exit("Xvfb did not start")
            chunk = f.read(1)
            if not chunk:
                break
            number += chunk
    if not number.strip():
        proc.kill()
        sys.exit("Xvfb did not name its display")
    return proc, ":" + number.decode().strip()


def page_from_source(source, tool_page):
    """The page of a template file (or of a shell_page.cpp copy that holds
    it): the template with the brand mark of the page the tool wrote (the
    mark is the same in every version)."""
    text = Path(source).read_text()
    m = re.search(r'R"ZNSHELL\((.*?)\)ZNSHELL"', text, re.S)
    template = m.group(1) if m else text
    if "__ZN_MARK_SRC__" not in template:
        sys.exit(f"{source}: no page template found")
    mark = re.search(r'src="(data:image/png;base64,[^"]*)"', tool_page)
    if not mark:
        sys.exit("the tool's page holds no brand mark")
    return template.replace("__ZN_MARK_SRC__", mark.group(1))


def write_content(folder, page_html, seconds):
    items = []
    for name, (r, g, b) in COLOURS.items():
        path = folder / f"{name}.html"
        path.write_text(f'<!DOCTYPE html><html><head><meta charset="utf-8"><title>{name}</title></head>'
                        f'<body style="margin:0;height:100vh;background:rgb({r},{g},{b})"></body></html>')
        items.append({"id": name, "url": path.as_uri(), "durationSeconds": seconds})
    (folder / "playlist.json").write_text(json.dumps({"items": items, "updatedAt": "2026-01-01T00:00:00Z"}))
    (folder / "playlist.html").write_text(page_html)


def grab(display, grid, seconds=None, out=None, fps=60):
    """ffmpeg x11grab of the whole screen, scaled to the grid by area."""
    gw, gh = grid
    cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
           "-f", "x11grab", "-draw_mouse", "0", "-framerate", str(fps), "-video_size", f"{WIDTH}x{HEIGHT}",
           "-i", display, "-vf", f"scale={gw}:{gh}:flags=area", "-pix_fmt", "rgb24", "-fps_mode", "passthrough"]
    if out is None:
        return subprocess.run(cmd + ["-frames:v", "1", "-f", "rawvideo", "-"], capture_output=True, timeout=30).stdout
    # Raw frames in NUT keep each frame's capture time; no encoder competes
    # with the browser for the processor.
    return subprocess.Popen(cmd + ["-t", str(seconds), "-c:v", "rawvideo", "-f", "nut", str(out)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def classify(frame, tolerance):
    """'red', 'green', 'blue' when every cell is that colour, else 'other'."""
    for name, want in COLOURS.items():
        if all(abs(frame[i] - want[0]) <= tolerance and abs(frame[i + 1] - want[1]) <= tolerance
               and abs(frame[i + 2] - want[2]) <= tolerance for i in range(0, len(frame), 3)):
            return name
    return "other"


def mean_colour(frame):
    n = len(frame) // 3
    return tuple(round(sum(frame[c::3]) / n) for c in range(3))


def decode(recording, grid):
    """Frames (rgb24 bytes) and their capture times in seconds."""
    gw, gh = grid
    raw = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", str(recording),
                          "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         capture_output=True, check=True).stdout
    size = gw * gh * 3
    frames = [raw[i:i + size] for i in range(0, len(raw) - size + 1, size)]
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "frame=pts_time", "-of", "csv=p=0", str(recording)],
                           capture_output=True, text=True, check=True).stdout
    times = [float(t) for t in probe.split() if t.strip() and t.strip() != "N/A"]
    return frames, times


def analyse(labels):
    """(from, to, 'other' frames between) for every change of colour, and for
    every blink inside one colour (from == to)."""
    changes = []
    last = None
    between = 0
    for label in labels:
        if label == "other":
            between += 1
            continue
        if last is not None and (label != last or between):
            changes.append((last, label, between))
        last = label
        between = 0
    return changes


def showings(labels, times):
    """(colour, start time, step) of every run of one colour, in order, where
    step is the time since the frame before its first one: the change to it
    happened within that step. A blink inside one colour does not start a
    new showing."""
    runs = []
    for i, (label, t) in enumerate(zip(labels, times)):
        if label == "other":
            continue
        if not runs or runs[-1][0] != label:
            runs.append((label, t, t - times[i - 1] if i else 0.0))
    return runs


def on_screen_report(labels, times, seconds):
    """Lines on each item's time on screen and on the schedule's drift."""
    runs = showings(labels, times)
    if len(runs) < 3:
        return ["time on screen: fewer than three showings recorded"]
    # The first showing began before the recording and the last one ends
    # after it: only those in between are whole.
    whole = [(runs[i][0], runs[i + 1][1] - runs[i][1], max(runs[i][2], runs[i + 1][2]))
             for i in range(1, len(runs) - 1)]
    want = seconds * 1000.0
    ms = [d * 1000.0 for _, d, _ in whole]
    off = [m - want for m in ms]
    # A showing whose start or end follows a frame that the capture missed
    # (a step over 25 ms) is measured only to that step.
    clean = [o for o, (_, _, step) in zip(off, whole) if step <= 0.025]
    lines = [
        f"time on screen of {len(ms)} whole showings (want {want:.0f} ms): "
        f"min {min(ms):.1f}, mean {sum(ms) / len(ms):.1f}, max {max(ms):.1f} ms; "
        f"mean off {sum(off) / len(off):+.1f} ms; within 17 ms of the display time: "
        f"{sum(1 for o in off if abs(o) <= 17.0)} of {len(ms)}",
        f"of them measured without a missed frame at either end: {len(clean)}, within 17 ms: "
        f"{sum(1 for o in clean if abs(o) <= 17.0)}, largest off: {max((abs(o) for o in clean), default=0):.1f} ms",
        "each showing (colour ms, * where a missed frame blurs it): "
        + " ".join(f"{c[0]}{m:.0f}{'*' if step > 0.025 else ''}" for (c, _, step), m in zip(whole, ms)),
    ]
    # The starts against a steady period, fitted by least squares: the
    # period's excess over the display time is the schedule's drift.
    starts = [t for _, t, _ in runs[1:]]
    n = len(starts)
    mean_k = (n - 1) / 2
    mean_t = sum(starts) / n
    period = (sum((k - mean_k) * (t - mean_t) for k, t in enumerate(starts))
              / sum((k - mean_k) ** 2 for k in range(n)))
    per_item = (period - seconds) * 1000.0
    span = (starts[-1] - starts[0]) * 1000.0 - (n - 1) * want
    lines.append(f"schedule: mean period {period * 1000:.1f} ms, {per_item:+.2f} ms per item; "
                 f"{span:+.0f} ms over the {n - 1} showings measured; "
                 f"drift over an hour of {seconds} s items: {per_item * 3600 / seconds / 1000:+.1f} s")
    return lines


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tool", help="the ostrel-shellpage tool (writes the page, and the brand mark for --page-from-source)")
    ap.add_argument("--page", help="a shell page file to use as it is")
    ap.add_argument("--page-from-source", help="a copy of shell_page.cpp whose template is measured")
    ap.add_argument("--chromium", default="/usr/bin/chromium")
    ap.add_argument("--seconds", type=int, default=1, help="display time of each item, in whole seconds")
    ap.add_argument("--changes", type=int, default=24, help="item changes to cover at least")
    ap.add_argument("--grid", default="32x18", help="size the frames are scaled to for judging")
    ap.add_argument("--tolerance", type=int, default=40, help="per channel, for a cell to count as a colour")
    ap.add_argument("--keep", action="store_true", help="keep the scratch folder (recording included)")
    args = ap.parse_args()
    grid = tuple(int(x) for x in args.grid.split("x"))
    for prog in ("Xvfb", "ffmpeg", "ffprobe"):
        if not shutil.which(prog):
            sys.exit(f"{prog} not found")

    work = Path(tempfile.mkdtemp(prefix="gapless-"))
    try:
        measure(args, grid, work)
    finally:
        if args.keep:
            print(f"kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


def measure(args, grid, work):
    if args.page:
        html = Path(args.page).read_text()
    else:
        if not args.tool:
            sys.exit("give --tool (or --page)")
        subprocess.run([args.tool, str(work)], check=True, stdout=subprocess.DEVNULL)
        html = (work / "playlist.html").read_text()
        if args.page_from_source:
            html = page_from_source(args.page_from_source, html)
    write_content(work, html, args.seconds)

    xvfb, display = start_xvfb()
    browser = None
    try:
        env = dict(os.environ, DISPLAY=display)
        browser = subprocess.Popen([args.chromium] + kiosk_switches(work / "profile", (work / "playlist.html").as_uri()),
                                   env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
        # Record only once the rotation shows on screen.
        deadline = time.monotonic() + 120
        while True:
            frame = grab(display, grid)
            if frame and classify(frame, args.tolerance) != "other":
                break
            if time.monotonic() > deadline:
                sys.exit(f"no item on screen within 120 s (last mean colour {mean_colour(frame) if frame else None})")
            time.sleep(0.5)

        seconds = args.changes * (args.seconds + 0.3) + 3
        recording = work / "screen.nut"
        started = time.monotonic()
        rec = grab(display, grid, seconds, recording)
        _, err = rec.communicate(timeout=seconds + 120)
        wall = time.monotonic() - started
        if rec.returncode != 0:
            sys.exit(f"ffmpeg failed: {err.decode(errors='replace')[-2000:]}")
    finally:
        if browser and browser.poll() is None:
            os.killpg(browser.pid, signal.SIGTERM)
            try:
                browser.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(browser.pid, signal.SIGKILL)
        xvfb.terminate()
        xvfb.wait(timeout=10)

    frames, times = decode(recording, grid)
    labels = [classify(f, args.tolerance) for f in frames]
    changes = analyse(labels)
    real_changes = [c for c in changes if c[0] != c[1]]
    blinks = [c for c in changes if c[0] == c[1]]
    span = times[-1] - times[0] if len(times) > 1 else 0
    gaps = [b - a for a, b in zip(times, times[1:])]

    print(f"page: {args.page or args.page_from_source or 'written by ' + str(args.tool)}")
    print(f"items: red, green, blue, {args.seconds} s each; grid {grid[0]}x{grid[1]}, tolerance {args.tolerance}")
    print(f"frames recorded: {len(frames)} in {span:.2f} s of capture ({wall:.1f} s wall)")
    if span > 0:
        print(f"frame rate achieved: {(len(times) - 1) / span:.1f} fps (asked 60); "
              f"largest step between frames {max(gaps) * 1000:.0f} ms, "
              f"steps over 25 ms: {sum(1 for g in gaps if g > 0.025)}, "
              f"under 8 ms (late grabs catching up): {sum(1 for g in gaps if g < 0.008)}")
    print(f"item changes seen: {len(real_changes)}")
    print(f"changes with 'other' frames: {sum(1 for c in real_changes if c[2])}; "
          f"'other' frames at changes: {sum(c[2] for c in real_changes)}; most at one change: "
          f"{max((c[2] for c in real_changes), default=0)}")
    print(f"blinks inside one item: {len(blinks)} ({sum(c[2] for c in blinks)} frames)")
    print(f"'other' frames in total: {labels.count('other')} of {len(labels)}")
    shown = [f"{a}->{b}:{n}" for a, b, n in changes if n]
    if shown:
        print("changes with 'other' frames (from->to:frames): " + " ".join(shown[:40]))
    odd = [mean_colour(f) for f, lab in zip(frames, labels) if lab == "other"][:10]
    if odd:
        print(f"mean colour of the first 'other' frames: {odd}")
    if len(times) == len(labels):
        for line in on_screen_report(labels, times, args.seconds):
            print(line)
    else:
        print(f"time on screen: {len(times)} capture times for {len(labels)} frames, not judged")


if __name__ == "__main__":
    main()
