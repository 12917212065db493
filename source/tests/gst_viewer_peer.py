#!/usr/bin/python3
# Test peer of the live viewer: GStreamer's RTSP server on a free loopback port with two
# non-shared mounts: "/file" plays a pre-encoded H.264 + AAC MP4 file (AAC as MPEG4-GENERIC)
# and "/tone" a live 1 kHz PCMU tone. Prints "READY <port>" once listening; ends on SIGTERM.
import argparse
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--file", required=True)
    args = ap.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")
    mounts = server.get_mount_points()
    media = GstRtspServer.RTSPMediaFactory()
    media.set_launch("( filesrc location=%s ! qtdemux name=d "
                     "d.video_0 ! queue ! h264parse config-interval=-1 ! rtph264pay name=pay0 pt=96 "
                     "d.audio_0 ! queue ! aacparse ! rtpmp4gpay name=pay1 pt=97 )" % args.file)
    media.set_shared(False)
    mounts.add_factory("/file", media)
    tone = GstRtspServer.RTSPMediaFactory()
    tone.set_launch("( audiotestsrc is-live=true freq=1000 ! audio/x-raw,rate=8000,channels=1 ! mulawenc "
                    "! rtppcmupay name=pay0 pt=0 )")
    tone.set_shared(False)
    mounts.add_factory("/tone", tone)
    if server.attach(None) == 0:
        print("attach failed", flush=True)
        return 1
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    print("READY %d" % server.get_bound_port(), flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
