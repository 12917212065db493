#!/usr/bin/python3
"""The README's examples, run as the README writes them: each case takes a fenced block of
README.md (found by a text it holds), runs it with bash in a camera tree staged as ./run.sh
stages it (beside it, build/default is this build) and checks what the block promises. The
cases that need the camera start its server as ./run.sh does.

Everything runs in a network and mount namespace of its own, with the loopback interface and
a network card (one end of a veth pair, holding the default route) as on a PC, and a private
/tmp: a camera that ./run.sh runs on this machine keeps its ports and its status socket.

Usage (root): readme_examples.py SOURCE_DIR BUILD_DIR CASE"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time

SOURCE, BUILD, CASE = (os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3])
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def enter_namespaces():
    if os.environ.get("QC_README_NS") != "1":
        env = dict(os.environ, QC_README_NS="1")
        os.execvpe("unshare", ["unshare", "--net", "--mount", "--propagation", "private", "--",
                               sys.executable] + sys.argv, env)
    for cmd in ("ip link set lo up",
                "ip link add qca type veth peer name qcb",
                "ip addr add 192.0.2.2/24 dev qca",
                "ip link set qca up", "ip link set qcb up",
                "ip route add default via 192.0.2.1 dev qca",
                "mount -t tmpfs tmpfs /tmp"):
        subprocess.run(cmd.split(), check=True)


def readme_block(marker):
    """The fenced block of README.md that holds marker, without its indentation."""
    text = open(os.path.join(SOURCE, "README.md")).read()
    blocks = re.findall(r"^([ \t]*)```[a-z]*\n(.*?)^\1```", text, re.S | re.M)
    found = [textwrap.dedent(b) for _, b in blocks if marker in b]
    if len(found) != 1:
        sys.exit(f"README.md: {len(found)} blocks hold {marker!r}")
    return found[0]


def stage(root):
    """The camera's file tree as ./run.sh stages it, under root/stage."""
    st = os.path.join(root, "stage")
    for d in ("app/bin", "conf/codec", "conf/data/vuza", "www/html"):
        os.makedirs(os.path.join(st, d), exist_ok=True)
    for prog in ("server/server", "tools/tq7html/tq7html", "tools/maskconv/maskconv", "tools/test/bin/test",
                 "tools/dncontrol/dncontrol", "client/client", "source/zuview"):
        shutil.copy2(os.path.join(BUILD, prog), os.path.join(st, "app/bin"))
    shutil.copytree(os.path.join(SOURCE, "conf"), os.path.join(st, "conf"), dirs_exist_ok=True)
    os.chmod(os.path.join(st, "conf/server.conf"), 0o600)
    os.chmod(os.path.join(st, "conf/client.conf"), 0o600)
    fnum = os.path.join(SOURCE, "conf/fnum")
    for f in os.listdir(fnum):
        shutil.copy2(os.path.join(fnum, f), os.path.join(st, "app/bin"))
    os.makedirs(os.path.join(root, "build"))
    os.symlink(BUILD, os.path.join(root, "build/default"))


def wait_until(pred, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


def port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class Camera:
    """The server as ./run.sh starts it, stopped again on every path."""

    def __init__(self, root):
        self.log = open(os.path.join(root, "server.log"), "w+")
        self.proc = subprocess.Popen(["./server", "-f", "../../conf/server.conf", "-af", "4"],
                                     cwd=os.path.join(root, "stage/app/bin"), stdout=self.log,
                                     stderr=subprocess.STDOUT)

    def __enter__(self):
        if not wait_until(lambda: port_open(8554) or self.proc.poll() is not None, 15):
            check(False, "the server does not listen on 8554")
        return self

    def __exit__(self, *_):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.seek(0)
        if failures:
            print("--- server output\n" + self.log.read()[-4000:])
        self.log.close()


def run_block(root, block, seconds, errexit=True):
    """Runs a block with bash in root, ending at its first failing line unless errexit is
    False; (exit status, output)."""
    p = subprocess.run(["timeout", str(seconds), "bash"] + (["-e"] if errexit else []) + ["-c", block], cwd=root,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return p.returncode, p.stdout


class Line:
    """One line of a block run in the background in its own process group, its output in a
    file, stopped as Ctrl-C stops it (or by sig)."""

    def __init__(self, cwd, line, out, env=None):
        self.out = out
        with open(out, "w") as f:
            self.proc = subprocess.Popen(["bash", "-c", "exec " + line], cwd=cwd, env=env, stdout=f,
                                         stderr=subprocess.STDOUT, start_new_session=True)

    def output(self):
        return open(self.out, errors="replace").read()

    def stop(self, sig=signal.SIGINT):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, sig)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        return self.proc.returncode, self.output()


def zuview_frames(out, kind):
    """The largest frame count zuview printed for a track kind ("video", "fd", ...)."""
    counts = [int(n) for n in re.findall(r"\b%s[ =:]+(\d+)" % kind, out)]
    return max(counts, default=0)


def zuview_pictures_so_far(out):
    """The pictures a running zuview has shown: the sum of its once-a-second counts."""
    return sum(int(n) for n in re.findall(r"^zuview: \d+s video (\d+) frames/s", out, re.M))


# ---------------------------------------------------------------------------------------
# Cases

def case_tq7html(root):
    status, out = run_block(root, readme_block("./tq7html make"), 30)
    check(status == 0, f"the page maker's block failed ({status}):\n{out}")
    web = os.path.join(root, "stage/www/html")
    check(os.path.isfile(os.path.join(web, "live.html")), "no stage/www/html/live.html")
    page = os.path.join(web, "t01/live.html")
    check(os.path.isfile(page) and "unicast/h264:h264.par" in open(page).read(), "no stage/www/html/t01/live.html")
    check("AudioServer without caConfFile serves this PC only" in out, "help make says nothing of the talk-back reach")


def rgb24(path):
    return subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                          stdout=subprocess.PIPE, check=True).stdout


def case_detectors(root):
    with Camera(root) as cam:
        status, out = run_block(root, readme_block("fd:fd.par+od:od.par+ta:ta.par"), 60)
        cam.log.seek(0)
        check(cam.log.read().count("!!! SETUP RTP SESSION") == 5, "not five tracks set up")
    check(status == 0, f"zuview with the detectors failed ({status}):\n{out}")
    for kind in ("video", "audio"):
        check(zuview_frames(out, kind) > 0, f"no {kind}:\n{out}")
    # The last picture with its overlay beside the same picture without: the boxes differ.
    plain, boxes = rgb24(os.path.join(root, "zuview_last.ppm")), rgb24(os.path.join(root, "boxes.png"))
    changed = sum(plain[i:i + 3] != boxes[i:i + 3] for i in range(0, min(len(plain), len(boxes)), 3))
    check(len(plain) == len(boxes) == 640 * 360 * 3 and changed > 200, f"{changed} pixels of boxes")


def ffplay_clock(out):
    """The play clock of ffplay's last status line, -1 before any picture was shown."""
    clocks = re.findall(r"^\s*(-?\d+\.\d+) M-V:", out.replace("\r", "\n"), re.M)
    return float(clocks[-1]) - float(clocks[0]) if clocks else -1


def case_multicast(root):
    ffplay, zuview = [l for l in readme_block("-rtsp_transport udp_multicast").splitlines() if l.strip()]
    headless = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
    wav = os.path.join(root, "stage/app/bin/talk.wav")
    with Camera(root) as cam:
        # Both viewers at once, beside the server on the same PC, and the camera's audio client.
        player = Line(root, ffplay, os.path.join(root, "ffplay.out"), headless)
        viewer = Line(root, zuview, os.path.join(root, "zuview.out"))
        client = Line(os.path.join(root, "stage/app/bin"),
                      "env TQ7_PCM_FILE=talk.wav ./client -f ../../conf/client.conf -df ulawd.par -ip 127.0.0.1 "
                      "-url rtsp://127.0.0.1:8554/multicast/ulaw:ulaw.par -sp 1", os.path.join(root, "client.out"))
        wait_until(lambda: ffplay_clock(player.output()) >= 3 and zuview_pictures_so_far(viewer.output()) > 30
                   and os.path.isfile(wav) and os.path.getsize(wav) > 44 + 16000, 30)
        status, out = viewer.stop()
        check(status == 0 and zuview_frames(out, "video") > 30, f"zuview on the multicast URL ({status}):\n{out}")
        status, out = player.stop(signal.SIGTERM)
        check(ffplay_clock(out) >= 3, f"ffplay played {ffplay_clock(out):.2f} s of the multicast stream:\n"
                                      + out.replace("\r", "\n")[-3000:])
        status, out = client.stop()
        check(status == 0 and os.path.isfile(wav) and os.path.getsize(wav) > 44 + 16000,
              f"the audio client on a multicast URL ({status}):\n{out[-3000:]}")
        check(cam.proc.poll() is None, "the server ended")


def case_tq7exec(root):
    status, out = run_block(root, readme_block("PATH_INFO=/echo.set"), 30)
    check(status == 0, f"tq7exec's block failed ({status}):\n{out}")
    check("<command><![CDATA[echo hello\\ world minus 3 | tr a-z A-Z]]></command>" in out, f"command:\n{out}")
    check("<result><![CDATA[HELLO WORLD MINUS 3\n]]></result>" in out and "<status>0</status>" in out,
          f"result:\n{out}")


def case_dncontrol(root):
    # The daemon runs until the script's term, so its line ends by SIGTERM.
    status, out = run_block(root, readme_block("TQ7REGRW_SCRIPT"), 60, errexit=False)
    check(status == 0, f"dncontrol's block failed ({status}):\n{out}")
    pulses = [(int(ms), int(v, 16)) for ms, v in re.findall(r"^(\d+) W 0x30013030 (0x[0-9a-fA-F]+)", out, re.M)]
    starts = [(ms, v) for ms, v in pulses if v != 0]
    check([v for _, v in starts] == [8, 4], f"IR-cut pulses {starts}:\n{out}")
    check(len(starts) == 2 and 34000 <= starts[1][0] <= 37000, f"the low mode came at {starts}")


def case_help(root):
    """Every program's --help prints its usage and ends at once."""
    bench = os.path.join(BUILD, "bench/server/bench_server")
    table = [  # command, exit status, a text of the usage
        ([os.path.join(BUILD, "source/zuview"), "--help"], 0, "caUrl=rtsp://"),
        ([os.path.join(BUILD, "client/client"), "--help"], 255, "[-mtu <size>]"),
        ([bench, "--help"], 0, "usage: bench_server"),
        ([bench, "--nope"], 2, "usage: bench_server"),
    ]
    for cmd, want, text in table:
        if not os.path.exists(cmd[0]):
            continue   # a build without the benchmarks
        # In a process group of its own: a program that starts work in place of its usage is
        # ended with everything it started.
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, cwd=root,
                             start_new_session=True)
        try:
            out, _ = p.communicate(timeout=10)
            check(p.returncode == want and text in out, f"{' '.join(cmd)}: {p.returncode}\n{out[-2000:]}")
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate()
            check(False, f"{' '.join(cmd)} did not end")


def main():
    enter_namespaces()
    root = tempfile.mkdtemp(prefix="qcreadme_")
    stage(root)
    globals()["case_" + CASE](root)
    sys.exit(1 if failures else 0)


main()
