#!/usr/bin/python3
# Live viewer figures: our server sends 720p30 H.264 + AAC over UDP; in one run the viewer
# harness (zuview) and GStreamer (rtspsrc latency=0 ! decodebin ! videoconvert ! BGRx appsink
# sync=true, in this process) play it side by side. Reports per player the capture-to-picture
# latency p50/p99 (the camera stand-in stamps frames on CLOCK_MONOTONIC at 90 kHz, so the RTP
# timestamp is the capture instant), zuview's hand-out past the due time (p99), the A/V offset
# of zuview's simulated sound card, and CPU seconds per stream-second.
#
# Usage: bench_viewer.py <build dir> [seconds [runs]]   (Debian's /usr/bin/python3: python3-gi, GStreamer)
# ZUVIEW=<path> runs another zuview build (a sanitizer's) against the same server;
# BENCH_KEEP=<file> keeps zuview's frame log there; ZUVIEW_ARGS="iPlayMode=2 ..." adds viewer
# parameters.
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtp", "1.0")
from gi.repository import GLib, Gst, GstRtp  # noqa: E402

SRC = os.path.dirname(os.path.abspath(__file__)) + "/../.."


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def stage(build, root):
    os.makedirs(root + "/app/bin")
    os.makedirs(root + "/conf/codec")
    shutil.copy(build + "/server/server", root + "/app/bin/server")
    fix = SRC + "/server/tests/fixtures/stream/"
    h264 = open(fix + "h264_320.par").read()
    for k, v in (("width", "1280"), ("height", "720"), ("frameRate", "30"), ("targetBitrate", "2000000"),
                 ("refreshRate", "30")):
        h264 = "\n".join(k + "=" + v if ln.startswith(k + "=") else ln for ln in h264.split("\n"))
    open(root + "/conf/codec/h264_720.par", "w").write(h264)
    shutil.copy(fix + "aac.par", root + "/conf/codec/aac.par")
    open(root + "/app/bin/fnum_aac.txt", "w").write("1\n")
    rtsp, http = free_port(), free_port()
    conf = {"SESSION_NAME": "Bench", "USER_NAME": "bench", "SRCIP": "127.0.0.1", "SRCIP6": "::1",
            "MCAST_ADDR": "239.255.42.9", "MCAST_ADDR6": "ff15::42:9", "MPORT_MIN": "26600", "MPORT_MAX": "26699",
            "UPORT_MIN": "26700", "UPORT_MAX": "26999", "TTL": "4", "RTSP_PORT": str(rtsp), "HTTP_PORT": str(http),
            "RTSP_SESSION_MAX": "16", "EMAIL_ADDR": "cam@localhost", "RTSP_AUTH_MODE": "0", "SESSION_TIMEOUT": "60",
            "RTP_MTU": "1500"}
    open(root + "/conf/server.conf", "w").write("".join("%s=%s\n" % kv for kv in conf.items()))
    return rtsp


def cpu_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(p / 100.0 * len(v)))] if v else float("nan")


def age(mono, ts, rate=90000):
    return ((int(mono * rate) - ts) & 0xFFFFFFFF) / float(rate)


def av_figures(video, audio):
    """Median A/V offset (audio age minus picture age) and the drift of the audio age from the
    first to the last tenth of the run, seconds."""
    if len(audio) < 20 or not video:
        return float("nan"), float("nan")
    tenth = max(1, len(audio) // 10)
    drift = statistics.median(audio[-tenth:]) - statistics.median(audio[tenth:2 * tenth])
    return statistics.median(audio[tenth:]) - statistics.median(video), drift


class GstPlayer:
    def __init__(self, url):
        self.pts_ts = {}
        self.apts_ts = {}
        self.lat = []
        self.alat = []
        self.late = []
        self.pipe = Gst.parse_launch(
            "rtspsrc name=src location=%s latency=0 protocols=udp "
            "src. ! application/x-rtp,media=video ! queue ! decodebin ! videoconvert ! video/x-raw,format=BGRx "
            "! appsink name=sink sync=true emit-signals=true "
            "src. ! application/x-rtp,media=audio ! queue ! decodebin ! audioconvert ! fakesink name=asink sync=true "
            "signal-handoffs=true" % url)
        self.pipe.get_by_name("src").connect("pad-added", self.on_pad)
        self.pipe.get_by_name("sink").connect("new-sample", self.on_sample)
        self.pipe.get_by_name("asink").connect("handoff", self.on_audio)

    def on_pad(self, _src, pad):
        table = self.pts_ts if "video" in pad.get_current_caps().to_string() else self.apts_ts
        pad.add_probe(Gst.PadProbeType.BUFFER, lambda _p, info: self.on_rtp(info, table))

    def on_rtp(self, info, table):
        buf = info.get_buffer()
        ok, rtp = GstRtp.RTPBuffer.map(buf, Gst.MapFlags.READ)
        if ok:
            table[buf.pts] = rtp.get_timestamp()
            rtp.unmap()
        return Gst.PadProbeReturn.OK

    def on_audio(self, _sink, buf, _pad):
        ts = self.apts_ts.pop(buf.pts, None)
        if ts is not None:
            self.alat.append(age(time.clock_gettime(time.CLOCK_MONOTONIC), ts, 16000))

    def on_sample(self, sink):
        s = sink.emit("pull-sample")
        buf = s.get_buffer()
        ts = self.pts_ts.pop(buf.pts, None)
        if ts is not None:
            self.lat.append(age(time.clock_gettime(time.CLOCK_MONOTONIC), ts))
        # How late the sink let the picture go against its own clock (the same measure as
        # zuview's hand-out past due): its running time plus the sink's latency is its due time.
        clock = self.pipe.get_clock()
        rt = s.get_segment().to_running_time(Gst.Format.TIME, buf.pts)
        if clock is not None and rt != Gst.CLOCK_TIME_NONE:
            now = clock.get_time() - self.pipe.get_base_time()
            self.late.append((now - rt - sink.get_latency()) / 1e9)
        return Gst.FlowReturn.OK


def run_once(build, seconds):
    """One run against a freshly started server: the figures of both players."""
    root = tempfile.mkdtemp(prefix="qcbenchview_")
    srv = None
    try:
        port = stage(build, root)
        env = dict(os.environ, TQ7_BACKEND="real")
        srv = subprocess.Popen(["./server", "-f", "../../conf/server.conf", "-af", "4"], cwd=root + "/app/bin", env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        out = []
        threading.Thread(target=lambda: out.extend(srv.stdout), daemon=True).start()
        end = time.time() + 15
        while not any("RTSPD Start" in ln for ln in out) and time.time() < end:
            time.sleep(0.05)
        url = "rtsp://127.0.0.1:%d/unicast/h264:h264_720.par+aac:aac.par" % port
        log = root + "/zuview.log"
        zu_out = open(root + "/zuview.out", "w")
        zu = subprocess.Popen([os.environ.get("ZUVIEW", build + "/source/zuview"), "caSourceAddress=127.0.0.1",
                               "caUrl=" + url, "iProtocol=1", "seconds=%d" % seconds, "log=" + log,
                               "picture=" + root + "/last.ppm"] + os.environ.get("ZUVIEW_ARGS", "").split(),
                              stdout=zu_out, stderr=subprocess.STDOUT)
        gst = GstPlayer(url)
        load0 = os.getloadavg()[0]
        r0 = resource.getrusage(resource.RUSAGE_SELF)
        gst.pipe.set_state(Gst.State.PLAYING)
        loop = GLib.MainLoop()
        GLib.timeout_add(seconds * 1000, loop.quit)
        loop.run()
        r1 = resource.getrusage(resource.RUSAGE_SELF)
        cpu_zu = cpu_of(zu.pid)
        load1 = os.getloadavg()[0]
        gst.pipe.set_state(Gst.State.NULL)
        zu.wait(timeout=30)
        zu_out.close()
        report = open(root + "/zuview.out").read()
        for mark in ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error"):
            if mark in report:
                print(report[report.find(mark):][:4000])
        lat, due, dueage, audio, adue = [], [], [], [], []
        for ln in open(log):
            f = ln.split()
            if f[0] == "V" and len(f) >= 6:
                lat.append(age(float(f[5]), int(f[1])))
                due.append(float(f[3]) - float(f[2]))
                # The due time on CLOCK_MONOTONIC (the hand-out is on both clocks).
                dueage.append(age(float(f[5]) - float(f[3]) + float(f[2]), int(f[1])))
            elif f[0] == "A" and len(f) >= 6:
                adue.append(age(float(f[5]) - float(f[3]) + float(f[2]), int(f[1]), 16000))
            elif f[0] == "P" and len(f) >= 3:
                audio.append(age(float(f[2]), int(f[1]), 16000))
        lat, due, dueage = lat[30:], due[30:], dueage[30:]   # the first second: start-up
        cpu_gst = (r1.ru_utime + r1.ru_stime) - (r0.ru_utime + r0.ru_stime)
        # The audio pin's buffer is 1024 samples (64 ms at 16 kHz): the card's granularity.
        zo, zd = av_figures(lat, audio)
        go, gd = av_figures(gst.lat[30:], gst.alat)
        r = {"load": (load0 + load1) / 2, "n_zu": len(lat), "n_gst": len(gst.lat),
             "zu_p50": 1e3 * pct(lat, 50), "zu_p99": 1e3 * pct(lat, 99),
             "gst_p50": 1e3 * pct(gst.lat[30:], 50), "gst_p99": 1e3 * pct(gst.lat[30:], 99),
             "due_age": 1e3 * pct(dueage, 50), "past50": 1e3 * pct(due, 50), "past99": 1e3 * pct(due, 99),
             "gst_late50": 1e3 * pct(gst.late[30:], 50), "gst_late99": 1e3 * pct(gst.late[30:], 99),
             "adue_age": 1e3 * pct(adue[15:], 50), "card_age": 1e3 * pct(audio[15:], 50),
             "zu_av": 1e3 * zo, "zu_drift": 1e3 * zd, "gst_av": 1e3 * go, "gst_drift": 1e3 * gd,
             "cpu_zu": cpu_zu / seconds, "cpu_gst": cpu_gst / seconds,
             "ratio": cpu_zu / cpu_gst if cpu_gst > 0 else float("nan")}
        if os.environ.get("BENCH_KEEP"):
            shutil.copy(log, os.environ["BENCH_KEEP"])
        return r
    finally:
        if srv is not None:
            srv.terminate()
            srv.wait(timeout=15)
        shutil.rmtree(root, ignore_errors=True)


def show(r, label):
    print("%s: load %.1f, %d pictures by zuview, %d by GStreamer" % (label, r["load"], r["n_zu"], r["n_gst"]))
    print("  capture-to-picture latency ms: zuview p50 %.1f p99 %.1f (its due time p50 %.1f after capture) "
          "| GStreamer p50 %.1f p99 %.1f" % (r["zu_p50"], r["zu_p99"], r["due_age"], r["gst_p50"], r["gst_p99"]))
    print("  hand-out past due ms: zuview p50 %.2f p99 %.2f | GStreamer's sink past its clock p50 %.2f p99 %.2f"
          % (r["past50"], r["past99"], r["gst_late50"], r["gst_late99"]))
    print("  A/V offset ms (audio heard minus picture shown, same capture instant): zuview median %.1f drift %.1f "
          "| GStreamer median %.1f drift %.1f" % (r["zu_av"], r["zu_drift"], r["gst_av"], r["gst_drift"]))
    # Where zuview's offset comes from: the audio frames' due time after capture (the video's is
    # above), and how much later the card starts them (its phase after underruns).
    print("  zuview audio: due time p50 %.1f ms after capture, card start p50 %.1f ms after capture"
          % (r["adue_age"], r["card_age"]))
    print("  CPU s per stream-second: zuview %.3f | GStreamer %.3f (ratio %.2f)"
          % (r["cpu_zu"], r["cpu_gst"], r["ratio"]))
    sys.stdout.flush()


def main():
    build = os.path.abspath(sys.argv[1])
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    Gst.init(None)
    print("stream 1280x720 30 fps H.264 + AAC 16 kHz over UDP, %d s per run, %d run(s), %d cores"
          % (seconds, runs, os.cpu_count()))
    results = []
    for i in range(runs):
        results.append(run_once(build, seconds))
        show(results[-1], "run %d" % (i + 1))
    if runs > 1:
        show({k: statistics.median(r[k] for r in results) for k in results[0]}, "median of %d runs" % runs)


if __name__ == "__main__":
    main()
