#!/usr/bin/env python3
"""How soon the player shows something: the time from its start to the
browser's launch, and the time `ostrel-player --version` takes.

The real player runs against the local management service, with a small
stand-in for the browser (compiled here from C) that notes the moment it
was started (CLOCK_MONOTONIC, the clock of time.monotonic()) and then waits
to be stopped; with --real-browser it hands over to Chromium after noting
it. Every run starts from the same folders, so that after the first run the
device is paired and the files are warm, and the stand-in of the run before
is gone before the next run starts (no stale browser to stop).

Several players may be given (--player NAME=PATH, repeatable): their runs
take turns, so that a busy moment of the machine falls on all of them alike.

    /usr/bin/python3 tests/bench/startup_bench.py --build build --runs 30
    /usr/bin/python3 tests/bench/startup_bench.py --build build \
        --player before=/tmp/ostrel-player-old --player after=build/ostrel-player

With a display (Xvfb, started here) and without one; --display or
--no-display measures only the one.

Not a test: the figures go in the notes of the change that needs them.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

STAND_IN = r"""
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const char* stamp = getenv("STARTUP_BENCH_STAMP");
  if (stamp) {
    char tmp[4096], text[64];
    snprintf(tmp, sizeof tmp, "%s.tmp", stamp);
    int n = snprintf(text, sizeof text, "%lld.%09ld %d\n", (long long)ts.tv_sec, ts.tv_nsec, (int)getpid());
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      if (write(fd, text, (size_t)n) != n) return 1;
      close(fd);
      rename(tmp, stamp);
    }
  }
  const char* real = getenv("STARTUP_BENCH_REAL_BROWSER");
  if (real && *real) {
    argv[0] = (char*)real;
    execv(real, argv);
    return 127;
  }
  for (;;) pause();
}
"""


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_for(pred, limit, what):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.002)
    raise RuntimeError("timed out waiting for " + what)


def percentile(values, p):
    s = sorted(values)
    if not s:
        return float("nan")
    k = (len(s) - 1) * p
    lo = int(k)
    hi = min(lo + 1, len(s) - 1)
    return s[lo] + (s[hi] - s[lo]) * (k - lo)


def gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    # A zombie of a player that has ended counts as gone.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


class Bench:
    def __init__(self, a, work):
        self.a = a
        self.work = work
        self.stand_in = os.path.join(work, "bench-browser")
        subprocess.run(["gcc", "-O2", "-x", "c", "-", "-o", self.stand_in], input=STAND_IN.encode(), check=True)
        self.port = free_port()
        self.service = subprocess.Popen(
            [os.path.join(a.build, "tools/service/ostrel-service"), "--port", str(self.port), "--data",
             os.path.join(work, "svc"), "--auto-approve"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: self._listening(), 30, "the local service")
        self.xvfb = None

    def _listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
            return True
        except OSError:
            return False

    def start_display(self):
        disp = ":" + str(600 + os.getpid() % 200)
        self.xvfb = subprocess.Popen(["Xvfb", disp, "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(f"/tmp/.X11-unix/X{disp[1:]}"), 30, "Xvfb")
        return disp

    def close(self):
        for p in (self.service, self.xvfb):
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()

    def home(self, name):
        """The folders of one player; kept across its runs."""
        d = os.path.join(self.work, "players", name)
        if not os.path.isdir(d):
            os.makedirs(d)
            with open(os.path.join(d, "config.json"), "w") as f:
                json.dump({"apiBaseUrl": f"http://127.0.0.1:{self.port}", "renderer": "chromium",
                           "chromiumPath": self.stand_in, "deviceId": "startup-bench-" + name,
                           "deviceName": "bench " + name, "cacheDir": os.path.join(d, "cache")}, f)
        return d

    def launch_time(self, name, player, display):
        """Seconds from the player's start to the browser's."""
        d = self.home(name)
        stamp = os.path.join(d, "browser-started")
        if os.path.exists(stamp):
            os.unlink(stamp)
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        env.update(OSTREL_PLAYER_CONFIG=os.path.join(d, "config.json"), ProgramData=os.path.join(d, "pd"),
                   XDG_CONFIG_HOME=os.path.join(d, "xdg"), OSTREL_SINGLE_INSTANCE_PORT=str(free_port()),
                   STARTUP_BENCH_STAMP=stamp, STARTUP_BENCH_REAL_BROWSER=self.a.real_browser or "")
        if display:
            env["DISPLAY"] = display
        t0 = time.monotonic()
        p = subprocess.Popen([player], env=env, cwd=d, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            text = wait_for(lambda: os.path.exists(stamp) and open(stamp).read(), 60, "the browser's start")
        finally:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        started, pid = text.split()
        pid = int(pid)
        # The browser outlives the player on purpose; it goes here, so that
        # the next run finds no stale one.
        try:
            os.killpg(pid, signal.SIGKILL)
        except OSError:
            pass
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
        wait_for(lambda: gone(pid), 30, "the browser's end")
        return float(started) - t0

    @staticmethod
    def version_time(player):
        t0 = time.monotonic()
        subprocess.run([player, "--version"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        return time.monotonic() - t0


def report(title, results):
    print(title)
    for name, values in results.items():
        ms = [v * 1000 for v in values]
        print(f"  {name:>10}: median {statistics.median(ms):7.1f} ms  p90 {percentile(ms, 0.9):7.1f} ms  "
              f"min {min(ms):7.1f} ms  (n={len(ms)})")
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--player", action="append", default=[], help="NAME=PATH; the build's player when none")
    ap.add_argument("--runs", type=int, default=30)
    ap.add_argument("--version-runs", type=int, default=100)
    ap.add_argument("--warmup", type=int, default=2, help="runs per player not counted")
    ap.add_argument("--display", dest="mode", action="store_const", const="display")
    ap.add_argument("--no-display", dest="mode", action="store_const", const="none")
    ap.add_argument("--real-browser", default="", help="hand over to this browser after the start is noted")
    ap.add_argument("--skip-launch", action="store_true", help="measure --version only")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    players = {}
    for spec in a.player or ["player=" + os.path.join(a.build, "ostrel-player")]:
        name, _, path = spec.partition("=")
        players[name] = os.path.abspath(path)

    work = tempfile.mkdtemp(prefix="startup-bench-")
    bench = Bench(a, work)
    try:
        for _ in range(a.warmup):
            for path in players.values():
                Bench.version_time(path)
        versions = {n: [] for n in players}
        for _ in range(a.version_runs):
            for n, path in players.items():
                versions[n].append(Bench.version_time(path))
        report("--version", versions)
        if a.skip_launch:
            return
        modes = [a.mode] if a.mode else ["none", "display"]
        for mode in modes:
            display = bench.start_display() if mode == "display" else None
            for _ in range(a.warmup):
                for n, path in players.items():
                    bench.launch_time(n, path, display)
            launches = {n: [] for n in players}
            for _ in range(a.runs):
                for n, path in players.items():
                    launches[n].append(bench.launch_time(n, path, display))
            report("start to the browser's launch, " + ("with a display (Xvfb)" if display else "without a display"),
                   launches)
    finally:
        bench.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
