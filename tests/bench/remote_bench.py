#!/usr/bin/env python3
"""Remote support under measure: input latency, picture delay and CPU.

Starts a virtual display (Xvfb), the local management service and the real
player on that display, starts a remote-support session from the admin side
and plays the operator on the relay's operator socket:

- input latency: 200 pointer moves, each timed from the moment its message
  is sent to the relay until the X server reports the pointer at its pixel
  (XQueryPointer in a tight loop, through libX11);
- pictures: their rate at the operator and the delay from a change of the
  screen (a root window colour flip, time-stamped) to the first picture at
  the operator that shows it;
- the player's CPU (and its ffmpeg's) over the session, from /proc.

    /usr/bin/python3 tests/bench/remote_bench.py --build build

Not a test: the figures go in the notes of the change that needs them.
"""
import argparse
import base64
import ctypes
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

import cv2  # Debian's python3-opencv, for /usr/bin/python3
import numpy


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class WS:
    """The least WebSocket client that serves here: text out, any frame in."""

    def __init__(self, host, port, target):
        self.s = socket.create_connection((host, port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall((f"GET {target} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                        f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.s.recv(1)
            if not chunk:
                raise RuntimeError("relay closed during the opening")
            head += chunk
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError("relay refused: " + head.split(b"\r\n")[0].decode())
        self.buf = b""

    def send_text(self, text):
        data = text.encode()
        mask = os.urandom(4)
        n = len(data)
        head = bytes([0x81])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        self.s.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.s.recv(1 << 20)
            if not chunk:
                raise RuntimeError("relay closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read(self):
        """(opcode, payload) of the next whole message."""
        b0, b1 = self._need(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._need(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._need(8))[0]
        return b0 & 0x0F, self._need(n)


class X:
    def __init__(self, display):
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.dpy = self.x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("cannot open display " + display)
        self.root = self.x.XDefaultRootWindow(self.dpy)

    def pointer(self):
        r = ctypes.c_ulong()
        c = ctypes.c_ulong()
        rx, ry, wx, wy = (ctypes.c_int() for _ in range(4))
        m = ctypes.c_uint()
        self.x.XQueryPointer(ctypes.c_void_p(self.dpy), ctypes.c_ulong(self.root), ctypes.byref(r), ctypes.byref(c),
                             ctypes.byref(rx), ctypes.byref(ry), ctypes.byref(wx), ctypes.byref(wy), ctypes.byref(m))
        return rx.value, ry.value


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pids_of(pattern):
    out = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/cmdline", "rb") as f:
                    if pattern in f.read():
                        out.append(int(name))
            except OSError:
                pass
    return out


def call(url, method="GET", body=None):
    req = urllib.request.Request(url, method=method, data=None if body is None else json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read() or b"null")


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--inputs", type=int, default=200)
    ap.add_argument("--seconds", type=int, default=30, help="length of the picture measurement")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    work = tempfile.mkdtemp(prefix="remote-bench-")
    procs = []
    try:
        disp = ":" + str(700 + os.getpid() % 200)
        procs.append(subprocess.Popen(["Xvfb", disp, "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        port = free_port()
        procs.append(subprocess.Popen([os.path.join(a.build, "tools/service/ostrel-service"), "--port", str(port),
                                       "--data", os.path.join(work, "svc"), "--auto-approve"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        base = f"http://127.0.0.1:{port}"
        device = "remote-bench"
        cfg = os.path.join(work, "config.json")
        with open(cfg, "w") as f:
            json.dump({"apiBaseUrl": base, "renderer": "console", "deviceId": device, "deviceName": "bench",
                       "commandIntervalSeconds": 1, "cacheDir": os.path.join(work, "cache")}, f)
        env = dict(os.environ, DISPLAY=disp, OSTREL_PLAYER_CONFIG=cfg, ProgramData=os.path.join(work, "pd"),
                   XDG_CONFIG_HOME=os.path.join(work, "xdg"), OSTREL_SINGLE_INSTANCE_PORT=str(free_port()))
        time.sleep(1)
        player = subprocess.Popen([os.path.join(a.build, "ostrel-player")], env=env, cwd=work,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(player)
        for _ in range(600):
            try:
                if json.load(open(cfg)).get("token"):
                    break
            except (OSError, ValueError):
                pass
            time.sleep(0.1)
        session = call(f"{base}/admin/devices/{device}/remote-support", "POST", {"seconds": 3600})["sessionId"]
        ticket = call(f"{base}/admin/ws-ticket", "POST", {})["ticket"]
        op = WS("127.0.0.1", port, f"/ws/remote/operator?sessionId={session}&ticket={ticket}")
        while op.read()[0] != 2:  # the first picture: the session streams
            pass
        x = X(disp)

        # Input latency. The pictures keep coming meanwhile; the socket's
        # buffer holds them, as a viewer that reads later would.
        lat = []
        for i in range(a.inputs):
            fx, fy = ((i * 37) % 100 + 0.5) / 101, ((i * 53) % 100 + 0.5) / 101
            # Half away from zero, as the player rounds (Python's round() goes to even).
            want = (int(fx * 1919 + 0.5), int(fy * 1079 + 0.5))
            t0 = time.perf_counter()
            op.send_text(json.dumps({"type": "pointer", "action": "move", "x": fx, "y": fy}))
            while x.pointer() != want:
                if time.perf_counter() - t0 > 5:
                    raise RuntimeError(f"pointer never reached {want}")
            lat.append((time.perf_counter() - t0) * 1000)

        # Pictures: rate, and the delay from a screen change to the first
        # picture that shows it.
        ffmpeg = pids_of(b"x11grab")
        c0 = cpu_seconds(player.pid)
        f0 = sum(cpu_seconds(p) for p in ffmpeg)
        t0 = time.perf_counter()
        frames = 0
        delays = []
        colour = 0
        flip_at = None
        op.s.settimeout(10)
        while time.perf_counter() - t0 < a.seconds:
            if flip_at is None:
                colour ^= 1
                subprocess.run(["xsetroot", "-display", disp, "-solid", "#ffffff" if colour else "#000000"], check=True)
                # Xvfb paints a new root colour into the screen only when
                # the root is exposed again.
                subprocess.run(["xrefresh", "-display", disp], check=True)
                flip_at = time.perf_counter()
            code, data = op.read()
            if code != 2:
                continue
            frames += 1
            if flip_at is not None:
                img = cv2.imdecode(numpy.frombuffer(data, numpy.uint8), cv2.IMREAD_GRAYSCALE)
                if img is not None and (img[img.shape[0] // 2, img.shape[1] // 2] > 128) == bool(colour):
                    delays.append((time.perf_counter() - flip_at) * 1000)
                    flip_at = None
        took = time.perf_counter() - t0
        cpu = (cpu_seconds(player.pid) - c0) / took * 100
        fcpu = (sum(cpu_seconds(p) for p in ffmpeg) - f0) / took * 100
        print(f"input latency over {len(lat)} pointer moves (send at the relay -> X pointer there):")
        print(f"  p50 {percentile(lat, 50):.2f} ms   p90 {percentile(lat, 90):.2f} ms   p99 {percentile(lat, 99):.2f} ms   max {max(lat):.2f} ms")
        print(f"pictures at the operator: {frames} in {took:.1f} s = {frames / took:.2f}/s")
        if delays:
            print(f"screen change -> first picture showing it, {len(delays)} changes: "
                  f"median {percentile(delays, 50):.0f} ms, max {max(delays):.0f} ms")
        print(f"CPU during the session: player {cpu:.1f} %, its ffmpeg {fcpu:.1f} % (of one core)")
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(15)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
