#!/usr/bin/python3
# CPU per session of the audio server (micserver, the tone as microphone) against GStreamer's RTSP
# server (one unshared media per client: audiotestsrc is-live=true into mulawenc ! rtppcmupay or
# avenc_aac ! rtpmp4gpay), both serving the 1 kHz tone as PCMU and as 48 kHz mono AAC at 64 kbit/s
# to 1, 8 and 32 UDP clients on loopback. Each client runs DESCRIBE, SETUP and PLAY and then
# holds; the server's user and system time over the hold, divided by the hold and the sessions,
# is the figure. Run with Debian's /usr/bin/python3 (python3-gi, gir1.2-gst-rtsp-server-1.0):
#
#   bench/plugin/bench_micserver.py build/default/plugin/micserver [HOLD_SECONDS] [RUNS] [OTHER_MICSERVER]
#
# The AAC encoder's work depends on the very samples it gets, so the "aac" row gives GStreamer's
# encoder the same samples as micserver's: micserver's tone is round(10000 sin), 16-bit, which
# audiotestsrc's F32 sine at volume 10000/32768 rounded to S16 by audioconvert (no dither) gives
# sample for sample; a second audioconvert turns it into avenc_aac's F32, as it would a 16-bit
# microphone's PCM (the extra F32-to-S16 step costs GStreamer about 0.02 % of a core per
# session). The "aacf" row is GStreamer's F32 tone straight into the encoder: no 16-bit rounding,
# so no comb of rounding harmonics for the coder to code, which libavcodec encodes in about 0.6x
# the time (bench_audio_encode's BM_BareAac48kFloat); it is there for comparison. The level is
# the same in every row: the encoder's work also grows with it (at audiotestsrc's default 0.8
# libavcodec spent about 2.5x as much).
#
# The machine may be shared: each figure is the median of RUNS runs (3), micserver and GStreamer
# taking turns, and the load average is printed with it. OTHER_MICSERVER (an older build, say)
# adds its column to the same runs.
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

GST_SERVER = r'''
import signal, sys
import gi
gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer
Gst.init(None)
server = GstRtspServer.RTSPServer()
server.set_address("127.0.0.1")
server.set_service(sys.argv[1])
for path, launch in (
    ("/pcmu", "( audiotestsrc is-live=true wave=sine freq=1000 volume=0.30518 ! audio/x-raw,rate=8000,channels=1 "
              "! mulawenc ! rtppcmupay name=pay0 pt=0 )"),
    ("/aac", "( audiotestsrc is-live=true wave=sine freq=1000 volume=0.30517578125 "
             "! audio/x-raw,format=F32LE,rate=48000,channels=1 ! audioconvert dithering=none noise-shaping=none "
             "! audio/x-raw,format=S16LE ! audioconvert ! avenc_aac bitrate=64000 ! rtpmp4gpay name=pay0 pt=97 )"),
    ("/aacf", "( audiotestsrc is-live=true wave=sine freq=1000 volume=0.30518 ! audio/x-raw,rate=48000,channels=1 "
              "! avenc_aac bitrate=64000 ! rtpmp4gpay name=pay0 pt=97 )")):
    f = GstRtspServer.RTSPMediaFactory()
    f.set_launch(launch)
    f.set_shared(False)
    server.get_mount_points().add_factory(path, f)
server.attach(None)
loop = GLib.MainLoop()
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
print("serving", flush=True)
loop.run()
'''


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def cpu_seconds(pid):
    """The process's CPU time in ns resolution: every thread's run time from schedstat (the
    clock-tick counts of /proc/pid/stat are too coarse for a fraction of a percent)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass   # a thread that ended meanwhile
    return total / 1e9


class Client:
    """One RTSP session over UDP: DESCRIBE, SETUP, PLAY; the RTP pair stays bound."""

    def __init__(self, port, path):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.cseq = 0
        self.session = None
        self.rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for _ in range(100):
            self.rtp.bind(("127.0.0.1", 0))
            rtp_port = self.rtp.getsockname()[1]
            try:
                if rtp_port % 2 == 0:
                    self.rtcp.bind(("127.0.0.1", rtp_port + 1))
                    break
            except OSError:
                pass
            self.rtp.close()
            self.rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        url = "rtsp://127.0.0.1:%d%s" % (port, path)
        head, body = self.call("DESCRIBE", url, "Accept: application/sdp\r\n")
        base = re.search(r"Content-Base: *(\S+)", head)
        base = base.group(1) if base else url + "/"
        controls = re.findall(r"a=control:(\S+)", body.split("m=", 1)[1])
        track = controls[0] if controls[0].startswith("rtsp://") else base.rstrip("/") + "/" + controls[0]
        head, _ = self.call("SETUP", track, "Transport: RTP/AVP;unicast;client_port=%d-%d\r\n" % (rtp_port, rtp_port + 1))
        self.session = re.search(r"Session: *([^;\r\n]+)", head).group(1)
        head, _ = self.call("PLAY", base, "Range: npt=0.000-\r\n")
        if " 200 " not in head.split("\r\n")[0]:
            raise RuntimeError(head)

    def call(self, method, url, extra=""):
        self.cseq += 1
        req = "%s %s RTSP/1.0\r\nCSeq: %d\r\n%s" % (method, url, self.cseq, extra)
        if self.session:
            req += "Session: %s\r\n" % self.session
        self.sock.sendall((req + "\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            data += self.sock.recv(65536)
        head, rest = data.split(b"\r\n\r\n", 1)
        head = head.decode(errors="replace")
        length = re.search(r"Content-Length: *(\d+)", head)
        need = int(length.group(1)) if length else 0
        while len(rest) < need:
            rest += self.sock.recv(65536)
        return head, rest.decode(errors="replace")

    def close(self):
        for s in (self.sock, self.rtp, self.rtcp):
            s.close()


def write_params(path, unicast, multicast, rtsp, sessions):
    """micserver's params file: unicast and multicast port ranges (first, last), the RTSP port,
    a free HTTP port and the session cap."""
    with open(path, "w") as f:
        f.write("caSdpSessionName=bench\ncaSdpUserName=bench\ncaSdpEmailAddress=b@example.invalid\n"
                "caMulticastAddress4=239.1.1.1\ncaMulticastAddress6=ff15::1\niUnicastPortMin=%d\n"
                "iUnicastPortMax=%d\niMulticastPortMin=%d\niMulticastPortMax=%d\niTtl=1\n"
                "caRtspServerPort=%d\ncaHttpServerPort=%d\niRtspSessionMax=%d\n"
                % (unicast + multicast + (rtsp, free_port(), sessions)))


def start_micserver(binary, tmp):
    port = free_port()
    params = os.path.join(tmp, "server.params")
    base = 36000 + 2 * (os.getpid() % 1000)
    write_params(params, (base, base + 299), (base + 300, base + 319), port, 64)
    proc = subprocess.Popen([binary, "-p", params], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if "serving" not in proc.stdout.readline():
        raise RuntimeError("micserver did not start")
    return proc, port, {"pcmu": "/unicast/ulaw", "aac": "/unicast/aac", "aacf": "/unicast/aac"}


def start_gst(tmp):
    port = free_port()
    script = os.path.join(tmp, "gst_server.py")
    with open(script, "w") as f:
        f.write(GST_SERVER)
    proc = subprocess.Popen(["/usr/bin/python3", script, str(port)], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    if "serving" not in proc.stdout.readline():
        raise RuntimeError("gst-rtsp-server did not start")
    return proc, port, {"pcmu": "/pcmu", "aac": "/aac", "aacf": "/aacf"}


def measure(start, codec, sessions, hold):
    proc, port, paths = start()
    clients = []
    try:
        for _ in range(sessions):
            clients.append(Client(port, paths[codec]))
        time.sleep(1.0)   # past the set-up: the steady state is measured
        c0, t0 = cpu_seconds(proc.pid), time.monotonic()
        time.sleep(hold)
        c1, t1 = cpu_seconds(proc.pid), time.monotonic()
        return 100.0 * (c1 - c0) / (t1 - t0) / sessions
    finally:
        for c in clients:
            c.close()
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def median(v):
    v = sorted(v)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def main():
    binary = sys.argv[1]
    hold = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    other = sys.argv[4] if len(sys.argv) > 4 else None
    with tempfile.TemporaryDirectory() as tmp:
        print("CPU %% of a core per session, median of %d runs of %.0f s" % (runs, hold))
        print("%-6s %8s %12s %12s %8s%s %16s" % ("codec", "sessions", "micserver %", "gst %", "ratio",
                                               " %12s %8s" % ("other %", "ratio") if other else "", "load 1/5 min"))
        for codec in ("pcmu", "aac", "aacf"):
            for sessions in (1, 8, 32):
                mine, ref, old = [], [], []
                for _ in range(runs):
                    mine.append(measure(lambda: start_micserver(binary, tmp), codec, sessions, hold))
                    ref.append(measure(lambda: start_gst(tmp), codec, sessions, hold))
                    if other:
                        old.append(measure(lambda: start_micserver(other, tmp), codec, sessions, hold))
                m, r = median(mine), median(ref)
                extra = ""
                if other:
                    o = median(old)
                    extra = " %12.3f %8.2f" % (o, o / r if r else 0)
                load = os.getloadavg()
                print("%-6s %8d %12.3f %12.3f %8.2f%s %10.1f/%4.1f" % (codec, sessions, m, r, m / r if r else 0, extra,
                                                                      load[0], load[1]), flush=True)


if __name__ == "__main__":
    main()
