#!/usr/bin/env python3
"""Sample people-counting detector for Ostrel Player.

The player starts one copy per camera that the service assigns to the
device and hands it everything through the environment:

  ZN_CAMERA_SOURCE      an RTSP address, a local camera index, or a video file
  ZARNITH_PORTFILE      where to write the port of the picture server
  ZARNITH_API_URL       the service's base address
  ZARNITH_DEVICE_TOKEN  the device's token (never printed)
  ZARNITH_CAMERA_ID     the camera's id at the service

It counts people in the newest frame with OpenCV's built-in HOG person
detector (no model to download), posts the count to the service every few
seconds, and serves the newest frame as a JPEG on 127.0.0.1 at
GET /snapshot and GET /preview (the preview with the people boxed). It runs
until it is killed or receives SIGTERM or SIGINT.

Needs Python 3 and OpenCV (Debian: python3-opencv); nothing else.
"""

import datetime
import http.server
import json
import os
import signal
import sys
import threading
import time
import urllib.error
import urllib.request

import cv2

# Seconds between two reports of the count to the service.
POST_EVERY = 10.0
# Seconds between two detections: HOG is slow, and people do not move fast.
DETECT_EVERY = 0.5
# Frames are shrunk to this width before detection.
DETECT_WIDTH = 640
# A stream that fails is opened again after this many seconds.
REOPEN_AFTER = 2.0
# Largest frame rate honoured when reading a video file.
FILE_FPS_LIMIT = 30.0


def log(message):
    print("detect: " + message, flush=True)


class Latest:
    """The newest frame, its JPEG forms and the count, shared by the threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.snapshot = None
        self.preview = None
        self.count = None

    def set(self, snapshot, preview, count):
        with self.lock:
            self.snapshot = snapshot
            self.preview = preview
            if count is not None:
                self.count = count

    def get(self):
        with self.lock:
            return self.snapshot, self.preview, self.count


def open_source(source):
    if source.isdigit():
        return cv2.VideoCapture(int(source)), False
    is_file = os.path.isfile(source)
    return cv2.VideoCapture(source), is_file


def encode(frame):
    ok, buf = cv2.imencode(".jpg", frame, [cv2.IMWRITE_JPEG_QUALITY, 80])
    return buf.tobytes() if ok else None


def capture_loop(source, latest, stop):
    hog = cv2.HOGDescriptor()
    hog.setSVMDetector(cv2.HOGDescriptor_getDefaultPeopleDetector())
    cap, is_file = None, False
    last_detect = 0.0
    boxes = []
    count = None
    while not stop.is_set():
        if cap is None or not cap.isOpened():
            cap, is_file = open_source(source)
            if not cap.isOpened():
                log("cannot open the camera source; trying again")
                cap = None
                stop.wait(REOPEN_AFTER)
                continue
        ok, frame = cap.read()
        if not ok or frame is None:
            # A file starts over; a stream or camera is opened again.
            cap.release()
            cap = None
            if not is_file:
                stop.wait(REOPEN_AFTER)
            continue
        now = time.monotonic()
        if now - last_detect >= DETECT_EVERY:
            last_detect = now
            scale = 1.0
            small = frame
            if frame.shape[1] > DETECT_WIDTH:
                scale = DETECT_WIDTH / frame.shape[1]
                small = cv2.resize(frame, (DETECT_WIDTH, int(frame.shape[0] * scale)))
            rects, _ = hog.detectMultiScale(small, winStride=(8, 8), padding=(8, 8), scale=1.05)
            boxes = [tuple(int(v / scale) for v in r) for r in rects]
            count = len(boxes)
        preview = frame.copy()
        for (x, y, w, h) in boxes:
            cv2.rectangle(preview, (x, y), (x + w, y + h), (0, 200, 0), 2)
        latest.set(encode(frame), encode(preview), count)
        if is_file:
            fps = cap.get(cv2.CAP_PROP_FPS) or 0
            stop.wait(1.0 / min(fps, FILE_FPS_LIMIT) if fps > 0 else 1.0 / FILE_FPS_LIMIT)
    if cap is not None:
        cap.release()


def post_loop(api_url, token, camera_id, latest, stop):
    url = api_url.rstrip("/") + "/player/vision/counts"
    failing = False
    while not stop.is_set():
        _, _, count = latest.get()
        if count is None:
            stop.wait(0.2)
            continue
        at = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        body = json.dumps({"cameraId": camera_id, "count": count, "at": at}).encode()
        request = urllib.request.Request(url, data=body, method="POST", headers={
            "Content-Type": "application/json",
            "Authorization": "Bearer " + token,
        })
        try:
            with urllib.request.urlopen(request, timeout=10) as reply:
                reply.read()
            if failing:
                log("counts reach the service again")
            failing = False
        except urllib.error.HTTPError as e:
            if not failing:
                log("count report refused: status %d" % e.code)
            failing = True
        except (urllib.error.URLError, OSError) as e:
            if not failing:
                log("count report failed: %s" % getattr(e, "reason", e))
            failing = True
        stop.wait(POST_EVERY)


def make_handler(latest):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            snapshot, preview, _ = latest.get()
            path = self.path.split("?", 1)[0]
            if path == "/snapshot":
                body = snapshot
            elif path == "/preview":
                body = preview
            else:
                self.send_error(404)
                return
            if not body:
                self.send_error(503, "no frame yet")
                return
            self.send_response(200)
            self.send_header("Content-Type", "image/jpeg")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    return Handler


def write_port_file(path, port):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.replace(tmp, path)


def main():
    source = os.environ.get("ZN_CAMERA_SOURCE", "")
    port_file = os.environ.get("ZARNITH_PORTFILE", "")
    api_url = os.environ.get("ZARNITH_API_URL", "")
    token = os.environ.get("ZARNITH_DEVICE_TOKEN", "")
    camera_id = os.environ.get("ZARNITH_CAMERA_ID", "")
    if not source or not port_file:
        log("ZN_CAMERA_SOURCE and ZARNITH_PORTFILE are needed")
        return 2

    stop = threading.Event()

    def on_signal(signum, _frame):
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    latest = Latest()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(latest))
    server.daemon_threads = True
    threads = [
        threading.Thread(target=server.serve_forever, daemon=True),
        threading.Thread(target=capture_loop, args=(source, latest, stop), daemon=True),
    ]
    if api_url and token and camera_id:
        threads.append(threading.Thread(target=post_loop, args=(api_url, token, camera_id, latest, stop),
                                        daemon=True))
    else:
        log("no service address, token or camera id: counts are not reported")
    for t in threads:
        t.start()
    port = server.server_address[1]
    write_port_file(port_file, port)
    log("camera %s: serving frames on 127.0.0.1:%d" % (camera_id or "?", port))

    while not stop.is_set():
        stop.wait(1.0)
    server.shutdown()
    server.server_close()
    log("camera %s: stopped" % (camera_id or "?"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
