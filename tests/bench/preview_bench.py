#!/usr/bin/env python3
"""Live camera previews under load: four cameras watched at once.

Starts the local management service, assigns four cameras to one device
(each a looping test clip, or a live RTSP test source with --rtsp), starts
the real player with the sample detector (vision/detect.py) for each, and
once the producer has registered the four cameras opens one operator socket
on the service's preview relay that watches all four. For --seconds it
counts the pictures that reach the operator per camera, and samples the CPU
time of the player and of the detectors (/proc/PID/stat).

    python3 tests/bench/preview_bench.py --player build/ostrel-player \\
        --service build/tools/service/ostrel-service --seconds 60

Prints a table: pictures per second per camera at the operator, the mean
picture size, and the CPU % (of one core) of the player and of each
detector. Not a test: the figures go in the notes of the change that needs
them.
"""
import argparse
import base64
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

CAMERAS = ["cam-a", "cam-b", "cam-c", "cam-d"]
DETECTOR_NAME = "preview_bench_detector.py"
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(cond, limit, what):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = cond()
        if value:
            return value
        time.sleep(0.2)
    sys.exit("gave up waiting for " + what)


def http(method, url, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read() or b"null")


class WebSocket:
    """The client side of RFC 6455, as much as the operator needs."""

    def __init__(self, host, port, path):
        self.sock = socket.create_connection((host, port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(
            (f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("connection closed during the upgrade")
            head += chunk
        status = head.split(b"\r\n", 1)[0]
        if b" 101 " not in status:
            raise RuntimeError("upgrade refused: " + status.decode(errors="replace"))
        self.buf = head.split(b"\r\n\r\n", 1)[1]
        self.lock = threading.Lock()

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise EOFError
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send_text(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        head = bytes([0x81])
        if len(payload) < 126:
            head += bytes([0x80 | len(payload)])
        elif len(payload) < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", len(payload))
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", len(payload))
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        with self.lock:
            self.sock.sendall(head + mask + masked)

    def read(self):
        """One whole message: (opcode, bytes); pings are answered."""
        message, first_op = b"", None
        while True:
            b0, b1 = self._read(2)
            op, fin, n = b0 & 0x0F, b0 & 0x80, b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._read(8))[0]
            payload = self._read(n)
            if op == 0x9:
                # Control frames carry at most 125 bytes.
                mask = os.urandom(4)
                masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload[:125]))
                with self.lock:
                    self.sock.sendall(bytes([0x8A, 0x80 | len(masked)]) + mask + masked)
                continue
            if op == 0x8:
                raise EOFError
            if op != 0x0:
                first_op = op
            message += payload
            if fin:
                return first_op, message

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def cpu_ticks(pid):
    """User and system time of a process so far, in clock ticks."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, IndexError, ValueError):
        return None


def detectors(clip_dir):
    """The pids of this bench's detectors, by camera."""
    out = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmd = f.read()
            if DETECTOR_NAME.encode() not in cmd:
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if not any(clip_dir.encode() in e for e in env):
            continue
        for e in env:
            if e.startswith(b"ZARNITH_CAMERA_ID="):
                out[e.split(b"=", 1)[1].decode()] = int(entry)
    return out


def rtsp_sources(width, height):
    procs, urls = [], []
    for _ in CAMERAS:
        # Debian's interpreter, which GStreamer's bindings belong to.
        p = subprocess.Popen(["/usr/bin/python3", os.path.join(SOURCE_DIR, "tests/e2e/tools/rtsp_test_source.py"),
                              str(width), str(height)], stdout=subprocess.PIPE, text=True)
        line = p.stdout.readline().strip()
        if not line.startswith("rtsp ready "):
            sys.exit("the RTSP test source did not start: " + line)
        procs.append(p)
        urls.append(line.split(" ", 2)[2])
    return procs, urls


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--player", default=os.path.join(SOURCE_DIR, "build/ostrel-player"))
    ap.add_argument("--service", default=os.path.join(SOURCE_DIR, "build/tools/service/ostrel-service"))
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--width", type=int, default=640)
    ap.add_argument("--height", type=int, default=480)
    ap.add_argument("--rtsp", action="store_true", help="live RTSP test sources instead of looping clips")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="preview-bench-")
    children = []
    try:
        script = os.path.join(work, DETECTOR_NAME)
        shutil.copy(os.path.join(SOURCE_DIR, "vision/detect.py"), script)
        if args.rtsp:
            procs, sources = rtsp_sources(args.width, args.height)
            children += procs
        else:
            clip = os.path.join(work, "clip.mp4")
            subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                            f"testsrc=size={args.width}x{args.height}:rate=15", "-t", "10", "-pix_fmt", "yuv420p",
                            clip], check=True)
            sources = [clip] * len(CAMERAS)

        port_file = os.path.join(work, "service.port")
        service = subprocess.Popen([args.service, "--port", "0", "--port-file", port_file, "--data",
                                    os.path.join(work, "service-data"), "--auto-approve"],
                                   stdout=open(os.path.join(work, "service.log"), "w"), stderr=subprocess.STDOUT)
        children.append(service)
        port = int(wait_for(lambda: os.path.exists(port_file) and open(port_file).read().strip(), 20, "the service"))
        base = f"http://127.0.0.1:{port}"
        device = f"device-preview-bench-{os.getpid()}"
        http("PUT", base + "/admin/cameras", {"deviceId": device, "cameras": [
            {"id": c, "name": c, "streamUrl": s} for c, s in zip(CAMERAS, sources)]})

        cfg = os.path.join(work, "config.json")
        with open(cfg, "w") as f:
            json.dump({"apiBaseUrl": base, "renderer": "console", "deviceId": device, "deviceName": "Preview bench",
                       "heartbeatIntervalSeconds": 30, "healthIntervalSeconds": 60, "commandIntervalSeconds": 10,
                       "playlistIntervalSeconds": 60, "pythonPath": "/usr/bin/python3", "visionScript": script,
                       "cacheDir": os.path.join(work, "cache")}, f)
        env = dict(os.environ, OSTREL_PLAYER_CONFIG=cfg, ProgramData=os.path.join(work, "pd"),
                   XDG_CONFIG_HOME=os.path.join(work, "xdg"), OSTREL_SINGLE_INSTANCE_PORT=str(free_port()))
        env.pop("DISPLAY", None)
        player = subprocess.Popen([args.player], env=env, cwd=work, stdout=open(os.path.join(work, "player.log"), "w"),
                                  stderr=subprocess.STDOUT)
        children.append(player)

        def producer():
            # Unknown (404) until the player has paired.
            try:
                p = http("GET", f"{base}/admin/devices/{device}/producer")
            except urllib.error.HTTPError:
                return None
            return p if p.get("connected") and len(p.get("cameras", [])) == len(CAMERAS) else None

        wait_for(producer, 240, "the producer's registration of four cameras")
        dets = wait_for(lambda: (lambda d: d if len(d) == len(CAMERAS) else None)(detectors(work)), 60,
                        "four detectors")

        ticket = http("POST", base + "/admin/ws-ticket", {})["ticket"]
        ws = WebSocket("127.0.0.1", port, f"/ws/preview/operator?deviceId={device}&ticket={ticket}")
        for c in CAMERAS:
            ws.send_text(json.dumps({"type": "watch", "cameraId": c}))

        # Counting starts with each camera's first picture, so that the
        # start of a stream is not counted as slowness.
        counts = {c: 0 for c in CAMERAS}
        sizes = {c: 0 for c in CAMERAS}
        stop = threading.Event()

        def reader():
            try:
                while not stop.is_set():
                    op, data = ws.read()
                    if op != 0x2 or len(data) < 2:
                        continue
                    n = struct.unpack(">H", data[:2])[0]
                    cam = data[2:2 + n].decode(errors="replace")
                    if cam in counts and data[2 + n:4 + n] == b"\xff\xd8":
                        counts[cam] += 1
                        sizes[cam] += len(data) - 2 - n
            except (EOFError, OSError):
                pass

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        wait_for(lambda: all(counts.values()), 60, "a picture of every camera")
        start_counts = dict(counts)
        start_sizes = dict(sizes)
        start_cpu = {"player": cpu_ticks(player.pid), **{c: cpu_ticks(p) for c, p in dets.items()}}
        t0 = time.monotonic()
        time.sleep(args.seconds)
        elapsed = time.monotonic() - t0
        end_counts = dict(counts)
        end_sizes = dict(sizes)
        end_cpu = {"player": cpu_ticks(player.pid), **{c: cpu_ticks(p) for c, p in dets.items()}}
        stop.set()
        ws.close()

        def cpu(name):
            a, b = start_cpu.get(name), end_cpu.get(name)
            if a is None or b is None:
                return "gone"
            return f"{100.0 * (b - a) / TICKS / elapsed:.1f}"

        source = f"RTSP {args.width}x{args.height}" if args.rtsp else f"clip {args.width}x{args.height} 15 fps"
        print(f"preview bench: {len(CAMERAS)} cameras ({source}), all watched, {elapsed:.0f} s, "
              f"{os.cpu_count()} cores")
        print(f"{'camera':<8} {'pictures/s':>10} {'mean KiB':>9} {'detector CPU %':>15}")
        for c in CAMERAS:
            n = end_counts[c] - start_counts[c]
            kib = (end_sizes[c] - start_sizes[c]) / n / 1024 if n else 0
            print(f"{c:<8} {n / elapsed:>10.2f} {kib:>9.1f} {cpu(c):>15}")
        print(f"{'player':<8} {'':>10} {'':>9} {cpu('player'):>15}")
    finally:
        for p in reversed(children):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(30)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
