#!/usr/bin/env python3
"""Soak of the real kiosk: footprint of the player over a long run.

Starts a virtual display (Xvfb), a stand-in management service and a player
with the real Chromium kiosk, on a playlist of three short items (accelerated
intervals: items of 2 s, playlist checks every 5 s, so an hour holds some
1800 item changes and their playback reports). Every 10 s it samples the
player process: private memory (/proc/PID/smaps_rollup), threads, and the
connections the player opened to the service. At the end it sends SIGINT and
times the shutdown.

    python3 tests/bench/soak.py --player build/ostrel-player --minutes 60

Prints: private memory after warm-up, at the middle and at the end, and the
growth over the second half; the most threads seen; new connections per
minute in the second half; item reports received; the shutdown time.
Not a test: the figures go in the notes of the change that needs them.
"""
import argparse
import http.server
import json
import os
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

TOKEN = "soak-token"
COLOURS = ["#c62828", "#2e7d32", "#1565c0"]


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.connections = 0
        self.requests = 0
        self.reports = 0


STATS = Stats()


def layout(i):
    return {"layout": {"id": f"L{i}", "name": f"soak {i}", "canvasWidth": 1280, "canvasHeight": 720, "pages": [
        {"id": f"p{i}", "name": "one", "orderIndex": 0, "durationSec": 2, "widgets": [
            {"id": f"t{i}", "type": "TEXT", "x": 0, "y": 0, "width": 1280, "height": 720, "zIndex": 1,
             "configJson": {"text": f"Soak item {i}\nsecond line", "fontSize": 96, "background": COLOURS[i]}},
            {"id": f"c{i}", "type": "CLOCK", "x": 20, "y": 20, "width": 300, "height": 80, "zIndex": 2,
             "configJson": {"format": "HH:mm:ss", "fontSize": 40}},
        ]}]}}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        with STATS.lock:
            STATS.connections += 1

    def log_message(self, *args):
        pass

    def send(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with STATS.lock:
            STATS.requests += 1
        path = self.path.split("?")[0]
        if path == "/player/playlist":
            items = [{"id": f"i{i}", "layoutId": f"L{i}", "durationSeconds": 2, "orderIndex": i} for i in range(3)]
            self.send(200, json.dumps({"playlist": {"id": "P", "name": "soak", "items": items}}).encode())
        elif path.startswith("/player/layouts/L"):
            try:
                i = int(path.rsplit("L", 1)[1])
            except ValueError:
                i = -1
            if 0 <= i < 3:
                self.send(200, json.dumps(layout(i)).encode())
            else:
                self.send(404, b"{}")
        else:
            self.send(200, b"{}")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        with STATS.lock:
            STATS.requests += 1
            if self.path.startswith("/player/playback"):
                STATS.reports += 1
        self.send(200, b"{}")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


def private_mb(pid):
    total = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith(("Private_Clean:", "Private_Dirty:")):
                    total += int(line.split()[1])
    except OSError:
        return None
    return total / 1024


def threads(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--player", default="build/ostrel-player")
    ap.add_argument("--chromium", default="/usr/bin/chromium")
    ap.add_argument("--minutes", type=float, default=60)
    ap.add_argument("--warmup-minutes", type=float, default=10)
    ap.add_argument("--csv", help="write every sample here")
    args = ap.parse_args()

    display = None
    for n in range(140, 200):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            display = f":{n}"
            break
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1280x720x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 30
    while not os.path.exists(f"/tmp/.X11-unix/X{display[1:]}") and time.time() < deadline:
        time.sleep(0.1)

    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    work = tempfile.mkdtemp(prefix="ostrel-soak-")
    config = {
        "apiBaseUrl": f"http://127.0.0.1:{server.server_address[1]}", "deviceId": "soak", "deviceName": "soak",
        "token": TOKEN, "tokenExpiresAt": "2099-01-01T00:00:00Z", "cacheDir": os.path.join(work, "cache"),
        "playlistIntervalSeconds": 5, "renderer": "chromium", "chromiumPath": args.chromium,
    }
    cfg = os.path.join(work, "config.json")
    with open(cfg, "w") as f:
        json.dump(config, f)
    env = dict(os.environ, DISPLAY=display, OSTREL_SINGLE_INSTANCE_PORT=str(free_port()), ProgramData=work)
    log = open(os.path.join(work, "player.log"), "w")
    player = subprocess.Popen([args.player, "--config", cfg], stdout=log, stderr=subprocess.STDOUT, env=env)

    samples = []  # (seconds, private MB, threads, connections, reports)
    start = time.time()
    try:
        while time.time() - start < args.minutes * 60 and player.poll() is None:
            m = private_mb(player.pid)
            if m is not None:
                with STATS.lock:
                    samples.append((time.time() - start, m, threads(player.pid), STATS.connections, STATS.reports))
            time.sleep(10)
    finally:
        early = player.poll()
        t0 = time.time()
        player.send_signal(signal.SIGINT)
        try:
            player.wait(30)
            shutdown_ms = (time.time() - t0) * 1000
        except subprocess.TimeoutExpired:
            player.kill()
            shutdown_ms = None
        server.shutdown()
        xvfb.terminate()
        xvfb.wait()

    if args.csv:
        with open(args.csv, "w") as f:
            f.write("seconds,private_mb,threads,connections,reports\n")
            for s in samples:
                f.write(f"{s[0]:.0f},{s[1]:.2f},{s[2]},{s[3]},{s[4]}\n")
    if len(samples) < 4:
        print("too few samples; see", log.name)
        return 1

    def mean_near(t, span=120):
        vals = [s[1] for s in samples if abs(s[0] - t) <= span / 2]
        return sum(vals) / len(vals) if vals else samples[-1][1]

    end_t = samples[-1][0]
    warm = min(args.warmup_minutes * 60, end_t / 2)
    half = max(warm, end_t / 2)
    at_warm, at_half, at_end = mean_near(warm), mean_near(half), mean_near(end_t - 60)
    second_half = [s for s in samples if s[0] >= half]
    minutes_second_half = max((second_half[-1][0] - second_half[0][0]) / 60, 1e-9)
    new_conns = second_half[-1][3] - second_half[0][3]
    print(f"run: {end_t / 60:.1f} min on {display}, player "
          f"{'exited early with ' + str(early) if early is not None else 'ran throughout'}")
    print(f"private memory: {at_warm:.2f} MB after warm-up ({warm / 60:.0f} min), {at_half:.2f} MB at "
          f"{half / 60:.0f} min, {at_end:.2f} MB at the end; second-half growth "
          f"{(at_end - at_half) / at_half * 100:+.2f} %")
    print(f"threads: at most {max(s[2] for s in samples)}, at the end {samples[-1][2]}")
    print(f"connections to the service: {samples[-1][3]} in all, {new_conns} new in the second half "
          f"({new_conns / minutes_second_half:.2f} per minute); {STATS.requests} requests")
    print(f"item reports received: {samples[-1][4]}")
    print(f"shutdown after SIGINT: {shutdown_ms:.0f} ms" if shutdown_ms is not None else "shutdown: killed after 30 s")
    print(f"log: {log.name}")
    shutil.rmtree(os.path.join(work, "cache"), ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
