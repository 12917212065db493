#!/usr/bin/env python3
"""Runs zusource_live.exe under wine against our own `server` on loopback.

usage: zusource_live.py <wine-run> <prefix> <zusource_live.exe> <Linux build> <source dir> <case>...

The camera is staged in a temporary folder as the server tests stage it (the program, the
codec parameter files, the detectors' data files, the frames-per-packet files, a configuration
on free ports), started on the codec stand-in's real back end with a /tmp of its own (the Linux
build's own_tmp: its status socket is its alone), and stopped after the run. Every session the
filter opened must have been torn down. Exit 77 (skipped) when the Linux build's server is not
there.
"""
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def dat_bytes(fourcc, payload):
    """An analytics data file: the 128-byte header (fourCC, payload size at 84) and the payload."""
    header = bytearray(128)
    header[0:4] = fourcc
    header[84:88] = struct.pack("<I", len(payload))
    return bytes(header) + payload


def write_vuza_data(folder):
    """The data files the detector fixtures name (fd.par, od.par), as the server tests write them:
    a byte ramp, and an OD mask of one area of three points (out of 4 areas of 8 points)."""
    os.makedirs(folder)
    ramp = bytes((i + 3) & 0xFF for i in range(612))
    points = b"".join(struct.pack("<ii", 10 * (i + 1), 20 * (i + 1)) for i in range(3)) + bytes(8 * 5)
    mask = struct.pack("<I", 1) + struct.pack("<I", 3) + points + bytes(68 * 3)
    assert len(mask) == 276
    for name, fourcc, payload in [("fd.ded", b"VDED", ramp[:100]), ("fd.wnd", b"VWND", ramp[:84]),
                                  ("od.vmf", b"VVMF", ramp), ("od_mask.dat", b"VMSK", mask),
                                  ("od_det.dat", b"VMSK", mask)]:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(dat_bytes(fourcc, payload))


def main():
    wine_run, prefix, exe, linux_build, source_dir = sys.argv[1:6]
    cases = sys.argv[6:]
    server, own_tmp = os.path.join(linux_build, "server", "server"), os.path.join(linux_build, "own_tmp")
    for program in (server, own_tmp):
        if not os.access(program, os.X_OK):
            print(f"skipped: no Linux program {program}: build the default preset first")
            return 77
    root = tempfile.mkdtemp(prefix="qczusource_")
    try:
        bin_dir = os.path.join(root, "app", "bin")
        os.makedirs(bin_dir)
        os.makedirs(os.path.join(root, "conf", "codec"))
        shutil.copy(server, os.path.join(bin_dir, "server"))
        fixtures = os.path.join(source_dir, "server", "tests", "fixtures", "stream")
        for name in os.listdir(fixtures):
            shutil.copy(os.path.join(fixtures, name), os.path.join(root, "conf", "codec", name))
        write_vuza_data(os.path.join(root, "conf", "data", "vuza"))
        for name, count in [("ulaw", 2), ("alaw", 2), ("amr", 1), ("aac", 3),
                            ("g726_40", 2), ("g726_32", 2), ("g726_24", 2), ("g726_16", 2)]:
            with open(os.path.join(bin_dir, f"fnum_{name}.txt"), "w") as f:
                f.write(f"{count}\n")
        rtsp, http = free_port(), free_port()
        conf = {
            "SESSION_NAME": "ZuSource Test", "USER_NAME": "tester", "SRCIP": "127.0.0.1", "SRCIP6": "::1",
            "MCAST_ADDR": "239.255.42.7", "MCAST_ADDR6": "ff15::42:7", "MPORT_MIN": "25600", "MPORT_MAX": "25699",
            "UPORT_MIN": "25700", "UPORT_MAX": "25999", "TTL": "4", "RTSP_PORT": str(rtsp), "HTTP_PORT": str(http),
            "RTSP_SESSION_MAX": "16", "EMAIL_ADDR": "cam@localhost", "RTSP_AUTH_MODE": "0",
            "SESSION_TIMEOUT": "60", "RTP_MTU": "1500",
        }
        with open(os.path.join(root, "conf", "server.conf"), "w") as f:
            f.writelines(f"{k}={v}\n" for k, v in conf.items())

        env = dict(os.environ, TQ7_BACKEND="real")
        proc = subprocess.Popen([own_tmp, os.path.join(bin_dir, "server"), "-f", "../../conf/server.conf", "-af", "4"],
                                cwd=bin_dir, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = []
        started = threading.Event()

        def reader():
            for raw in proc.stdout:
                line = raw.decode(errors="replace")
                out.append(line)
                if "#### [Server RTSPD Start!!!]" in line:
                    started.set()

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        rc = 1
        try:
            if not started.wait(15):
                print("server did not start:\n" + "".join(out))
                return 1
            run = subprocess.run([wine_run, prefix, exe, str(rtsp), str(http)] + cases,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=240)
            print(run.stdout.decode(errors="replace"))
            rc = run.returncode
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            t.join(5)
        text = "".join(out)
        plays = text.count("!!! PLAY RTP SESSION")
        teardowns = text.count("!!! TEAR DOWN SESSION")
        print(f"server: {plays} streams played, {teardowns} torn down")
        if plays == 0 or teardowns < plays:
            print("FAIL: the server did not see every TEARDOWN\n" + text[-4000:])
            rc = rc or 1
        return rc
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
