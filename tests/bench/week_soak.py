#!/usr/bin/env python3
"""A week of playing in a day: the real kiosk's footprint over many hours.

Starts a virtual display (Xvfb), the local management service with its sample
content (a looping video in WebM and MP4, an HLS stream, a web page, an RSS
feed, weather, pictures, shapes) and a player with the real Chromium kiosk and
fast intervals (playlist checks every 5 s, heartbeat 10 s, health 15 s,
commands 5 s). Every few minutes it puts a different playlist on the service:
the sample layouts and fresh copies of them under new ids, in another order,
with other item times, so the player keeps fetching layouts, building pages and
dropping old ones from its cache.

Every minute it records:
- the PSS of the player and the sum of the PSS of every Chromium process
  (the player's descendants), and how many Chromium processes there are;
- the player's open file descriptors and threads;
- the size of the player's cache folder;
- whether proof of play is still coming (the newest report the service got).

At the end it prints the figures after the first hour, at hour 2 and at the
end, the growth of the browser's PSS from hour 2 to the end (the aim: under
5 %), and writes the samples as CSV and a plot as PNG beside them.

    /usr/bin/python3 tests/bench/week_soak.py --hours 6 --out /tmp/week-soak

Shorter runs (--hours 0.5) measure from their own middle instead of hour 2 and
say so. Not a test: the figures go in the notes of the change that needs them.
Needs Xvfb, chromium and the build's ostrel-player and ostrel-service; the
plot needs python3-matplotlib (installed with apt when missing and root).
"""
import argparse
import copy
import csv
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_xvfb():
    for n in range(150, 250):
        if os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
            continue
        p = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.time() + 30
        while time.time() < deadline and p.poll() is None and not os.path.exists(f"/tmp/.X11-unix/X{n}"):
            time.sleep(0.1)
        if p.poll() is None and os.path.exists(f"/tmp/.X11-unix/X{n}"):
            return p, f":{n}"
        p.kill()
    raise SystemExit("could not start Xvfb")


class Admin:
    def __init__(self, base):
        self.base = base

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"} if data else {})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read() or b"null")


def pss_kb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def children_map():
    kids = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                # The name may hold spaces or brackets: the parent comes after the last ')'.
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        kids.setdefault(ppid, []).append(int(d))
    return kids


def descendants(pid):
    kids, out, todo = children_map(), [], [pid]
    while todo:
        for k in kids.get(todo.pop(), []):
            out.append(k)
            todo.append(k)
    return out


def is_chromium(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return "chrom" in f.read()
    except OSError:
        return False


def count_dir(pid, sub):
    try:
        return len(os.listdir(f"/proc/{pid}/{sub}"))
    except OSError:
        return 0


def folder_mb(path):
    total = 0
    for dirpath, _, files in os.walk(path):
        for name in files:
            try:
                total += os.lstat(os.path.join(dirpath, name)).st_size
            except OSError:
                pass
    return total / 1048576


def playlists(layouts):
    """An endless series of different playlists over the sample layouts."""
    n = 0
    while True:
        n += 1
        ids = list(layouts)
        # A fresh copy of each sample layout every round: new ids to fetch,
        # old ones to drop from the cache.
        fresh = {}
        for base_id, layout in layouts.items():
            copy_id = f"{base_id}-soak-{n}"
            c = copy.deepcopy(layout)
            c["name"] = f"{layout.get('name', base_id)} ({n})"
            fresh[copy_id] = c
        order = ids + list(fresh)
        if n % 2:
            order.reverse()
        durations = [6, 10, 15, 0]
        items = [{"layoutId": lid, "durationSeconds": durations[(i + n) % len(durations)]}
                 for i, lid in enumerate(order)]
        yield n, fresh, {"id": "soak", "name": f"soak {n}", "items": items,
                         "fallbackVideoUrl": "/media-files/sample-loop.mp4"}


def plot(samples, png):
    try:
        import matplotlib
    except ImportError:
        if os.geteuid() == 0:
            subprocess.run(["apt-get", "install", "-y", "-q", "python3-matplotlib"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            import matplotlib
        except ImportError:
            print("no plot: python3-matplotlib is missing")
            return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    hours = [s["minute"] / 60 for s in samples]
    fig, ax = plt.subplots(4, 1, figsize=(10, 11), sharex=True)
    ax[0].plot(hours, [s["browser_pss_mb"] for s in samples], label="Chromium PSS (all processes)")
    ax[0].plot(hours, [s["player_pss_mb"] for s in samples], label="player PSS")
    ax[0].set_ylabel("MB")
    ax[0].legend()
    ax[1].plot(hours, [s["browser_processes"] for s in samples], label="Chromium processes")
    ax[1].plot(hours, [s["player_threads"] for s in samples], label="player threads")
    ax[1].legend()
    ax[2].plot(hours, [s["player_fds"] for s in samples], label="player open descriptors")
    ax[2].legend()
    ax[3].plot(hours, [s["cache_mb"] for s in samples], label="cache folder (MB)")
    ax[3].legend()
    ax[3].set_xlabel("hours")
    fig.suptitle("Kiosk soak: footprint per minute")
    fig.tight_layout()
    fig.savefig(png, dpi=90)
    print(f"plot: {png}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--chromium", default="/usr/bin/chromium")
    ap.add_argument("--hours", type=float, default=6)
    ap.add_argument("--change-minutes", type=float, default=4, help="a new playlist this often")
    ap.add_argument("--sample-seconds", type=float, default=60)
    ap.add_argument("--out", default=None, help="folder for the CSV, the plot and the logs")
    args = ap.parse_args()

    player_bin = os.path.join(args.build, "ostrel-player")
    service_bin = os.path.join(args.build, "tools", "service", "ostrel-service")
    for b in (player_bin, service_bin):
        if not os.access(b, os.X_OK):
            raise SystemExit(f"{b} is missing: build ostrel-player and ostrel-service first")
    out = args.out or tempfile.mkdtemp(prefix="ostrel-week-soak-")
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="ostrel-week-soak-work-")
    data = os.path.join(work, "data")
    procs = []

    def stop_all():
        for p in reversed(procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except OSError:
                    pass
                try:
                    p.wait(20)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)

    try:
        xvfb, display = start_xvfb()
        procs.append(xvfb)
        port = free_port()
        service_log = open(os.path.join(out, "service.log"), "w")
        service = subprocess.Popen([service_bin, "--auto-approve", "--port", str(port),
                                    "--content", os.path.join(ROOT, "tools", "service", "content"),
                                    "--data", os.path.join(work, "service-data")],
                                   stdout=service_log, stderr=subprocess.STDOUT, start_new_session=True)
        procs.append(service)
        admin = Admin(f"http://127.0.0.1:{port}")
        deadline = time.time() + 60
        while True:
            try:
                admin.call("GET", "/admin/status")
                break
            except OSError:
                if time.time() > deadline or service.poll() is not None:
                    raise SystemExit("the service did not start; see " + service_log.name)
                time.sleep(0.2)
        layouts = {l["id"]: admin.call("GET", f"/admin/layouts/{l['id']}")["layout"]
                   for l in admin.call("GET", "/admin/layouts")["layouts"]}

        config = os.path.join(work, "config.json")
        with open(config, "w") as f:
            json.dump({"apiBaseUrl": f"http://127.0.0.1:{port}", "renderer": "chromium",
                       "chromiumPath": args.chromium, "playlistIntervalSeconds": 5,
                       "heartbeatIntervalSeconds": 10, "healthIntervalSeconds": 15,
                       "commandIntervalSeconds": 5}, f)
        env = dict(os.environ, DISPLAY=display, ProgramData=data, XDG_CONFIG_HOME=os.path.join(work, "xdg"),
                   OSTREL_PLAYER_CONFIG=config, OSTREL_SINGLE_INSTANCE_PORT=str(free_port()))
        player_log = open(os.path.join(out, "player.log"), "w")
        player = subprocess.Popen([player_bin], stdout=player_log, stderr=subprocess.STDOUT, env=env,
                                  start_new_session=True)
        procs.append(player)
        cache = os.path.join(data, "OstrelPlayer", "cache")
        print(f"soak: {args.hours} h on {display}; service :{port}; output in {out}", flush=True)

        series = playlists(layouts)
        start = time.time()
        next_change = start
        next_sample = start + args.sample_seconds
        newest_report, last_report_change = None, start
        samples, stale_layouts = [], []
        while time.time() - start < args.hours * 3600:
            if player.poll() is not None:
                print(f"the player exited with {player.returncode}; see {player_log.name}")
                break
            now = time.time()
            if now >= next_change:
                try:
                    n, fresh, playlist = next(series)
                    for lid, layout in fresh.items():
                        admin.call("PUT", f"/admin/layouts/{lid}", layout)
                    admin.call("PUT", "/admin/playlist", playlist)
                    # Layouts of two playlists ago are gone from the service too.
                    for lid in stale_layouts:
                        try:
                            admin.call("DELETE", f"/admin/layouts/{lid}")
                        except OSError:
                            pass
                    stale_layouts = [lid for lid in fresh] if n % 2 == 0 else stale_layouts + list(fresh)
                except OSError as e:
                    print(f"could not change the playlist: {e}")
                next_change = now + args.change_minutes * 60
            if now >= next_sample:
                try:
                    newest = admin.call("GET", "/admin/playback?limit=1")
                except OSError:
                    newest = None
                if newest != newest_report:
                    newest_report, last_report_change = newest, now
                browsers = [p for p in descendants(player.pid) if is_chromium(p)]
                s = {
                    "minute": round((now - start) / 60, 2),
                    "player_pss_mb": round(pss_kb(player.pid) / 1024, 2),
                    "browser_pss_mb": round(sum(pss_kb(p) for p in browsers) / 1024, 2),
                    "browser_processes": len(browsers),
                    "player_fds": count_dir(player.pid, "fd"),
                    "player_threads": count_dir(player.pid, "task"),
                    "cache_mb": round(folder_mb(cache), 2),
                    "seconds_since_proof_of_play": round(now - last_report_change),
                }
                samples.append(s)
                print(" ".join(f"{k}={v}" for k, v in s.items()), flush=True)
                next_sample += args.sample_seconds
            time.sleep(min(1.0, max(0.0, min(next_change, next_sample) - time.time())))
    finally:
        stop_all()
        shutil.rmtree(work, ignore_errors=True)

    if len(samples) < 3:
        print("too few samples")
        return 1
    with open(os.path.join(out, "samples.csv"), "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(samples[0]))
        w.writeheader()
        w.writerows(samples)
    plot(samples, os.path.join(out, "soak.png"))

    end_min = samples[-1]["minute"]
    ref_min = 120 if end_min >= 180 else end_min / 2
    first_hour = 60 if end_min >= 120 else end_min / 4

    span = min(5.0, end_min / 20)

    def near(minute, key):
        vals = [s[key] for s in samples if abs(s["minute"] - minute) <= span]
        if not vals:
            vals = [min(samples, key=lambda s: abs(s["minute"] - minute))[key]]
        return sum(vals) / len(vals)

    print(f"\nrun: {end_min / 60:.2f} h; reference point {ref_min:.0f} min"
          f"{'' if ref_min == 120 else ' (shorter than 3 h: its middle stands in for hour 2)'}")
    print(f"{'':28}{'after ' + format(first_hour, '.0f') + ' min':>16}{'at ' + format(ref_min, '.0f') + ' min':>14}"
          f"{'at the end':>14}")
    for key in ("browser_pss_mb", "player_pss_mb", "browser_processes", "player_fds", "player_threads", "cache_mb"):
        print(f"{key:28}{near(first_hour, key):16.1f}{near(ref_min, key):14.1f}{near(end_min, key):14.1f}")
    b_ref, b_end = near(ref_min, "browser_pss_mb"), near(end_min, "browser_pss_mb")
    growth = (b_end - b_ref) / b_ref * 100 if b_ref else float("nan")
    print(f"browser PSS growth from {ref_min:.0f} min to the end: {growth:+.1f} % (aim: under 5 %)")
    print(f"longest wait for new proof of play: {max(s['seconds_since_proof_of_play'] for s in samples)} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
