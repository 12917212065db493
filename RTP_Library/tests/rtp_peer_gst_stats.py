#!/usr/bin/python3
# Receives PCMU through GStreamer's rtpbin for a few seconds and prints, as key=value lines, the
# statistics rtpbin keeps for the remote sender (from its RTP packets and its last sender
# report). Usage: rtp_peer_gst_stats.py <port> <seconds>
import sys
import time
import gi
gi.require_version('Gst', '1.0')
from gi.repository import Gst, GLib

Gst.init(None)
port, seconds = int(sys.argv[1]), float(sys.argv[2])
caps = 'application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0'
pipe = Gst.parse_launch(
    f'rtpbin name=b udpsrc reuse=false port={port} caps="{caps}" ! b.recv_rtp_sink_0 '
    f'udpsrc reuse=false port={port + 1} ! b.recv_rtcp_sink_0 b. ! rtppcmudepay ! fakesink')
rtpbin = pipe.get_by_name('b')
seen = {}


def poll():
    # Keep the remote sender's latest statistics (it may leave after its BYE); note our wall
    # clock whenever a new sender report shows up.
    for src in session.get_property('sources'):
        st = src.get_property('stats')
        if st.get_value('internal') or not st.get_value('is-sender'):
            continue
        for k in ('packets-received', 'octets-received'):
            seen[k] = st.get_value(k)
        if st.get_value('have-sr') and seen.get('sr-ntptime') != st.get_value('sr-ntptime'):
            seen['wall'] = time.time()
            for k in ('sr-ntptime', 'sr-rtptime', 'sr-packet-count', 'sr-octet-count'):
                seen[k] = st.get_value(k)
    return True


session = rtpbin.emit('get-internal-session', 0)
pipe.set_state(Gst.State.PLAYING)
print('ready', flush=True)
loop = GLib.MainLoop()
GLib.timeout_add(20, poll)
GLib.timeout_add(int(seconds * 1000), loop.quit)
loop.run()
for k, v in seen.items():
    print('%s=%s' % (k, v))
pipe.set_state(Gst.State.NULL)
