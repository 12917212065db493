#!/usr/bin/python3
# Reference RTSP server for the engine benchmark: GStreamer's RTSP server on 127.0.0.1:<port>
# serving the same stream as the engine's host, a shared 1 kHz PCMU tone on /tone.
# Run with Debian's /usr/bin/python3 (python3-gi, gir1.2-gst-rtsp-server-1.0); stopped by SIGTERM.
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(sys.argv[1])
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch("( audiotestsrc is-live=true wave=sine freq=1000 ! audio/x-raw,rate=8000,channels=1 "
                       "! mulawenc ! rtppcmupay name=pay0 pt=0 )")
    factory.set_shared(True)
    server.get_mount_points().add_factory("/tone", factory)
    server.attach(None)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
