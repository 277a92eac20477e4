#!/usr/bin/env python3
"""Memory of the player under a hostile management service.

Runs a real player (console renderer, so that only the player process is
measured) against a stand-in service that alternates between good replies and
hostile ones: bodies of tens of megabytes, 5 MB error pages, gzip bombs,
truncated and invalid JSON, nesting a hundred thousand levels deep, replies
that trickle in past the time limit, media that is too large or too slow.

Every few seconds it samples the player's resident and private memory from
/proc, and prints a summary: the figure after the first good phase (start),
the peak over the whole run, and the figure at the end of every good phase.

    python3 tests/bench/hostile_memory.py --player build/ostrel-player --minutes 60

Not a test: the figures go in the notes of the change that needs them.
"""
import argparse
import gzip
import http.server
import json
import os
import random
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

TOKEN = "bench-token"

GOOD_LAYOUT = {
    "layout": {
        "id": "L1", "name": "Lobby", "canvasWidth": 1920, "canvasHeight": 1080,
        "pages": [{"id": "p1", "name": "one", "orderIndex": 0, "durationSec": 1, "widgets": [
            {"id": "w1", "type": "TEXT", "x": 0, "y": 0, "width": 800, "height": 200, "zIndex": 1,
             "configJson": {"text": "Welcome", "color": "#ffffff"}},
            {"id": "w2", "type": "MEDIA", "x": 0, "y": 200, "width": 800, "height": 600, "zIndex": 2,
             "configJson": {"assetId": "pic"}},
        ]}],
    }
}
# A tiny valid PNG (1x1).
PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                    "1f15c4890000000d49444154789c6360000000000200010be2216a0000000049454e44ae426082")

# Invalid or surprising JSON of the kind a conformance corpus holds.
ODD_JSON = [b"[1,]", b"{\"a\":}", b"[\"\\uD800\"]", b"{\"a\" 1}", b"[1e999]", b"\xef\xbb\xbf{}", b"nul",
            b"{\"items\":[" + b"{\"layoutId\":\"L1\"}," * 5, b"[" * 100000, b"{\"a\":" * 100000,
            b"\"" + b"x" * 3_000_000, b"{\"items\":\"not a list\"}", b"[[[[[[[[[[]]]]]]]]]]"]


_BOMBS = {}


def gzip_bomb(size):
    if size not in _BOMBS:
        _BOMBS[size] = gzip.compress(b"\0" * size, 9)
    return _BOMBS[size]


class State:
    def __init__(self):
        self.hostile = False
        self.requests = 0
        self.lock = threading.Lock()


STATE = State()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, ctype="application/json", extra=()):
        try:
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            for k, v in extra:
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def trickle(self, total_seconds):
        try:
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "100000")
            self.end_headers()
            end = time.time() + total_seconds
            while time.time() < end:
                self.wfile.write(b" ")
                self.wfile.flush()
                time.sleep(0.5)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

    def hostile_reply(self):
        kind = random.choice(["huge", "error5m", "bomb", "odd", "odd", "trickle", "truncated", "bigstring"])
        if kind == "huge":
            self.send(200, b"{\"items\":[" + b"1," * (20 * 1024 * 1024) + b"1]}")
        elif kind == "error5m":
            self.send(500, b"<html>" + b"e" * (5 * 1024 * 1024) + b"</html>", "text/html")
        elif kind == "bomb":
            self.send(200, gzip_bomb(40 * 1024 * 1024), extra=[("Content-Encoding", "gzip")])
        elif kind == "odd":
            self.send(200, random.choice(ODD_JSON))
        elif kind == "trickle":
            self.trickle(25)
        elif kind == "truncated":
            self.send(200, json.dumps(GOOD_LAYOUT).encode()[:57])
        else:
            self.send(200, json.dumps({"items": [], "pad": "x" * (25 * 1024 * 1024)}).encode())

    def do_GET(self):
        with STATE.lock:
            STATE.requests += 1
        path = self.path.split("?")[0]
        host = f"http://127.0.0.1:{self.server.server_address[1]}"
        if path == "/files/pic.png":
            self.send(200, PNG, "image/png")
            return
        if path == "/files/big.mp4":  # announced larger than the cache takes
            self.send_response(200)
            self.send_header("Content-Length", str(3 * 1024 * 1024 * 1024))
            self.end_headers()
            self.close_connection = True
            return
        if path == "/files/bomb.mp4":
            self.send(200, gzip_bomb(80 * 1024 * 1024), "video/mp4", extra=[("Content-Encoding", "gzip")])
            return
        if STATE.hostile and random.random() < 0.8:
            if path.startswith("/player/media/"):
                choice = random.choice(["big", "bomb", "trickle", "reply"])
                if choice == "reply":
                    self.hostile_reply()
                elif choice == "trickle":
                    self.trickle(80)
                else:
                    self.send(200, json.dumps({"url": f"{host}/files/{choice}.mp4"}).encode())
                return
            self.hostile_reply()
            return
        if path == "/player/playlist":
            self.send(200, json.dumps({"playlist": {"id": "P", "name": "bench", "items": [
                {"id": "i1", "layoutId": "L1", "durationSeconds": 1, "orderIndex": 0}]}}).encode())
        elif path.startswith("/player/layouts/"):
            self.send(200, json.dumps(GOOD_LAYOUT).encode())
        elif path.startswith("/player/media/"):
            self.send(200, json.dumps({"url": f"{host}/files/pic.png"}).encode())
        else:
            self.send(200, b"{}")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        if STATE.hostile and random.random() < 0.5:
            self.hostile_reply()
        else:
            self.send(200, b"{}")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # the player hangs up on replies it refuses; that is the point


def memory(pid):
    rss = private = 0
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith(("Private_Clean:", "Private_Dirty:")):
                    private += int(line.split()[1])
    except OSError:
        return None
    return rss / 1024, private / 1024


def threads(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--player", default="build/ostrel-player")
    ap.add_argument("--minutes", type=float, default=60)
    ap.add_argument("--hostile-minutes", type=float, default=10, help="length of each hostile phase")
    ap.add_argument("--good-minutes", type=float, default=4, help="length of each good phase")
    ap.add_argument("--csv", help="write every sample here")
    args = ap.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()

    work = tempfile.mkdtemp(prefix="ostrel-hostile-")
    config = {
        "apiBaseUrl": f"http://127.0.0.1:{port}", "deviceId": "bench", "deviceName": "bench",
        "token": TOKEN, "tokenExpiresAt": "2099-01-01T00:00:00Z", "cacheDir": os.path.join(work, "cache"),
        "playlistIntervalSeconds": 2, "renderer": "console", "maxMediaMB": 64,
    }
    cfg_path = os.path.join(work, "config.json")
    with open(cfg_path, "w") as f:
        json.dump(config, f)
    env = dict(os.environ)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        env["OSTREL_SINGLE_INSTANCE_PORT"] = str(s.getsockname()[1])
    log = open(os.path.join(work, "player.log"), "w")
    player = subprocess.Popen([args.player, "--config", cfg_path], stdout=log, stderr=subprocess.STDOUT, env=env)

    samples = []
    phase_ends = []
    start = time.time()
    total = args.minutes * 60
    warmup = args.good_minutes * 60
    try:
        next_switch = start + warmup
        while time.time() - start < total and player.poll() is None:
            now = time.time()
            if now >= next_switch:
                m = memory(player.pid)
                if m and not STATE.hostile:
                    phase_ends.append((now - start, m[0], m[1]))
                STATE.hostile = not STATE.hostile
                next_switch = now + (args.hostile_minutes if STATE.hostile else args.good_minutes) * 60
            m = memory(player.pid)
            if m:
                samples.append((now - start, STATE.hostile, m[0], m[1], threads(player.pid)))
            time.sleep(2)
        m = memory(player.pid)
        if m and not STATE.hostile:
            phase_ends.append((time.time() - start, m[0], m[1]))
    finally:
        crashed = player.poll()
        player.send_signal(signal.SIGINT)
        try:
            player.wait(10)
        except subprocess.TimeoutExpired:
            player.kill()
        server.shutdown()

    if args.csv:
        with open(args.csv, "w") as f:
            f.write("seconds,hostile,rss_mb,private_mb,threads\n")
            for t, h, r, p, n in samples:
                f.write(f"{t:.0f},{int(h)},{r:.1f},{p:.1f},{n}\n")
    if not samples:
        print("no samples: the player did not run; see", log.name)
        return 1
    peak_rss = max(s[2] for s in samples)
    peak_private = max(s[3] for s in samples)
    with open(log.name, errors="replace") as f:
        lines = f.read().splitlines()
    longest = max((len(l) for l in lines), default=0)
    print(f"run: {(time.time() - start) / 60:.1f} min, {STATE.requests} requests served, "
          f"player {'exited early with ' + str(crashed) if crashed is not None else 'ran throughout'}")
    print(f"peak: rss {peak_rss:.1f} MB, private {peak_private:.1f} MB, threads up to {max(s[4] for s in samples)}")
    for i, (t, r, p) in enumerate(phase_ends):
        label = "start (after warm-up)" if i == 0 else f"after good phase {i}"
        print(f"{label:>22} at {t / 60:5.1f} min: rss {r:.1f} MB, private {p:.1f} MB")
    print(f"log: {len(lines)} lines, the longest {longest} characters ({log.name})")
    shutil.rmtree(os.path.join(work, "cache"), ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
