#!/usr/bin/python3
"""A camera on RTSP for the tests.

    rtsp_test_source.py WIDTH HEIGHT    a live, moving test pattern (JPEG over RTP)
    rtsp_test_source.py --stall         a camera that answers every request and
                                        then never sends a frame, as a hung one does

ffmpeg can only push RTSP to a server, while the player pulls from a camera,
so the live camera is GStreamer's RTSP server. Either listens on a free
loopback port, prints "rtsp ready rtsp://127.0.0.1:PORT/test" once a client can
connect, and runs until it is killed.
"""
import socket
import sys
import threading


def live(width, height):
    import gi

    gi.require_version("Gst", "1.0")
    gi.require_version("GstRtspServer", "1.0")
    from gi.repository import GLib, Gst, GstRtspServer

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")
    factory = GstRtspServer.RTSPMediaFactory()
    # I420 before jpegenc: the RTP JPEG payloader takes only 4:2:0 and 4:2:2.
    factory.set_launch(
        "( videotestsrc is-live=true pattern=ball "
        f"! video/x-raw,width={width},height={height},framerate=5/1,format=I420 "
        "! jpegenc ! rtpjpegpay name=pay0 pt=96 )"
    )
    factory.set_shared(True)
    server.get_mount_points().add_factory("/test", factory)
    if server.attach(None) == 0:
        print("rtsp: cannot listen", flush=True)
        sys.exit(1)
    print(f"rtsp ready rtsp://127.0.0.1:{server.get_bound_port()}/test", flush=True)
    GLib.MainLoop().run()


SDP = (
    "v=0\r\n"
    "o=- 0 0 IN IP4 127.0.0.1\r\n"
    "s=stalled\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "t=0 0\r\n"
    "m=video 0 RTP/AVP 26\r\n"
    "a=control:track1\r\n"
)


def answer(conn):
    """Answers OPTIONS, DESCRIBE, SETUP and PLAY, then keeps the connection open."""
    data = b""
    with conn:
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
            while b"\r\n\r\n" in data:
                head, data = data.split(b"\r\n\r\n", 1)
                lines = head.decode("latin-1").split("\r\n")
                method = lines[0].split(" ")[0]
                cseq = next((l.split(":", 1)[1].strip() for l in lines if l.lower().startswith("cseq:")), "0")
                extra, body = "", ""
                if method == "OPTIONS":
                    extra = "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n"
                elif method == "DESCRIBE":
                    body = SDP
                    extra = f"Content-Type: application/sdp\r\nContent-Length: {len(body)}\r\n"
                elif method == "SETUP":
                    extra = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: 1\r\n"
                elif method == "PLAY":
                    extra = "Session: 1\r\n"
                conn.sendall(f"RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\n{extra}\r\n{body}".encode())


def stalled():
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen()
    print(f"rtsp ready rtsp://127.0.0.1:{server.getsockname()[1]}/test", flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=answer, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    if sys.argv[1:] == ["--stall"]:
        stalled()
    else:
        live(int(sys.argv[1]), int(sys.argv[2]))
