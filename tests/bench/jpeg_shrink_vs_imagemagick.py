#!/usr/bin/env python3
"""Camera picture shrinking against ImageMagick, on one core, in one run.

Makes a 3840x2160 JPEG (ffmpeg's testsrc2 pattern, quality level 2), then on
CPU 0 alone runs the benchmark program (decode, one halving, encode at
quality 80) and ImageMagick's `convert IN -scale 50% -quality 80 OUT` on the
same file, and prints both times per picture and their ratio.

    python3 tests/bench/jpeg_shrink_vs_imagemagick.py --bench build/bench_jpeg_shrink_bench

ImageMagick's time is that of one convert process (wall and CPU time, its
start-up included), best of the runs; the program's is Google Benchmark's mean CPU time
per iteration (its start-up is not in it). Not a test: the figures go in the
notes of the change that needs them.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time


def one_core(cmd):
    return (["taskset", "-c", "0"] if shutil.which("taskset") else []) + cmd


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True, help="the bench_jpeg_shrink_bench program")
    ap.add_argument("--runs", type=int, default=15, help="convert runs (best taken)")
    args = ap.parse_args()
    for tool in ("ffmpeg", "convert"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is needed")
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "in.jpg")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=3840x2160", "-frames:v", "1",
                        "-q:v", "2", "-y", src], check=True)
        print(f"input: 3840x2160, {os.path.getsize(src)} bytes")

        env = dict(os.environ, OSTREL_BENCH_JPEG=src)
        out = subprocess.run(one_core([args.bench, "--benchmark_format=json"]), env=env, check=True,
                             capture_output=True, text=True).stdout
        ours = {b["name"].split("/")[0]: b["cpu_time"] for b in json.loads(out)["benchmarks"]}
        for name, ms in ours.items():
            print(f"ostrel {name}: {ms:.1f} ms")

        env = dict(os.environ, MAGICK_THREAD_LIMIT="1", OMP_NUM_THREADS="1")
        dst = os.path.join(tmp, "out.jpg")
        best_wall = best_cpu = None
        for _ in range(args.runs):
            t = time.perf_counter()
            p = subprocess.Popen(one_core(["convert", src, "-scale", "50%", "-quality", "80", dst]), env=env)
            _, status, usage = os.wait4(p.pid, 0)
            if status != 0:
                sys.exit("convert failed")
            wall = (time.perf_counter() - t) * 1000
            cpu = (usage.ru_utime + usage.ru_stime) * 1000
            best_wall = wall if best_wall is None else min(best_wall, wall)
            best_cpu = cpu if best_cpu is None else min(best_cpu, cpu)
        print(f"ImageMagick convert -scale 50% -quality 80: {best_wall:.1f} ms wall, {best_cpu:.1f} ms CPU "
              f"(best of {args.runs}, process start included)")
        mine = ours["DecodeHalveEncode"]
        print(f"speed-up (decode+halve+encode vs convert, CPU time): {best_cpu / mine:.1f}x")


if __name__ == "__main__":
    main()
