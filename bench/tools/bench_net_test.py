#!/usr/bin/python3
"""Throughput bench of the camera tool `test` against iperf3 (needs root: network namespaces).

Shaped links: two namespaces joined by a veth pair (MTU 65000), the sender's side shaped with tc tbf to
100 Mbit/s and 1 Gbit/s; per rate one run of `test` (r in one namespace, s in the other) and
one of iperf3 (-n 100M -w 64K -l 256K) on the same link, rates compared with the shaped rate.
Loopback: one namespace, 9 alternating runs of each; medians of the rate and of the sender's
CPU time per GiB (user + system, from wait4).

Usage: bench_net_test.py <path of the built test program>
"""
import json
import os
import re
import statistics
import subprocess
import sys
import time

TAG = f"qcb{os.getpid()}"
NS_A, NS_B, NS_LO = TAG + "a", TAG + "b", TAG + "l"
ADDR_A, ADDR_B = "10.201.0.1", "10.201.0.2"
GIB = 1 << 30


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True)


def in_ns(ns, *args):
    return ["ip", "netns", "exec", ns, *args]


def run_timed(cmd):
    """Runs cmd, returns (stdout, cpu seconds of the process tree's first child)."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError(f"{cmd} exited {proc.returncode}")
    return out, usage.ru_utime + usage.ru_stime


def wait_listening(ns, port, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if sh(*in_ns(ns, "ss", "-Hltn", f"sport = :{port}")).stdout.strip():
            return
        time.sleep(0.01)
    raise RuntimeError(f"nothing listens on {port} in {ns}")


def run_ours(test_bin, ns_r, ns_s, addr):
    receiver = subprocess.Popen(in_ns(ns_r, test_bin, "r"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        out, cpu = run_timed(in_ns(ns_s, test_bin, "s", addr))
        if receiver.wait(timeout=60) != 0:
            raise RuntimeError("receiver failed")
    finally:
        if receiver.poll() is None:
            receiver.kill()
            receiver.wait()
    rate = int(re.search(r"------ bitrate ::: (\d+) bps", out).group(1))
    sent = int(re.findall(r"--- sendSize (\d+)KBytes", out)[-1]) * 1024
    return rate, cpu * GIB / sent


def run_iperf(ns_r, ns_s, addr):
    server = subprocess.Popen(in_ns(ns_r, "iperf3", "-s", "-1"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening(ns_r, 5201)
        out, cpu = run_timed(in_ns(ns_s, "iperf3", "-c", addr, "-n", "100M", "-w", "64K", "-l", "256K", "-J"))
        server.wait(timeout=60)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
    end = json.loads(out)["end"]
    return end["sum_sent"]["bits_per_second"], cpu * GIB / end["sum_sent"]["bytes"]


def set_up():
    for ns in (NS_A, NS_B, NS_LO):
        sh("ip", "netns", "add", ns)
        sh(*in_ns(ns, "ip", "link", "set", "lo", "up"))
    sh("ip", "link", "add", TAG + "x", "netns", NS_A, "type", "veth", "peer", "name", TAG + "y", "netns", NS_B)
    sh(*in_ns(NS_A, "ip", "addr", "add", ADDR_A + "/24", "dev", TAG + "x"))
    sh(*in_ns(NS_B, "ip", "addr", "add", ADDR_B + "/24", "dev", TAG + "y"))
    # Jumbo frames: at 1500 bytes the Ethernet, IP and TCP headers take 4.4% of the shaped rate
    # (tbf counts whole frames), which no payload measure can show.
    sh(*in_ns(NS_A, "ip", "link", "set", TAG + "x", "mtu", "65000", "up"))
    sh(*in_ns(NS_B, "ip", "link", "set", TAG + "y", "mtu", "65000", "up"))


def tear_down():
    for ns in (NS_A, NS_B, NS_LO):
        sh("ip", "netns", "del", ns, check=False)


def shape(rate, burst):
    sh(*in_ns(NS_A, "tc", "qdisc", "replace", "dev", TAG + "x", "root", "tbf", "rate", rate, "burst", burst, "latency", "20ms"))


def main():
    test_bin = os.path.abspath(sys.argv[1])
    set_up()
    try:
        print("shaped veth (tbf), one run each, same link:")
        for label, rate, burst, bps in (("100 Mbit/s", "100mbit", "128kb", 100e6), ("1 Gbit/s", "1gbit", "512kb", 1e9)):
            shape(rate, burst)
            ours, _ = run_ours(test_bin, NS_B, NS_A, ADDR_B)
            theirs, _ = run_iperf(NS_B, NS_A, ADDR_B)
            print(f"  {label}: test {ours / 1e6:8.2f} Mbit/s ({100 * (ours / bps - 1):+.2f}% of shaped, "
                  f"{100 * (ours / theirs - 1):+.2f}% of iperf3), iperf3 {theirs / 1e6:8.2f} Mbit/s "
                  f"({100 * (theirs / bps - 1):+.2f}% of shaped)")
        print("loopback, medians of 9 alternating runs:")
        ours, theirs = [], []
        for _ in range(9):
            ours.append(run_ours(test_bin, NS_LO, NS_LO, "127.0.0.1"))
            theirs.append(run_iperf(NS_LO, NS_LO, "127.0.0.1"))
        o_rate = statistics.median(r for r, _ in ours)
        t_rate = statistics.median(r for r, _ in theirs)
        o_cpu = statistics.median(c for _, c in ours)
        t_cpu = statistics.median(c for _, c in theirs)
        print(f"  test   {o_rate / 1e9:6.2f} Gbit/s, sender CPU {o_cpu:.3f} s/GiB")
        print(f"  iperf3 {t_rate / 1e9:6.2f} Gbit/s, sender CPU {t_cpu:.3f} s/GiB")
        print(f"  throughput ratio {o_rate / t_rate:.2f}, CPU ratio {o_cpu / t_cpu:.2f}")
    finally:
        tear_down()


if __name__ == "__main__":
    main()
