#!/usr/bin/env python3
"""Chaos soak: the real player behind the fault proxy for a long run.

Starts the local management service, the fault proxy in front of it
(ostrel-fault-proxy) and a player with the console renderer on a playlist of
two one-second items, with short periods (heartbeat, health and commands
every second, playlist cycle of two seconds, update check and vision pass
every two seconds, override poll every 1.5 s). Then, until the time is up,
it switches every few seconds between a random fault and a healthy spell:

  down        the service away: connections refused, open ones cut
  5xx         500/502/503 replies
  reset       the reply's head and half its body, then a reset
  slow        replies held back (1 to 25 s; past 20 s the player gives up)
  truncated   less body than announced, then the connection closes
  401         one loop's requests refused as unauthorised, then the device
              revoked at the service (the player must pair again)

each on every loop at once or on one loop chosen at random. It prints, per
loop: requests, failed requests, recoveries (healthy spells in which the
loop was served again), the longest time from the end of a fault to the
loop's next whole 2xx reply, and spells in which it was not served at all;
and for the screen: items shown, the longest time without a new item outside
re-pairing, and whether the player was still running at the end.

    python3 tests/bench/chaos_soak.py --build build --minutes 30

Not a test: the figures go in the notes of the change that needs them.
"""
import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

LOOPS = ["playlist", "heartbeat", "health", "commands", "update", "vision", "override"]
FAULTS = ["down", "5xx", "reset", "slow", "truncated", "401"]


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def write_content(folder):
    write(os.path.join(folder, "playlist.json"), json.dumps({
        "id": "chaos", "name": "Chaos",
        "items": [{"layoutId": "chaos-a", "durationSeconds": 1}, {"layoutId": "chaos-b", "durationSeconds": 1}]}))
    for name, picture in (("chaos-a", True), ("chaos-b", False)):
        widgets = [{"id": "t", "type": "TEXT", "x": 0, "y": 0, "width": 800, "height": 200,
                    "configJson": {"text": name}}]
        if picture:
            widgets.append({"id": "p", "type": "MEDIA", "x": 0, "y": 200, "width": 400, "height": 300,
                            "configJson": {"assetId": "chaos-picture", "mediaType": "IMAGE"}})
        write(os.path.join(folder, "layouts", name + ".json"), json.dumps(
            {"name": name, "pages": [{"id": "p1", "name": "p1", "durationSec": 1, "widgets": widgets}]}))
    write(os.path.join(folder, "media", "index.json"),
          json.dumps({"assets": [{"id": "chaos-picture", "file": "chaos.png"}]}))
    with open(os.path.join(folder, "media", "chaos.png"), "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + b"x" * 4096)


class Lines:
    """A child's standard output, line by line, each with the time it came."""

    def __init__(self, proc):
        self.lock = threading.Lock()
        self.lines = []
        self.proc = proc
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self.lock:
                self.lines.append((time.monotonic(), line))

    def since(self, index):
        with self.lock:
            return self.lines[index:], len(self.lines)


class Proxy:
    def __init__(self, binary, service_port):
        self.proc = subprocess.Popen([binary, str(service_port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        first = self.proc.stdout.readline().split()
        self.port = int(first[1])
        self.lock = threading.Lock()

    def command(self, line):
        with self.lock:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
            return self.proc.stdout.readline().strip()

    def requests(self, since):
        """Requests from number since on, each with its arrival on this clock."""
        with self.lock:
            self.proc.stdin.write(f"requests {since}\n")
            self.proc.stdin.flush()
            now = time.monotonic()
            out = []
            for line in self.proc.stdout:
                line = line.strip()
                if line == "end":
                    break
                r = json.loads(line)
                r["at"] = now - r["ageMs"] / 1000.0
                out.append(r)
            return out

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(10)
        except Exception:
            self.proc.kill()


def http_json(method, url, body=None):
    import urllib.request
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read() or b"null")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--keep", action="store_true", help="keep the work folder (config, caches, service data)")
    ap.add_argument("--fault-seconds", default="3:8", help="range of a fault's length, e.g. 3:8")
    ap.add_argument("--healthy-seconds", default="3:8", help="range of a healthy spell's length")
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rnd = random.Random(seed)
    fmin, fmax = (float(x) for x in args.fault_seconds.split(":"))
    hmin, hmax = (float(x) for x in args.healthy_seconds.split(":"))

    build = os.path.abspath(args.build)
    service_bin = os.path.join(build, "tools", "service", "ostrel-service")
    proxy_bin = os.path.join(build, "tests", "e2e", "ostrel-fault-proxy")
    player_bin = os.path.join(build, "ostrel-player")
    for b in (service_bin, proxy_bin, player_bin):
        if not os.access(b, os.X_OK):
            sys.exit(f"missing {b}: build ostrel-service, ostrel-fault-proxy and ostrel-player first")

    work = tempfile.mkdtemp(prefix="ostrel-chaos-soak-")
    write_content(os.path.join(work, "content"))
    port_file = os.path.join(work, "service.port")
    service = subprocess.Popen([service_bin, "--port", "0", "--port-file", port_file, "--data",
                                os.path.join(work, "service-data"), "--auto-approve", "--content",
                                os.path.join(work, "content")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        if os.path.exists(port_file) and open(port_file).read().strip():
            break
        time.sleep(0.1)
    service_port = int(open(port_file).read().strip())
    admin = f"http://127.0.0.1:{service_port}"
    proxy = Proxy(proxy_bin, service_port)

    device = f"chaos-soak-{os.getpid()}"
    cfg = os.path.join(work, "config.json")
    write(os.path.join(work, "detector.py"), "# never started: the device has no cameras\n")
    write(cfg, json.dumps({
        "apiBaseUrl": f"http://127.0.0.1:{proxy.port}", "renderer": "console", "deviceId": device,
        "deviceName": "Chaos soak", "heartbeatIntervalSeconds": 1, "healthIntervalSeconds": 1,
        "commandIntervalSeconds": 1, "playlistIntervalSeconds": 1, "pythonPath": "/usr/bin/python3",
        "visionScript": os.path.join(work, "detector.py"), "cacheDir": os.path.join(work, "cache")}, indent=2))
    env = {"PATH": os.environ.get("PATH", ""), "HOME": os.environ.get("HOME", work),
           "OSTREL_PLAYER_CONFIG": cfg, "ProgramData": os.path.join(work, "pd"),
           "XDG_CONFIG_HOME": os.path.join(work, "xdg"), "OSTREL_SINGLE_INSTANCE_PORT": str(47700 + os.getpid() % 200),
           "OSTREL_TEST_UPDATE_CHECK_SECONDS": "2", "OSTREL_TEST_VISION_PERIOD_SECONDS": "2"}
    player = subprocess.Popen([player_bin], env=env, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = Lines(player)

    def token():
        try:
            return json.load(open(cfg)).get("token", "")
        except Exception:
            return ""

    deadline = time.monotonic() + 60
    while not token() and time.monotonic() < deadline:
        time.sleep(0.2)
    if not token():
        sys.exit("the player never paired")
    time.sleep(5)

    # Spells: (kind, target, start, end); kind "healthy" or a fault.
    spells = []
    repairing = []  # (start, end) of the time between a revocation and the next pairing
    start = time.monotonic()
    end_at = start + args.minutes * 60
    print(f"chaos soak: {args.minutes:g} min, seed {seed}, work folder {work}", flush=True)
    while time.monotonic() < end_at:
        kind = rnd.choice(FAULTS)
        target = "*" if kind in ("down", "401") or rnd.random() < 0.5 else rnd.choice(LOOPS)
        if kind == "401":
            target = rnd.choice(["heartbeat", "health", "commands", "playlist", "override", "vision"])
        length = rnd.uniform(fmin, fmax)
        t0 = time.monotonic()
        if kind == "down":
            proxy.command("down")
        elif kind == "401":
            proxy.command(f"fault {target} 401")
        else:
            if kind == "slow":
                proxy.command(f"slow {int(rnd.uniform(1, 25) * 1000)}")
            proxy.command(f"fault {target} {kind}")
        time.sleep(length)
        if kind == "down":
            proxy.command("up")
        else:
            proxy.command("clear")
        if kind == "401":
            # The service forgets the device's tokens, so that it may pair again.
            try:
                http_json("POST", f"{admin}/admin/devices/{device}/revoke", {})
            except Exception as e:
                print(f"revoke failed: {e}", flush=True)
        t1 = time.monotonic()
        spells.append((kind, target, t0, t1))
        if kind == "401":
            _, n = out.since(0)
            paired_deadline = t1 + 120
            while time.monotonic() < paired_deadline:
                lines, _ = out.since(n)
                if any("Device paired." in l for _, l in lines):
                    break
                time.sleep(0.1)
            repairing.append((t0, time.monotonic()))
        healthy = rnd.uniform(hmin, hmax)
        time.sleep(healthy)
        spells.append(("healthy", "", t1, time.monotonic()))

    finished = time.monotonic()
    requests = proxy.requests(0)
    alive = player.poll() is None
    if alive:
        player.send_signal(signal.SIGTERM)
        try:
            player.wait(20)
        except subprocess.TimeoutExpired:
            player.kill()
    proxy.close()
    service.send_signal(signal.SIGTERM)
    service.wait(10)
    lines, _ = out.since(0)

    # Per loop: requests, failures, and for every healthy spell after a
    # fault, the time from the fault's end to the loop's next whole reply.
    print(f"\n{len(spells) // 2} faults in {(finished - start) / 60:.1f} min; "
          f"{sum(1 for s in spells if s[0] == '401')} revocations")
    counts = {}
    for s in spells:
        if s[0] != "healthy":
            counts[s[0]] = counts.get(s[0], 0) + 1
    print("faults: " + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
    print(f"\n{'loop':10} {'requests':>8} {'failed':>7} {'recovered':>9} {'longest outage after a fault':>29} "
          f"{'spells unserved':>15}")
    for loop in LOOPS:
        mine = [r for r in requests if r["loop"] == loop]
        failed = sum(1 for r in mine if r["finished"] and not r["ok"])
        ok_times = sorted(r["at"] for r in mine if r["ok"])
        recovered, unserved, longest = 0, 0, 0.0
        for i, (kind, _, t0, t1) in enumerate(spells):
            if kind != "healthy" or i == 0:
                continue
            fault_end = t0
            nxt = next((t for t in ok_times if t >= fault_end), None)
            if nxt is not None and nxt <= t1:
                recovered += 1
                # Re-pairing takes its own time; it is counted in the screen's figures.
                longest = max(longest, nxt - fault_end)
            else:
                unserved += 1
        print(f"{loop:10} {len(mine):8} {failed:7} {recovered:9} {longest:28.1f}s {unserved:15}")

    shown = [t for t, l in lines if l.startswith("[renderer] displaying ")]
    gaps = []
    for a, b in zip(shown, shown[1:]):
        if any(ra <= b and a <= rb for ra, rb in repairing):
            continue
        gaps.append(b - a)
    cleared = sum(1 for _, l in lines if l.startswith("token cleared: "))
    paired = sum(1 for _, l in lines if l.startswith("Device paired."))
    print(f"\nscreen: {len(shown)} items shown; longest time without a new item (outside re-pairing): "
          f"{max(gaps) if gaps else 0:.1f}s; tokens cleared {cleared}, pairings {paired}; "
          f"player {'still running' if alive else 'ENDED'} at the end")
    tok = token()
    leaked = bool(tok) and any(tok in l for _, l in lines)
    print(f"token in the output: {'YES' if leaked else 'no'}")
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
