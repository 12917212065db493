#!/usr/bin/python3
# Capture-to-send latency and CPU per session of the audio server: the Windows build under wine
# (win_micserver, its microphone wine's DirectSound capture of the PulseAudio tone of the test
# fixture) beside micserver natively (the paced tone), in the same run, at 1 and 8 UDP sessions of
# G.711 u-law and of 48 kHz mono AAC, one frame per packet (URLs "ulaw:1fr" and "aac:1fr", so
# that the figure is the capture and send path, not the packet's fill time).
#
#   bench/plugin/bench_capture_send.py build/default/plugin/micserver \
#       build/windows/plugin/win/win_micserver.exe [HOLD_SECONDS] [RUNS]
#
# What is measured, per block (20 ms of u-law; 1024 samples of AAC) that went out:
#   capture instant: when the block's last sample became readable in the capture buffer. Under
#     wine, a watcher thread waiting on a second DirectSound notification at every block end
#     stamps the block when that notification comes (or the send loop, when it reads the block
#     before the watcher woke: its own look at the capture position). For micserver, the instant
#     the paced tone's clock passes the block's last sample (its device has no delay).
#   send instant: when rtp_send returned for the packet carrying the block (the sendto of its
#     one datagram). For AAC the block is the one whose encoding gave out the access unit (the
#     encoder's 1024-sample look-ahead is not counted).
#   Both on the steady clock of the server process (QueryPerformanceCounter under wine),
#   recorded by the send loop when ZU_AUDIO_TRACE names a file (plugin/src/audio_send_trace.h)
#   and written when the loop ends; the first 2 s of every session (wine's capture start-up)
#   are left out.
# CPU: separate runs with the trace off; the server process's CPU time (every thread's schedstat)
# over HOLD seconds from 2 s after the last PLAY, divided by the hold and the sessions. Under wine
# the wineserver's CPU over the same time is given beside it (it serves the prefix, which nothing
# else uses during the run).
#
# The Windows build's prefix and fixtures are the ctest ones (build/windows/wineprefix and
# build/windows/fixtures): the PulseAudio fixture is started when it is not up, and stopped again.
# Each figure pools RUNS runs (3); the load average is printed with it.
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_micserver import Client, cpu_seconds, free_port, write_params  # noqa: E402

SRC = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
WINE_RUN = os.path.join(SRC, "scripts", "wine-run")
FIXTURE = os.path.join(SRC, "scripts", "test-fixture")
SKIP_US = 2000000
PATHS = {"ulaw": "/unicast/ulaw:1fr", "aac": "/unicast/aac:1fr"}


def free_udp_block(n):
    """An even base port with n free UDP ports from it (bounded tries)."""
    import random
    for _ in range(500):
        b = random.randrange(20000, 29000, 2)
        socks = []
        try:
            for p in range(b, b + n):
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                socks.append(u)
                u.bind(("0.0.0.0", p))
            return b
        except OSError:
            pass
        finally:
            for u in socks:
                u.close()
    raise RuntimeError("no free UDP block")


def winpath(p):
    return "Z:" + p.replace("/", "\\")


def write_server_params(path, rtsp):
    base = free_udp_block(64)
    write_params(path, (base, base + 63), (base + 100, base + 119), rtsp, 16)


def wait_until(pred, secs):
    end = time.monotonic() + secs
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.05)
    return False


class Server:
    def __init__(self, kind, binary, prefix, tmp, trace):
        self.kind, self.prefix, self.tmp = kind, prefix, tmp
        self.port = free_port()
        params = os.path.join(tmp, "server.params")
        write_server_params(params, self.port)
        env = dict(os.environ)
        env.pop("ZU_AUDIO_TRACE", None)
        self.trace = os.path.join(tmp, "trace.txt")
        if os.path.exists(self.trace):
            os.unlink(self.trace)
        if kind == "micserver":
            if trace:
                env["ZU_AUDIO_TRACE"] = self.trace
            self.proc = subprocess.Popen([binary, "-p", params], stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL, text=True, env=env)
            if "serving" not in self.proc.stdout.readline():
                raise RuntimeError("micserver did not start")
            self.pid = self.proc.pid
            self.wineserver = None
            return
        if trace:
            env["ZU_AUDIO_TRACE"] = winpath(self.trace)
        log = os.path.join(tmp, "server.log")
        if os.path.exists(log):
            os.unlink(log)
        self.proc = subprocess.Popen([WINE_RUN, prefix, binary, "-p", winpath(params), "-o", winpath(log)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        if not wait_until(lambda: os.path.exists(log) and "serving" in open(log).read(), 60):
            self.stop()
            raise RuntimeError("win_micserver did not serve")
        self.pid = self.find_pid("win_micserver.exe")
        self.wineserver = self.find_pid("wineserver")

    def find_pid(self, name):
        """The process of this prefix whose command line names `name`."""
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                cmd = open("/proc/%s/cmdline" % d, "rb").read().decode(errors="replace")
                env = open("/proc/%s/environ" % d, "rb").read().split(b"\0")
            except OSError:
                continue
            if name in cmd and ("WINEPREFIX=" + self.prefix).encode() in env and "wine-run" not in cmd:
                return int(d)
        raise RuntimeError("no %s process" % name)

    def cpu(self):
        return cpu_seconds(self.pid), cpu_seconds(self.wineserver) if self.wineserver else 0.0

    def stop(self):
        if self.kind == "micserver":
            self.proc.send_signal(signal.SIGTERM)
        else:
            subprocess.run([WINE_RUN, self.prefix, self.binary_for_stop(), "--stop"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def binary_for_stop(self):
        return self.proc.args[2]


def one_run(kind, binary, prefix, tmp, codec, sessions, hold, trace):
    server = Server(kind, binary, prefix, tmp, trace)
    clients = []
    try:
        for _ in range(sessions):
            clients.append(Client(server.port, PATHS[codec]))
        time.sleep(2.0)   # past wine's capture start-up
        c0, t0 = server.cpu(), time.monotonic()
        time.sleep(hold)
        c1, t1 = server.cpu(), time.monotonic()
    finally:
        for c in clients:
            c.close()
        # The loops end with their connections and write the trace; the server then stops.
        time.sleep(1.0)
        server.stop()
    if not trace:
        secs = (t1 - t0) * sessions
        return 100.0 * (c1[0] - c0[0]) / secs, 100.0 * (c1[1] - c0[1]) / secs
    first = {}
    lat = []
    with open(server.trace) as f:
        rows = [tuple(int(x) for x in line.split()) for line in f if line.strip()]
    for loop, cap, _ in rows:
        first[loop] = min(first.get(loop, cap), cap)
    for loop, cap, sent in rows:
        if cap - first[loop] >= SKIP_US:
            lat.append((sent - cap) / 1000.0)
    return lat


def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(p / 100.0 * len(v)))] if v else float("nan")


def main():
    if len(sys.argv) < 3:
        print(__doc__ or "usage: bench_capture_send.py MICSERVER WIN_MICSERVER_EXE [HOLD] [RUNS]")
        sys.exit(2)
    mic, win = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    hold = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    build = os.path.dirname(os.path.dirname(os.path.dirname(win)))   # build/windows
    prefix = os.path.realpath(os.path.join(build, "wineprefix"))
    fixtures = os.path.join(build, "fixtures")
    started_pulse = False
    if not os.path.exists(os.path.join(fixtures, "pulse_server")):
        subprocess.run([FIXTURE, fixtures, "start", "pulse"], check=True, stdout=subprocess.DEVNULL)
        started_pulse = True
    try:
        with tempfile.TemporaryDirectory() as tmp:
            print("capture to send in ms (p50, p99, max) over every block after each session's first 2 s;")
            print("CPU %% of a core per session (trace off); %d runs of %.0f s pooled" % (runs, hold))
            print("%-9s %-5s %4s %8s %8s %8s %8s %7s %7s %12s" % ("server", "codec", "sess", "blocks", "p50", "p99", "max",
                                                                 "cpu %", "wsrv %", "load 1/5 min"))
            for codec in ("ulaw", "aac"):
                for sessions in (1, 8):
                    for kind, binary in (("micserver", mic), ("wine", win)):
                        lat, cpu, wsrv = [], [], []
                        for _ in range(runs):
                            lat += one_run(kind, binary, prefix, tmp, codec, sessions, hold, True)
                            c, w = one_run(kind, binary, prefix, tmp, codec, sessions, hold, False)
                            cpu.append(c)
                            wsrv.append(w)
                        load = os.getloadavg()
                        print("%-9s %-5s %4d %8d %8.2f %8.2f %8.2f %7.3f %7s %6.1f/%4.1f" % (
                            kind, codec, sessions, len(lat), pct(lat, 50), pct(lat, 99), max(lat) if lat else 0,
                            sorted(cpu)[len(cpu) // 2], "%.3f" % sorted(wsrv)[len(wsrv) // 2] if kind == "wine" else "-",
                            load[0], load[1]), flush=True)
    finally:
        if started_pulse:
            subprocess.run([FIXTURE, fixtures, "stop", "pulse"], stdout=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
