#!/usr/bin/python3
# Reference RTSP server for the server fan-out benchmark: GStreamer's RTSP server on
# <address, default 127.0.0.1>:<port> serving one shared, pre-encoded H.264 stream (a Matroska file, paced by its
# timestamps) on /h264, in RTP packets of at most <mtu> bytes (rtph264pay's mtu is the RTP
# packet size: header and payload). Usage: gst_h264_reference.py <port> <file.mkv> <mtu> [address]. Run with Debian's /usr/bin/python3 (python3-gi,
# gir1.2-gst-rtsp-server-1.0); stopped by SIGTERM.
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address(sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1")
    server.set_service(sys.argv[1])
    factory = GstRtspServer.RTSPMediaFactory()
    # The file carries SPS/PPS before every IDR picture already: nothing is inserted, so both
    # servers send the same units.
    factory.set_launch("( filesrc location=%s ! matroskademux ! h264parse "
                       "! rtph264pay name=pay0 pt=96 mtu=%d )" % (sys.argv[2], int(sys.argv[3])))
    factory.set_shared(True)
    server.get_mount_points().add_factory("/h264", factory)
    server.attach(None)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
