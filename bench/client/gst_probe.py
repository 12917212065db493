#!/usr/bin/python3
# GStreamer's side of the client playout benchmark: rtspsrc latency=L ! rtppcmudepay ! mulawdec
# ! fakesink; a probe on the decoder's sink pad prints "H <monotonic us> <first 4 bytes hex>"
# for every buffer handed to the decoder. Ends on SIGTERM.
import signal
import sys
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402


def main():
    url, latency = sys.argv[1], int(sys.argv[2])
    Gst.init(None)
    pipe = Gst.parse_launch("rtspsrc location=%s latency=%d protocols=udp ! rtppcmudepay ! mulawdec name=dec "
                            "! fakesink sync=true" % (url, latency))
    out = []

    def probe(_pad, info):
        buf = info.get_buffer()
        ok, m = buf.map(Gst.MapFlags.READ)
        if ok:
            out.append("H %d %s" % (time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000, bytes(m.data[:4]).hex()))
            buf.unmap(m)
        return Gst.PadProbeReturn.OK

    pipe.get_by_name("dec").get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, probe)
    loop = GLib.MainLoop()

    def stop():
        pipe.set_state(Gst.State.NULL)
        print("\n".join(out), flush=True)
        loop.quit()

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, stop)
    pipe.set_state(Gst.State.PLAYING)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
