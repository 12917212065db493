#!/usr/bin/python3
"""A hostile RTSP server against our RTSP client programs (the talk-back `client` and `zuview`).

Each case plays one valid exchange (DESCRIBE, SETUP per track, PLAY, keep-alives, media, TEARDOWN)
over UDP, interleaved TCP or the HTTP tunnel, with one thing changed: a status line, a header, a
length, the Transport, a WWW-Authenticate challenge, the SDP, an RTP or RTCP packet, an
interleaved frame, a reply sent one byte at a time, a connection closed mid-reply. The case is
chosen from the seed and its number alone, so `--case N` runs it again.

The program (an address-sanitizer build) is started for each case, asked to stop (SIGTERM or
SIGINT) after --run seconds, and must exit within --bound seconds of that; it is then killed.
Every case counts as one of: clean (it exited, with any status), crash (killed by a signal we
did not send), hang (still running past its bound), sanitizer (an ASan/UBSan/LSan report).
One case in each round plays the exchange unchanged and must play it. A hang or an exchange not
played counts when it comes again with its case run alone. The exit status is 0 only when
every case was clean.

  hostile_rtsp.py --program client|zuview --bin PATH --source-dir DIR [--cases N] [--seed S]
                  [--jobs J] [--case N] [--keep DIR] [--verbose]
"""
import argparse
import base64
import concurrent.futures
import os
import random
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SANITIZER = re.compile(rb"ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|UndefinedBehaviorSanitizer")
PENDING_MAX = 1 << 20        # bytes queued on one connection before media is dropped

# --- media ---------------------------------------------------------------------------------


def rtp_packet(pt, seq, ts, ssrc, payload, marker=False):
    return struct.pack("!BBHII", 0x80, (0x80 if marker else 0) | pt, seq & 0xFFFF, ts & 0xFFFFFFFF, ssrc) + payload


def h264_frames(path):
    """The clip's access units as lists of NAL units (start codes removed)."""
    data = open(path, "rb").read()
    starts = [m.end() for m in re.finditer(b"\x00\x00\x01", data)]
    nals = []
    for i, s in enumerate(starts):
        e = starts[i + 1] - 3 if i + 1 < len(starts) else len(data)
        nals.append(data[s:e].rstrip(b"\x00"))
    frames, cur = [], []
    for n in nals:
        t = n[0] & 0x1F
        if t in (7, 6) and any((x[0] & 0x1F) in (1, 5) for x in cur):
            frames.append(cur)
            cur = []
        cur.append(n)
        if t in (1, 5):
            frames.append(cur)
            cur = []
    if cur:
        frames.append(cur)
    return nals, frames


def h264_payloads(frame, mtu=200):
    """RTP payloads of one access unit: parameter sets in one STAP-A, slices whole or in FU-A."""
    out = []
    sets = [n for n in frame if (n[0] & 0x1F) in (7, 8)]
    if sets:
        out.append(bytes([0x18]) + b"".join(struct.pack("!H", len(n)) + n for n in sets))
    for n in frame:
        if (n[0] & 0x1F) in (7, 8, 6):
            continue
        if len(n) <= mtu:
            out.append(n)
            continue
        hdr, body = n[0], n[1:]
        for i in range(0, len(body), mtu):
            start, end = i == 0, i + mtu >= len(body)
            fu = (0x80 if start else 0) | (0x40 if end else 0) | (hdr & 0x1F)
            out.append(bytes([(hdr & 0xE0) | 28, fu]) + body[i:i + mtu])
    return out


def adts_frames(path):
    data, out, i = open(path, "rb").read(), [], 0
    while i + 7 <= len(data):
        n = ((data[i + 3] & 3) << 11) | (data[i + 4] << 3) | (data[i + 5] >> 5)
        hl = 7 if data[i + 1] & 1 else 9
        out.append(data[i + hl:i + n])
        i += n
    return out


def ulaw_frame(k):
    # 20 ms of a 1 kHz tone in u-law (a coarse table is enough: the bytes only need to be plausible)
    table = [0xFF, 0xA7, 0x9E, 0xA7, 0xFF, 0x27, 0x1E, 0x27]
    return bytes(table[(k * 160 + i) % 8] for i in range(160))


class Track:
    """One medium of the exchange: its SDP lines and an endless paced packet stream."""

    def __init__(self, kind, codec, pt, clock, sdp, period, payloads, ssrc):
        self.kind, self.codec, self.pt, self.clock = kind, codec, pt, clock
        self.sdp, self.period, self.payloads, self.ssrc = sdp, period, payloads, ssrc
        self.seq0, self.ts0 = 1000, 5000

    def packets(self):
        """Yields (seconds after PLAY, RTP packet, RTP timestamp) for ever."""
        k, seq = 0, self.seq0
        while True:
            unit = self.payloads[k % len(self.payloads)]
            ts = self.ts0 + int(k * self.period * self.clock)
            for j, p in enumerate(unit):
                yield k * self.period, rtp_packet(self.pt, seq, ts, self.ssrc, p, j == len(unit) - 1), ts
                seq += 1
            k += 1


def make_tracks(codec_set, source_tests):
    fx = os.path.join(source_tests, "fixtures", "hostile")
    tracks = []
    for i, codec in enumerate(codec_set):
        ssrc = 0x1000 + i
        ctl = "a=control:trackID=%d" % (i + 1)
        if codec == "h264":
            nals, frames = h264_frames(os.path.join(fx, "clip_64x48.h264"))
            sps = next(n for n in nals if n[0] & 0x1F == 7)
            pps = next(n for n in nals if n[0] & 0x1F == 8)
            sprop = base64.b64encode(sps).decode() + "," + base64.b64encode(pps).decode()
            sdp = ["m=video 0 RTP/AVP 96", "a=rtpmap:96 H264/90000",
                   "a=fmtp:96 packetization-mode=1;profile-level-id=%s;sprop-parameter-sets=%s" % (sps[1:4].hex(), sprop),
                   ctl]
            tracks.append(Track("video", codec, 96, 90000, sdp, 0.1, [h264_payloads(f) for f in frames], ssrc))
        elif codec == "aac":
            sdp = ["m=audio 0 RTP/AVP 97", "a=rtpmap:97 mpeg4-generic/16000/1",
                   "a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1408;sizelength=13;"
                   "indexlength=3;indexdeltalength=3", ctl]
            units = [[struct.pack("!HH", 16, len(f) << 3) + f] for f in adts_frames(os.path.join(fx, "tone_16k.aac"))]
            tracks.append(Track("audio", codec, 97, 16000, sdp, 0.064, units, ssrc))
        elif codec == "amr":
            sdp = ["m=audio 0 RTP/AVP 98", "a=rtpmap:98 AMR/8000/1", "a=fmtp:98 octet-align=1", ctl]
            rng = random.Random(7)
            units = [[bytes([0xF0, 0x3C]) + bytes(rng.randrange(256) for _ in range(31))] for _ in range(25)]
            tracks.append(Track("audio", codec, 98, 8000, sdp, 0.02, units, ssrc))
        else:
            sdp = ["m=audio 0 RTP/AVP 0", "a=rtpmap:0 PCMU/8000", ctl]
            tracks.append(Track("audio", codec, 0, 8000, sdp, 0.02, [[ulaw_frame(k)] for k in range(50)], ssrc))
    return tracks


def sender_report(track, rtp_ts, packets, octets):
    now = time.time() + 2208988800
    ntp = int(now * (1 << 32)) & 0xFFFFFFFFFFFFFFFF
    sr = struct.pack("!BBHIQIII", 0x80, 200, 6, track.ssrc, ntp, rtp_ts & 0xFFFFFFFF, packets, octets)
    cname = b"hostile"
    sdes_body = struct.pack("!IBB", track.ssrc, 1, len(cname)) + cname + b"\x00"
    sdes_body += b"\x00" * (-len(sdes_body) % 4)
    sdes = struct.pack("!BBH", 0x81, 202, len(sdes_body) // 4) + sdes_body
    return sr + sdes


# --- messages ------------------------------------------------------------------------------


class Reply:
    def __init__(self, status, headers, body=b""):
        self.status, self.headers, self.body = status, headers, body
        self.auto_length = True
        self.eol = b"\r\n"

    def header(self, name):
        return next((v for n, v in self.headers if n is not None and n.lower() == name.lower()), None)

    def set(self, name, value):
        """Replaces the header's value (None removes it); added when absent."""
        same = lambda n: n is not None and n.lower() == name.lower()
        found = any(same(n) for n, _ in self.headers)
        self.headers = [(n, value if same(n) else v) for n, v in self.headers if not (same(n) and value is None)]
        if not found and value is not None:
            self.headers.append((name, value))

    def encode(self):
        b = lambda s: s if isinstance(s, bytes) else s.encode("latin-1")
        lines = [b(self.status)] + [b(n) + b": " + b(v) if n is not None else b(v) for n, v in self.headers]
        if self.auto_length and self.body and self.header("Content-Length") is None:
            lines.append(b"Content-Length: %d" % len(self.body))
        return self.eol.join(lines) + self.eol + self.eol + self.body


def request_headers(head):
    lines = head.split(b"\r\n")
    first = lines[0].decode("latin-1")
    hdrs = {}
    for l in lines[1:]:
        if b":" in l:
            n, v = l.split(b":", 1)
            hdrs.setdefault(n.strip().lower().decode("latin-1"), v.strip().decode("latin-1"))
    parts = first.split(" ")
    return parts[0], (parts[1] if len(parts) > 1 else ""), hdrs


# --- one case ------------------------------------------------------------------------------

PROGRAMS = {"client": {"codecs": [["pcmu"], ["aac"], ["amr"]], "stop": signal.SIGTERM},
            "zuview": {"codecs": [["h264", "pcmu"], ["h264", "aac"], ["h264"], ["pcmu"]], "stop": signal.SIGINT}}
TRANSPORTS = ["udp", "tcp", "http"]


class Case:
    """The exchange of one case and the hooks its one change sets."""

    def __init__(self, program, number, seed, source_tests):
        self.program, self.number = program, number
        self.rng = random.Random("%s:%s:%d" % (seed, program, number))
        prog = PROGRAMS[program]
        # Every change in turn; the transport moves on after each round, the codecs at random.
        name, applies, setup = MUTATIONS[number % len(MUTATIONS)]
        ways = [t for t in TRANSPORTS if applies(t)]
        self.transport = ways[(number // len(MUTATIONS)) % len(ways)]
        self.codecs = self.rng.choice(prog["codecs"])
        self.tracks = make_tracks(self.codecs, source_tests)
        self.session = "4F1A2B3C;timeout=2"     # keep-alives every second within a case
        self.reply_hook = {}      # method -> fn(Reply, nth) for the first reply (nth 0) or every
        self.every = False        # the reply hook applies to every reply of its method
        self.deliver_hook = {}    # method -> fn(bytes) -> [(delay, bytes | None to close)]
        self.silent = set()       # methods never answered
        self.sdp_hook = None      # fn(lines) -> lines
        self.rtp_hook = None      # fn(track index, packet number, bytes) -> [bytes]
        self.rtcp_hook = None     # fn(track index, report number, bytes) -> [bytes]
        self.frame_hook = None    # fn(channel, packet number, data) -> bytes (the whole '$' frame)
        self.auth = None          # fn(nth) -> list of WWW-Authenticate values, or None to let it pass
        self.get_hook = None      # fn(Reply) on the tunnel's GET reply
        self.close_after_media = None
        self.close_post = False   # the tunnel's POST connection is closed once it opened
        self.must_play = False    # the unchanged exchange: the program must play it
        self.what = name + ": " + setup(self, self.rng)

    def sdp(self):
        lines = ["v=0", "o=- 1 1 IN IP4 127.0.0.1", "s=hostile", "c=IN IP4 0.0.0.0", "t=0 0", "a=control:*",
                 "a=range:npt=0-"]
        for t in self.tracks:
            lines += t.sdp
        if self.sdp_hook:
            lines = self.sdp_hook(lines)
        return ("\r\n".join(lines) + "\r\n").encode("latin-1") if isinstance(lines, list) else lines


def R(status="RTSP/1.0 200 OK", headers=(), body=b""):
    return Reply(status, list(headers), body)


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.inbuf = b""
        self.b64 = b""
        self.kind = None          # "rtsp", "get", "post"
        self.pending = b""
        self.later = []           # [(due, bytes | None)]
        self.closed = False


class Server:
    """The scripted camera of one case: answers requests by the case's rules, sends media."""

    def __init__(self, case):
        self.case = case
        self.listen = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listen.bind(("127.0.0.1", 0))
        self.listen.listen(8)
        self.listen.setblocking(False)
        self.port = self.listen.getsockname()[1]
        self.udp = []
        for _ in range(2):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            s.setblocking(False)
            self.udp.append(s)
        self.conns = []
        self.count = {}
        self.setups = []          # (url, client rtp port or None, interleaved channel or None)
        self.playing_since = None
        self.media = None
        self.auth_tries = 0
        self.reply_conn = None
        self.stream = b""         # the tunnel's requests, decoded
        self.head = None          # the next media item
        self.sent = {}            # (track, "rtp" | "rtcp") -> items so far

    def url(self):
        scheme = "http" if self.case.transport == "http" else "rtsp"
        return "%s://127.0.0.1:%d/live" % (scheme, self.port)

    def close(self):
        for c in self.conns:
            c.sock.close()
        for s in self.udp:
            s.close()
        self.listen.close()

    # -- replies

    def answer(self, conn, head, body):
        case = self.case
        method, url, hdrs = request_headers(head)
        nth = self.count.get(method, 0)
        self.count[method] = nth + 1
        if method in case.silent:
            return
        cseq = hdrs.get("cseq", "0")
        base = [("CSeq", cseq)]
        challenge = None
        if method == "DESCRIBE" and case.auth is not None:
            values = case.auth(self.auth_tries)
            if "authorization" not in hdrs or values[:1] == ["again"]:
                challenge = [v for v in values if v != "again"]
                self.auth_tries += 1
        if challenge is not None:
            rep = R("RTSP/1.0 401 Unauthorized", base + [("WWW-Authenticate", v) for v in challenge])
        elif method == "DESCRIBE":
            rep = R(headers=base + [("Content-Base", "rtsp://127.0.0.1:%d/live/" % self.port), ("Content-Type", "application/sdp")],
                    body=case.sdp())
        elif method == "SETUP":
            rep = R(headers=base + [("Session", case.session), ("Transport", self.transport_of(url, hdrs))])
        elif method == "PLAY":
            infos = ["url=%s;seq=%d;rtptime=%d" % (s[0], t.seq0, t.ts0) for s, t in zip(self.setups, case.tracks)]
            rep = R(headers=base + [("Session", case.session), ("Range", "npt=0.000-"),
                                    ("RTP-Info", ",".join(infos))])
        elif method in ("OPTIONS",):
            rep = R(headers=base + [("Public", "DESCRIBE, SETUP, TEARDOWN, PLAY, SET_PARAMETER, GET_PARAMETER")])
        else:
            rep = R(headers=base + [("Session", case.session)])
        hook = case.reply_hook.get(method)
        if hook and (nth == 0 or case.every):
            hook(rep)
        self.send_reply(method, rep.encode())
        if method == "PLAY" and rep.status.startswith("RTSP/1.0 2") and self.playing_since is None:
            self.playing_since = time.monotonic()
            self.media = self.media_stream()

    def transport_of(self, url, hdrs):
        t = hdrs.get("transport", "")
        m = re.search(r"client_port=(\d+)", t)
        i = re.search(r"interleaved=(\d+)", t)
        self.setups.append((url, int(m.group(1)) if m else None, int(i.group(1)) if i else None))
        if i:
            return "RTP/AVP/TCP;unicast;interleaved=%s-%d;ssrc=%08X" % (i.group(1), int(i.group(1)) + 1,
                                                                       self.case.tracks[0].ssrc)
        p = int(m.group(1)) if m else 0
        sp = self.udp[0].getsockname()[1]
        return "RTP/AVP;unicast;client_port=%d-%d;server_port=%d-%d" % (p, p + 1, sp, sp + 1)

    def send_reply(self, method, data):
        conn = self.reply_conn
        if conn is None:
            return
        steps = self.case.deliver_hook[method](data) if method in self.case.deliver_hook else [(0, data)]
        now = time.monotonic()
        for delay, chunk in steps:
            conn.later.append((now + delay, chunk))

    # -- media

    def media_stream(self):
        """Merged (time, track index, kind, bytes) of every track, RTP and RTCP, for ever."""
        gens = [t.packets() for t in self.case.tracks]
        heads = [next(g) for g in gens]
        counts = [[0, 0, 0] for _ in gens]       # packets, octets, reports
        next_sr = [0.05] * len(gens)
        while True:
            k = min(range(len(gens)), key=lambda j: heads[j][0])
            at, pkt, ts = heads[k]
            if next_sr[k] <= at:
                yield next_sr[k], k, "rtcp", sender_report(self.case.tracks[k], ts, counts[k][0], counts[k][1])
                next_sr[k] += 0.5
                continue
            counts[k][0] += 1
            counts[k][1] += len(pkt) - 12
            yield at, k, "rtp", pkt
            heads[k] = next(gens[k])

    def pump_media(self):
        if self.media is None:
            return
        case = self.case
        now = time.monotonic() - self.playing_since
        while True:
            if self.head is None:
                self.head = next(self.media)
            at, k, kind, pkt = self.head
            if at > now:
                return
            self.head = None
            idx = self.sent.get((k, kind), 0)
            self.sent[(k, kind)] = idx + 1
            hook = case.rtp_hook if kind == "rtp" else case.rtcp_hook
            pkts = hook(k, idx, pkt) if hook else [pkt]
            if case.close_after_media is not None and kind == "rtp" and k == 0 and idx == case.close_after_media:
                if self.reply_conn is not None:
                    self.reply_conn.later.append((0, None))
                self.media = None
                return
            if k >= len(self.setups):
                continue
            url, port, chan = self.setups[k]
            for p in pkts:
                if case.transport == "udp":
                    if port:
                        try:
                            self.udp[0 if kind == "rtp" else 1].sendto(p, ("127.0.0.1", port + (kind == "rtcp")))
                        except OSError:
                            pass
                elif self.reply_conn is not None and len(self.reply_conn.pending) < PENDING_MAX:
                    ch = (chan or 0) + (kind == "rtcp")
                    frame = case.frame_hook(ch, idx, p) if case.frame_hook and kind == "rtp" else \
                        b"$" + struct.pack("!BH", ch & 0xFF, len(p) & 0xFFFF) + p
                    self.reply_conn.later.append((0, frame))

    # -- connections

    def requests_of(self, conn):
        """Whole requests waiting on a connection (interleaved frames from the client skipped)."""
        out = []
        if conn.kind is None:
            i = conn.inbuf.find(b"\r\n\r\n")
            if i < 0:
                return out
            head = conn.inbuf[:i + 4]
            conn.inbuf = conn.inbuf[i + 4:]
            if head.startswith(b"GET "):
                conn.kind = "get"
                self.reply_conn = conn
                rep = R("HTTP/1.0 200 OK", [("Date", "Thu, 1 Jan 2026 00:00:00 GMT"),
                                            ("Content-Type", "application/x-rtsp-tunnelled"),
                                            ("Cache-Control", "no-cache"), ("Pragma", "no-cache")])
                if self.case.get_hook:
                    self.case.get_hook(rep)
                self.send_reply("GET", rep.encode())
                return out
            if head.startswith(b"POST "):
                conn.kind = "post"
            else:
                conn.kind = "rtsp"
                self.reply_conn = conn
                conn.inbuf = head + conn.inbuf
        if conn.kind == "post":
            conn.b64 += conn.inbuf
            conn.inbuf = b""
            text = re.sub(rb"[^A-Za-z0-9+/=]", b"", conn.b64)
            n = len(text) // 4 * 4
            for g in range(0, n, 4):
                try:
                    self.stream += base64.b64decode(text[g:g + 4])
                except ValueError:
                    pass
            conn.b64 = text[n:]
            buf = self.stream
        else:
            buf = conn.inbuf
        while True:
            if buf[:1] == b"$":
                if len(buf) < 4 or len(buf) < 4 + struct.unpack("!H", buf[2:4])[0]:
                    break
                buf = buf[4 + struct.unpack("!H", buf[2:4])[0]:]
                continue
            i = buf.find(b"\r\n\r\n")
            if i < 0:
                break
            head = buf[:i + 4]
            m = re.search(rb"(?i)content-length:\s*(\d+)", head)
            need = int(m.group(1)) if m else 0
            if len(buf) < i + 4 + need:
                break
            out.append((head, buf[i + 4:i + 4 + need]))
            buf = buf[i + 4 + need:]
        if conn.kind == "post":
            self.stream = buf
        else:
            conn.inbuf = buf
        return out

    def step(self, timeout):
        """One round: accepts, reads, answers, sends due bytes and media."""
        now = time.monotonic()
        for c in self.conns:
            while c.later and c.later[0][0] <= now and not c.closed:
                _, chunk = c.later.pop(0)
                if chunk is None:
                    c.pending = b""
                    c.later = []
                    c.sock.close()
                    c.closed = True
                else:
                    c.pending += chunk
        live = [c for c in self.conns if not c.closed]
        rd = [self.listen] + [c.sock for c in live] + self.udp
        wr = [c.sock for c in live if c.pending]
        due = [c.later[0][0] for c in live if c.later]
        wait = min([timeout] + [max(0.0, d - now) for d in due])
        try:
            r, w, _ = select.select(rd, wr, [], wait)
        except (OSError, ValueError):
            return
        if self.listen in r:
            try:
                s, _ = self.listen.accept()
                s.setblocking(False)
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                self.conns.append(Conn(s))
            except OSError:
                pass
        for u in self.udp:
            if u in r:
                try:
                    u.recv(65536)    # the client's receiver reports
                except OSError:
                    pass
        for c in live:
            if c.sock in r:
                try:
                    data = c.sock.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    c.sock.close()
                    c.closed = True
                    continue
                c.inbuf += data
                for head, body in self.requests_of(c):
                    self.answer(c, head, body)
            if c.sock in w and not c.closed:
                try:
                    n = c.sock.send(c.pending)
                    c.pending = c.pending[n:]
                except BlockingIOError:
                    pass
                except OSError:
                    c.sock.close()
                    c.closed = True
        self.pump_media()


# --- the changes ---------------------------------------------------------------------------
# Each entry: name, whether it applies to the case, and a set-up that sets the case's hooks from
# its random generator and says what it changed.

METHODS = ["DESCRIBE", "SETUP", "PLAY", "SET_PARAMETER", "TEARDOWN"]


def pick_method(case, rng):
    return rng.choice(METHODS)


def on_reply(case, method, fn, every=False):
    case.reply_hook[method] = fn
    case.every = every


def m_status_line(case, rng):
    method = pick_method(case, rng)
    line = rng.choice(["RTSP/2.0 200 OK", "HTTP/1.1 200 OK", "RTSP/1. 200 OK", "rtsp/1.0 200 OK", "RTSP/1.0x 200 OK",
                       "", "RTSP/1.0", "RTSP/1.0 ", "RTSP/1.0 200", "RTSP/1.0  200  OK", "200 OK", "RTSP/1.0\t200 OK",
                       "RTSP/1.0 2OO OK", "RTSP/1.0 " + "9" * 40 + " OK", "\x00RTSP/1.0 200 OK",
                       "RTSP/1.0 200 " + "K" * rng.choice([300, 5000, 70000])])
    on_reply(case, method, lambda rep: setattr(rep, "status", line))
    return "%s status line %r" % (method, line[:60])


def m_status_code(case, rng):
    method = pick_method(case, rng)
    code = rng.choice(["0", "99", "100", "199", "204", "299", "300", "301", "302", "399", "400", "401", "403", "404",
                       "454", "455", "459", "461", "500", "503", "551", "599", "600", "999", "1000", "65736",
                       "-1", "-200", "2147483648", "4294967496", "abc", "2000", "+200", "0200", " 200"])
    on_reply(case, method, lambda rep: setattr(rep, "status", "RTSP/1.0 %s Whatever" % code))
    return "%s status code %s" % (method, code)


def m_cseq(case, rng):
    method = pick_method(case, rng)
    value = rng.choice([None, "", "0", "-1", "999999", "4294967297", "abc", "1 2", "1" * 300, "\x7f\xff"])
    twice = value is not None and rng.random() < 0.3      # a second CSeq beside the right one
    on_reply(case, method, lambda rep: rep.headers.append(("CSeq", value)) if twice else rep.set("CSeq", value))
    return "%s %sCSeq %r" % (method, "second " if twice else "", value if value is None else value[:20])


def m_session(case, rng):
    method = rng.choice(["SETUP", "PLAY", "SET_PARAMETER", "TEARDOWN"])
    value = rng.choice([None, "", ";timeout=2", "X" * rng.choice([64, 65, 255, 256, 1000, 9000]) + ";timeout=2",
                        "4F1A2B3C;timeout=0", "4F1A2B3C;timeout=-1", "4F1A2B3C;timeout=1",
                        "4F1A2B3C;timeout=4294967296", "4F1A2B3C;timeout=abc", "4F1A2B3C;timeout=",
                        "4F1A2B3C;timeout=2147483647", "OTHER;timeout=2", "4F1A2B3C;;;;", "4F1A2B3C timeout=2",
                        "4F1A2B3C;timeout=2;timeout=1"])
    on_reply(case, method, lambda rep: rep.set("Session", value), every=rng.random() < 0.3)
    return "%s Session %r" % (method, value if value is None else value[:40])


def m_header_garbage(case, rng):
    method = pick_method(case, rng)
    what = rng.choice(["no colon", "name only", "long value", "many headers", "nul", "high bytes", "continuation",
                       "lf only", "cr only", "empty name", "long name", "space before colon"])
    def fn(rep):
        if what == "no colon":
            rep.headers.insert(1, (None, "This line has no colon"))
        elif what == "name only":
            rep.headers.insert(1, ("X-Empty", ""))
        elif what == "long value":
            rep.headers.insert(1, ("X-Long", "v" * rng.choice([1000, 4096, 8192, 65536])))
        elif what == "many headers":
            for j in range(rng.choice([40, 100, 500])):
                rep.headers.insert(1, ("X-H%d" % j, "x"))
        elif what == "nul":
            rep.headers.insert(1, ("X-Nul", "a\x00b"))
        elif what == "high bytes":
            rep.headers.insert(1, ("X-\xff\xfe", "\x80\x81\xc3\x28"))
        elif what == "continuation":
            rep.headers.insert(2, (None, "  folded"))
        elif what == "lf only":
            rep.eol = b"\n"
        elif what == "cr only":
            rep.eol = b"\r"
        elif what == "empty name":
            rep.headers.insert(1, ("", "value"))
        elif what == "long name":
            rep.headers.insert(1, ("N" * rng.choice([300, 5000]), "1"))
        else:
            rep.headers = [(n + " " if n else n, v) for n, v in rep.headers]
    on_reply(case, method, fn)
    return "%s headers: %s" % (method, what)


def m_content_type(case, rng):
    value = rng.choice([None, "", "text/plain", "application/sdp; charset=utf-8", "APPLICATION/SDP", "application/sd",
                        "application/sdp" + "x" * 300, "application/sdp\x00"])
    on_reply(case, "DESCRIBE", lambda rep: rep.set("Content-Type", value))
    return "DESCRIBE Content-Type %r" % (value if value is None else value[:40])


def m_content_length(case, rng):
    method = rng.choice(["DESCRIBE"] * 3 + METHODS)
    change = rng.choice(["+1", "+100", "+100000", "-1", "half", "0", "-5", "2147483648", "9223372036854775808",
                         "99999999999999999999", "abc", "", "12abc", "twice", "0x10", " 10 "])
    def fn(rep):
        n = len(rep.body)
        rep.auto_length = False
        if change == "twice":
            rep.headers += [("Content-Length", str(n)), ("Content-Length", str(n + 7))]
        elif change.startswith("+"):
            rep.headers.append(("Content-Length", str(n + int(change[1:]))))
        elif change == "-1" and n:
            rep.headers.append(("Content-Length", str(n - 1)))
        elif change == "half":
            rep.headers.append(("Content-Length", str(n // 2)))
        else:
            rep.headers.append(("Content-Length", change))
    on_reply(case, method, fn)
    return "%s Content-Length %s" % (method, change)


def m_body(case, rng):
    method = rng.choice(["DESCRIBE", "SETUP", "PLAY", "SET_PARAMETER"])
    size = rng.choice([1, 100, 4095, 4096, 8192, 65535, 65536, 300000])
    fill = rng.choice([b"a", b"\x00", b"\r\n", b"m=audio 0 RTP/AVP 0\r\n"])
    on_reply(case, method, lambda rep: setattr(rep, "body", (fill * (size // len(fill) + 1))[:size]))
    return "%s body of %d bytes of %r" % (method, size, fill)


def m_transport(case, rng):
    udp = case.transport == "udp"
    choices = [None, "", "RTP/AVP", "RTP/AVP;unicast", "garbage", "RTP/AVP;unicast;client_port=",
               "RTP/AVP;unicast;client_port=a-b", "RTP/AVP;unicast;client_port=0-1",
               "RTP/AVP;unicast;client_port=65535-65536", "RTP/AVP;unicast;client_port=70000-70001",
               "RTP/AVP;unicast;client_port=-5--4", "RTP/AVP;unicast;client_port=%d" % rng.randrange(1, 65536),
               "RTP/AVP;unicast;client_port=1-2;server_port=99999-100000",
               "RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP/TCP;unicast;interleaved=200-201",
               "RTP/AVP/TCP;unicast;interleaved=255-256", "RTP/AVP/TCP;unicast;interleaved=-1",
               "RTP/AVP/TCP;unicast;interleaved=a-b", "RTP/AVP/TCP;unicast;interleaved=4-5",
               "RTP/AVP/TCP;unicast;interleaved=1000000-1000001", "RTP/AVP/TCP;unicast",
               "RTP/AVP;multicast;destination=127.0.0.1;port=%d-%d;ttl=0" % ((p := rng.randrange(30000, 32000, 2)), p + 1),
               "RTP/AVP;multicast;destination=127.0.0.1;port=0-1;ttl=999",
               "RTP/AVP;multicast;destination=" + "1" * 300 + ";port=40000-40001",
               "RTP/AVP;multicast;destination=not.an.address;port=40000-40001",
               "RTP/AVP;multicast;destination=;port=;ttl=",
               "RTP/AVP;unicast;destination=127.0.0.1;client_port=1-2;source=" + "9" * 200,
               "RTP/AVP;unicast;client_port=1-2;ssrc=ZZZZ;mode=\"PLAY\"",
               "RTP/AVP;unicast;client_port=1-2," * 40, "x" * rng.choice([1000, 8000])]
    value = rng.choice(choices)
    nth = rng.choice([0, 0, 1])
    def fn(rep, seen=[0]):
        if seen[0] == nth or len(case.tracks) == 1:
            rep.set("Transport", value)
        seen[0] += 1
    on_reply(case, "SETUP", fn, every=True)
    return "SETUP %d Transport %r (%s)" % (nth, value if value is None else value[:60], "udp" if udp else "tcp")


def m_auth(case, rng):
    pick = rng.choice([
        ['Basic realm="cam"'], ['Digest realm="cam", nonce="abc"'], ["Basic"], ["Digest"], [""],
        ['Digest realm="cam'], ['Digest realm=cam, nonce=abc'], ['Digest nonce="abc"'], ['Digest realm="cam"'],
        ['Digest realm="%s", nonce="%s"' % ("r" * rng.choice([100, 300, 5000]), "n" * rng.choice([10, 300, 5000]))],
        ['Digest realm="cam", nonce="abc", algorithm=SHA-256'], ['Digest realm="cam", nonce="abc", algorithm=XYZ'],
        ['Digest realm="cam", nonce="abc", qop="auth-int"'], ['Digest realm="cam", nonce="abc", qop="foo,bar"'],
        ['Digest realm="cam", nonce="abc", qop="auth", opaque="' + "o" * 400 + '"'],
        ['Digest realm="cam", nonce="abc", stale=TRUE'], ['Digest realm="cam", nonce="a\\"b\\\\"'],
        ['Digest realm="\xff\xfe", nonce="\x01"'], ['Digest ,,,,,,,realm="cam",,,, nonce="abc",,,,'],
        ['Digest realm="cam", realm="other", nonce="1", nonce="2"'], ['Negotiate abc', 'Digest realm="cam", nonce="x"'],
        ['Basic realm="cam"', 'Digest realm="cam", nonce="x"'], ["NTLM"], ['Digest domain="' + "/x " * 300 + '"'],
    ])
    again = rng.random() < 0.3      # answer 401 to every retry as well
    case.auth = lambda tries: (["again"] if again and tries > 0 else []) + pick
    return "DESCRIBE 401 %s%r" % ("always " if again else "", [p[:60] for p in pick])


def m_sdp(case, rng):
    what = rng.choice(["drop line", "dup line", "garble line", "truncate", "no media", "many media", "clock",
                       "payload type", "fmtp", "control", "encoding", "session m=", "long line", "bare lf",
                       "nul", "attributes only", "empty"])
    detail = []
    def fn(lines):
        media = [i for i, l in enumerate(lines) if l.startswith("m=")]
        i = rng.randrange(len(lines))
        if what == "drop line":
            detail.append(lines[i][:30])
            return lines[:i] + lines[i + 1:]
        if what == "dup line":
            return lines[:i + 1] + lines[i:]
        if what == "garble line":
            l = bytearray(lines[i].encode("latin-1"))
            for _ in range(rng.randrange(1, 4)):
                if l:
                    l[rng.randrange(len(l))] = rng.randrange(256)
            detail.append(repr(bytes(l)[:40]))
            return lines[:i] + [l.decode("latin-1")] + lines[i + 1:]
        if what == "truncate":
            text = "\r\n".join(lines)
            cut = rng.randrange(len(text))
            detail.append("at %d" % cut)
            return text[:cut].encode("latin-1")
        if what == "no media":
            return lines[:media[0]] if media else lines
        if what == "many media":
            n = rng.choice([6, 20, 200])
            detail.append(str(n))
            return lines + [l for _ in range(n) for l in lines[media[-1]:]]
        if what == "clock":
            clk = rng.choice(["0", "1", "-1", "7", "4294967296", "99999999", "abc", ""])
            detail.append(clk)
            return [re.sub(r"^(a=rtpmap:\d+ [^/]+/)\d+", r"\g<1>" + clk, l) for l in lines]
        if what == "payload type":
            pt = rng.choice(["128", "255", "-1", "96000", "x"])
            j = rng.choice(media)
            detail.append(pt)
            return lines[:j] + [re.sub(r" \d+$", " " + pt, lines[j])] + lines[j + 1:]
        if what == "fmtp":
            val = rng.choice(["", ";;;;", "config=", "config=1", "config=14081", "config=zz",
                              "config=" + "14" * 600, "sprop-parameter-sets=", "sprop-parameter-sets=!!!!,@@@@",
                              "sprop-parameter-sets=Z0LACpZS,", "sprop-parameter-sets=" + "QUFB" * 800,
                              "sprop-parameter-sets=Zw==,aA==", "sizelength=99;indexlength=99;config=1408",
                              "sizelength=0;indexlength=0;config=1408", "octet-align=0", "mode=weird;config=1408",
                              "packetization-mode=2;sprop-parameter-sets=Z0LACg==,aM4="])
            detail.append(val[:40])
            return [re.sub(r"^(a=fmtp:\d+ ).*", r"\g<1>" + val, l) for l in lines]
        if what == "control":
            ctl = rng.choice(["", "rtsp://other.invalid:554/x", "rtsp://127.0.0.1:1/" + "c" * 600, "*", "/abs",
                              "http://127.0.0.1/%s" % ("%" * 50), "trackID=1"])
            detail.append(ctl[:40])
            return [("a=control:" + ctl) if l.startswith("a=control:trackID") else l for l in lines]
        if what == "encoding":
            enc = rng.choice(["", "X" * 300, "H264", "PCMU", "mpeg4-generic", "AMR", "MP4V-ES", "JPEG"])
            detail.append(enc[:20])
            return [re.sub(r"^(a=rtpmap:\d+ )[^/]+", r"\g<1>" + enc, l) for l in lines]
        if what == "session m=":
            return [l.replace("s=hostile", "s=Cam=1 m=audio") for l in lines]
        if what == "long line":
            return lines[:i] + ["a=x-long:" + "l" * rng.choice([1000, 5000, 70000])] + lines[i:]
        if what == "bare lf":
            return "\n".join(lines).encode("latin-1") + b"\n"
        if what == "nul":
            return ("\r\n".join(lines[:i]) + "\r\n\x00" + "\r\n".join(lines[i:]) + "\r\n").encode("latin-1")
        if what == "attributes only":
            return [l for l in lines if l.startswith("a=")]
        return b""
    changed = fn(case.sdp().decode("latin-1").split("\r\n")[:-1])      # made now: the text says what
    case.sdp_hook = lambda lines: changed
    return "SDP %s %s" % (what, " ".join(detail)) if detail else "SDP %s" % what


def noise(case, track, idx):
    """Random bytes that depend on the case and the packet alone (not on when it is sent)."""
    gen = random.Random("%d:%d:%d" % (case.number, track, idx))
    return lambda n: gen.randbytes(n)


def pick_packet(case, rng):
    return rng.randrange(len(case.tracks)), rng.choice([0, 1, 2, 5, 9, 13, 20])


def m_rtp_header(case, rng):
    track, at = pick_packet(case, rng)
    what = rng.choice(["version", "csrc", "extension", "padding", "pt", "ssrc", "seq jump", "seq back", "ts jump",
                       "ts back", "truncate", "empty payload", "huge", "duplicate", "marker"])
    count = rng.choice([1, 1, 3, 50])
    def fn(k, idx, pkt):
        if k != track or not at <= idx < at + count:
            return [pkt]
        p = bytearray(pkt)
        if what == "version":
            p[0] = (p[0] & 0x3F) | (rng.choice([0, 1, 3]) << 6)
        elif what == "csrc":
            p[0] = (p[0] & 0xF0) | rng.choice([1, 7, 15])
        elif what == "extension":
            p[0] |= 0x10
            p[12:12] = struct.pack("!HH", 0xBEDE, rng.choice([0, 1, 100, 0xFFFF]))
        elif what == "padding":
            p[0] |= 0x20
            p[-1] = rng.choice([0, 1, len(p) - 12, len(p), 255])
        elif what == "pt":
            p[1] = (p[1] & 0x80) | rng.choice([0, 8, 26, 96, 97, 98, 127, 72, 73])
        elif what == "ssrc":
            p[8:12] = struct.pack("!I", rng.randrange(1 << 32))
        elif what in ("seq jump", "seq back"):
            s = struct.unpack("!H", p[2:4])[0] + (rng.choice([3000, 32768, 65000]) if what == "seq jump" else -40)
            p[2:4] = struct.pack("!H", s & 0xFFFF)
        elif what in ("ts jump", "ts back"):
            t = struct.unpack("!I", p[4:8])[0] + (rng.choice([1 << 31, 1 << 30, 900000]) if what == "ts jump"
                                                  else -rng.choice([1, 90000, 1 << 31]))
            p[4:8] = struct.pack("!I", t & 0xFFFFFFFF)
        elif what == "truncate":
            del p[rng.randrange(0, 13):]
        elif what == "empty payload":
            del p[12:]
        elif what == "huge":
            p += bytes(rng.randrange(256) for _ in range(8)) * (rng.choice([1000, 7000]))
        elif what == "duplicate":
            return [pkt] * rng.choice([2, 10])
        else:
            p[1] ^= 0x80
        return [bytes(p)]
    case.rtp_hook = fn
    return "RTP %s, track %d packets %d..%d" % (what, track, at, at + count - 1)


def m_rtp_payload(case, rng):
    track, at = pick_packet(case, rng)
    codec = case.tracks[track].codec
    count = rng.choice([1, 1, 4, 40])
    if codec == "h264":
        what = rng.choice(["nal 0", "nal 30", "nal 31", "fu-a no start", "fu-a start only", "fu-a short",
                           "stap-a long", "stap-a zero", "stap-a odd", "random", "single byte", "sps garbage",
                           "stap-b", "mtap", "fu-b"])
    elif codec == "aac":
        what = rng.choice(["au-headers-length 0", "au-headers-length huge", "au-headers-length odd", "au size huge",
                           "au size 0", "many aus", "random", "single byte", "two bytes"])
    elif codec == "amr":
        what = rng.choice(["toc chain", "ft 15", "ft 9..14", "cmr", "short", "random", "single byte", "many frames"])
    else:
        what = rng.choice(["random", "single byte", "odd size", "long"])
    def fn(k, idx, pkt):
        if k != track or not at <= idx < at + count:
            return [pkt]
        h, pl = pkt[:12], bytearray(pkt[12:])
        rb = noise(case, k, idx)
        if what == "random":
            pl = bytearray(rb(rng.choice([len(pl), 3, 40, 1400])))
        elif what == "single byte":
            pl = pl[:1]
        elif what == "two bytes":
            pl = pl[:2]
        elif what == "odd size":
            pl = pl[:rng.randrange(1, 160)]
        elif what == "long":
            pl = pl * 50
        elif what.startswith("nal "):
            pl[0] = (pl[0] & 0xE0) | int(what[4:])
        elif what == "fu-a no start":
            pl = bytearray([0x7C, 0x05]) + rb(100)
        elif what == "fu-a start only":
            pl = bytearray([0x7C, 0x85]) + rb(100)
        elif what == "fu-a short":
            pl = bytearray([0x7C])
        elif what == "stap-a long":
            pl = bytearray([0x18, 0xFF, 0xFF]) + rb(20)
        elif what == "stap-a zero":
            pl = bytearray([0x18, 0, 0, 0, 0, 0, 1, 0x65])
        elif what == "stap-a odd":
            pl = bytearray([0x18, 0, 5, 0x67]) + rb(1)
        elif what == "sps garbage":
            pl = bytearray([0x67]) + rb(rng.choice([1, 5, 30]))
        elif what == "stap-b":
            pl = bytearray([0x19]) + rb(20)
        elif what == "mtap":
            pl = bytearray([0x1A]) + rb(20)
        elif what == "fu-b":
            pl = bytearray([0x1D, 0x85]) + rb(20)
        elif what == "au-headers-length 0":
            pl[0:2] = b"\x00\x00"
        elif what == "au-headers-length huge":
            pl[0:2] = b"\xff\xff"
        elif what == "au-headers-length odd":
            pl[0:2] = struct.pack("!H", rng.choice([1, 7, 15, 17]))
        elif what == "au size huge":
            pl[2:4] = b"\xff\xf8"
        elif what == "au size 0":
            pl[2:4] = b"\x00\x00"
        elif what == "many aus":
            pl = bytearray(struct.pack("!H", 16 * 200) + b"\x00\x08" * 200) + rb(200)
        elif what == "toc chain":
            pl = bytearray([0xF0] + [0xBC] * rng.choice([5, 40, 300]))
        elif what == "ft 15":
            pl[1] = 0x7C
        elif what == "ft 9..14":
            pl[1] = (rng.randrange(9, 15) << 3) | 4
        elif what == "cmr":
            pl[0] = rng.randrange(256)
        elif what == "short":
            pl = pl[:rng.randrange(1, 10)]
        elif what == "many frames":
            pl = bytearray([0xF0] + [0xBC] * 20 + [0x3C]) + rb(31 * 21)
        return [h + bytes(pl)]
    case.rtp_hook = fn
    return "%s payload %s, packets %d..%d" % (codec, what, at, at + count - 1)


def m_rtcp(case, rng):
    track, at = rng.randrange(len(case.tracks)), rng.choice([0, 1, 2])
    what = rng.choice(["truncate", "length beyond", "length 0", "version 0", "unknown type", "bye", "bye reason long",
                       "sdes item long", "sdes many chunks", "trailing garbage", "rr count 31", "tiny", "app",
                       "random", "huge"])
    cut = rng.randrange(1, 1000)
    def fn(k, idx, pkt):
        if k != track or idx != at:
            return [pkt]
        p = bytearray(pkt)
        rb = noise(case, k, idx)
        if what == "truncate":
            return [bytes(p[:cut % len(p) or 1])]
        if what == "length beyond":
            p[2:4] = struct.pack("!H", rng.choice([7, 100, 0xFFFF]))
        elif what == "length 0":
            p[2:4] = b"\x00\x00"
        elif what == "version 0":
            p[0] &= 0x3F
        elif what == "unknown type":
            p[1] = rng.choice([0, 199, 206, 210, 255])
        elif what == "bye":
            return [struct.pack("!BBHI", 0x81, 203, 1, case.tracks[track].ssrc)]
        elif what == "bye reason long":
            return [struct.pack("!BBHIB", 0x81, 203, 2, case.tracks[track].ssrc, 200) + b"xyz"]
        elif what == "sdes item long":
            return [struct.pack("!BBHIBB", 0x81, 202, 2, case.tracks[track].ssrc, 1, 250) + b"ab"]
        elif what == "sdes many chunks":
            return [struct.pack("!BBH", 0x9F, 202, 1) + struct.pack("!I", 1)]
        elif what == "trailing garbage":
            p += rb(rng.choice([1, 3, 7, 100]))
        elif what == "rr count 31":
            p[0] = (p[0] & 0xE0) | 31
        elif what == "tiny":
            return [bytes(p[:rng.randrange(0, 4)])]
        elif what == "app":
            return [struct.pack("!BBHI", 0x80, 204, 2, 1) + b"NAME"]
        elif what == "random":
            return [rb(rng.choice([4, 8, 28, 200]))]
        else:
            p += rb(60000)
        return [bytes(p)]
    case.rtcp_hook = fn
    return "RTCP %s, track %d report %d" % (what, track, at)


def m_frame(case, rng):
    at = rng.choice([0, 1, 3, 8])
    what = rng.choice(["unknown channel", "length 0", "length short", "length long", "split reply", "huge",
                       "not a dollar", "reply inside", "channel 255"])
    def fn(ch, idx, p):
        frame = b"$" + struct.pack("!BH", ch, len(p)) + p
        if idx != at:
            return frame
        if what == "unknown channel":
            return b"$" + struct.pack("!BH", rng.choice([7, 9, 100]), len(p)) + p
        if what == "channel 255":
            return b"$" + struct.pack("!BH", 255, len(p)) + p
        if what == "length 0":
            return b"$" + struct.pack("!BH", ch, 0) + p
        if what == "length short":
            return b"$" + struct.pack("!BH", ch, max(0, len(p) - 5)) + p
        if what == "length long":
            return b"$" + struct.pack("!BH", ch, len(p) + 50) + p
        if what == "huge":
            return b"$" + struct.pack("!BH", ch, 0xFFFF) + p + bytes(0xFFFF - len(p))
        if what == "not a dollar":
            return b"#" + frame[1:]
        if what == "reply inside":
            return frame[:6] + b"RTSP/1.0 200 OK\r\nCSeq: 99\r\n\r\n" + frame[6:]
        return frame[:5]                 # the rest never comes
    case.frame_hook = fn
    return "interleaved frame %s at packet %d" % (what, at)


def m_drip(case, rng):
    method = rng.choice(["DESCRIBE", "SETUP", "PLAY", "TEARDOWN", "SET_PARAMETER"] +
                        (["GET"] if case.transport == "http" else []))
    gap = rng.choice([0.005, 0.02, 0.2])
    case.deliver_hook[method] = lambda data: [(gap * i, data[i:i + 1]) for i in range(len(data))]
    return "%s reply one byte every %d ms" % (method, gap * 1000)


def m_split(case, rng):
    method = rng.choice(["DESCRIBE", "SETUP", "PLAY"] + (["GET"] if case.transport == "http" else []))
    pause = rng.choice([0.05, 0.3, 1.0])
    at = rng.random()
    def fn(data):
        cut = max(1, int(at * len(data)))
        return [(0, data[:cut]), (pause, data[cut:])]
    case.deliver_hook[method] = fn
    return "%s reply in two pieces %d ms apart" % (method, pause * 1000)


def m_close(case, rng):
    method = rng.choice(METHODS + (["GET"] if case.transport == "http" else []))
    where = rng.choice(["before", "status", "headers", "body"])
    at = rng.random()
    def fn(data):
        i = data.find(b"\r\n\r\n")
        cut = {"before": 0, "status": 1 + int(at * 11), "headers": 12 + int(at * max(1, i - 12)),
               "body": i + 4 + int(at * max(1, len(data) - i - 4))}[where]
        return [(0, data[:cut]), (0.01, None)]
    case.deliver_hook[method] = fn
    return "%s reply cut %s and the connection closed" % (method, where)


def m_silence(case, rng):
    method = rng.choice(["DESCRIBE", "SETUP", "PLAY", "TEARDOWN", "SET_PARAMETER"])
    case.silent.add(method)
    return "%s never answered" % method


def m_close_media(case, rng):
    case.close_after_media = rng.choice([0, 1, 5, 12])
    return "connection closed after %d media packets" % case.close_after_media


def m_tunnel(case, rng):
    what = rng.choice(["status", "no reply headers", "server ip", "content length", "close post", "http/1.1",
                       "rtsp status", "long reply"])
    if what == "close post":
        case.close_post = True
        return "tunnel: the POST connection closed after its head"
    def fn(rep):
        if what == "status":
            rep.status = rng.choice(["HTTP/1.0 500 Internal", "HTTP/1.0 302 Found", "HTTP/1.0 401 Unauthorized",
                                     "HTTP/1.0 abc", "HTTP/1.0", "garbage"])
        elif what == "no reply headers":
            rep.headers = []
        elif what == "server ip":
            rep.headers.append(("x-server-ip-address", rng.choice(["10.11.12.13", "", "::1", "x" * 300,
                                                                   "127.0.0.1%lo"])))
        elif what == "content length":
            rep.headers.append(("Content-Length", rng.choice(["0", "32767", "-1", "abc"])))
        elif what == "http/1.1":
            rep.status = "HTTP/1.1 200 OK"
        elif what == "rtsp status":
            rep.status = "RTSP/1.0 200 OK"
        else:
            rep.headers.append(("X-Pad", "p" * rng.choice([5000, 70000])))
    case.get_hook = fn
    return "tunnel GET reply: %s" % what


def m_none(case, rng):
    case.must_play = True
    return "the valid exchange, unchanged (it must play)"


MUTATIONS = [
    ("none", lambda t: True, m_none),
    ("status line", lambda t: True, m_status_line),
    ("status code", lambda t: True, m_status_code),
    ("cseq", lambda t: True, m_cseq),
    ("session", lambda t: True, m_session),
    ("headers", lambda t: True, m_header_garbage),
    ("content type", lambda t: True, m_content_type),
    ("content length", lambda t: True, m_content_length),
    ("body", lambda t: True, m_body),
    ("transport", lambda t: True, m_transport),
    ("www-authenticate", lambda t: True, m_auth),
    ("sdp", lambda t: True, m_sdp),
    ("sdp", lambda t: True, m_sdp),
    ("rtp header", lambda t: True, m_rtp_header),
    ("rtp payload", lambda t: True, m_rtp_payload),
    ("rtp payload", lambda t: True, m_rtp_payload),
    ("rtcp", lambda t: True, m_rtcp),
    ("interleaved frame", lambda t: t != "udp", m_frame),
    ("drip", lambda t: True, m_drip),
    ("split", lambda t: True, m_split),
    ("close mid-reply", lambda t: True, m_close),
    ("silence", lambda t: True, m_silence),
    ("close mid-media", lambda t: t != "udp", m_close_media),
    ("tunnel", lambda t: t == "http", m_tunnel),
]

# --- running -------------------------------------------------------------------------------


class Ports:
    """RTP port pairs handed to the client's configuration, never two alike at once."""

    def __init__(self):
        self.lock = threading.Lock()
        self.used = set()
        self.rng = random.Random(os.getpid())

    def take(self):
        with self.lock:
            for _ in range(200):
                p = 24000 + 2 * self.rng.randrange(3000)
                if p in self.used:
                    continue
                ok = True
                for q in (p, p + 1):
                    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    try:
                        s.bind(("0.0.0.0", q))
                    except OSError:
                        ok = False
                    s.close()
                if ok:
                    self.used.add(p)
                    return p
            return 0

    def give(self, p):
        with self.lock:
            self.used.discard(p)


PORTS = Ports()


def command(case, server, opts, root):
    tport = {"udp": 1, "tcp": 2, "http": 3}[case.transport]
    if case.program == "client":
        codec = {"pcmu": "ulawd.par", "aac": "aacd.par", "amr": "amrd.par"}[case.codecs[0]]
        os.makedirs(os.path.join(root, "app", "bin"))
        os.makedirs(os.path.join(root, "conf", "codec"))
        src = os.path.join(opts.source_dir, "conf", "codec")
        for f in os.listdir(src):
            if f.endswith("d.par"):
                shutil.copy(os.path.join(src, f), os.path.join(root, "conf", "codec", f))
        conf = os.path.join(root, "conf", "client.conf")
        case.rtp_port = PORTS.take()
        with open(conf, "w") as f:
            f.write("RTP_PORT=%d\nRTSP_AUTH_ID=viewer\nRTSP_AUTH_PW=Sec4et\n" % case.rtp_port)
        os.chmod(conf, 0o600)
        env = {"TQ7_BACKEND": "real", "TQ7_PCM_FILE": os.path.join(root, "talk.wav")}
        # The program finds its decoder files beside its own folder, so it runs from the tree.
        exe = os.path.join(root, "app", "bin", "client")
        try:
            os.link(opts.bin, exe)
        except OSError:
            shutil.copy(opts.bin, exe)
        return [exe, "-f", "../../conf/client.conf", "-df", codec, "-ip", "127.0.0.1", "-url", server.url(),
                "-sp", str(tport)], os.path.join(root, "app", "bin"), env
    conf = os.path.join(root, "auth.conf")
    with open(conf, "w") as f:
        f.write("RTSP_AUTH_ID=viewer\nRTSP_AUTH_PW=Sec4et\n")
    os.chmod(conf, 0o600)
    return [opts.bin, "caSourceAddress=127.0.0.1", "caUrl=" + server.url(), "iProtocol=%d" % tport,
            "caConfFile=" + conf, "picture=" + os.path.join(root, "last.ppm")], root, {}


def plays(case, output, root):
    """Whether the program played the media: sound written by the client, frames and sound
    counted by zuview."""
    if case.program == "client":
        wav = os.path.join(root, "talk.wav")
        return b"|   Audio play" in output and os.path.exists(wav) and os.path.getsize(wav) > 44
    m = re.search(rb"zuview: total video (\d+) frames, audio (\d+) bytes", output)
    return m is not None and (int(m.group(1)) > 0 or "h264" not in case.codecs) and \
        (int(m.group(2)) > 0 or case.codecs == ["h264"])


def run_case(number, opts):
    case = Case(opts.program, number, opts.seed, opts.source_tests)
    server = Server(case)
    root = tempfile.mkdtemp(prefix="hostile_%s_%d_" % (opts.program, number))
    case.rtp_port = 0
    result = {"number": number, "what": case.what, "transport": case.transport, "codecs": "+".join(case.codecs)}
    try:
        argv, cwd, extra = command(case, server, opts, root)
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:handle_abort=1",
                   UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1", **extra)
        out_path = os.path.join(root, "output.txt")
        stop_sig = PROGRAMS[case.program]["stop"] if number % 2 == 0 else signal.SIGTERM + signal.SIGINT - \
            PROGRAMS[case.program]["stop"]
        with open(out_path, "wb") as out:
            proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, start_new_session=True)
        start = time.monotonic()
        stopped_at = None
        hang = False
        post_closed = False
        while True:
            server.step(0.01)
            if case.close_post and not post_closed:
                for c in server.conns:
                    if c.kind == "post" and not c.closed:
                        c.sock.close()
                        c.closed = post_closed = True
            if proc.poll() is not None:
                break
            now = time.monotonic()
            # The unchanged exchange plays longer: under load the first pictures take a while.
            if stopped_at is None and now - start >= opts.run + (2.5 if case.must_play else 0):
                proc.send_signal(stop_sig)
                stopped_at = now
            if stopped_at is not None and now - stopped_at > opts.bound:
                hang = True
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
                break
        took = time.monotonic() - (stopped_at if stopped_at is not None else start)
        output = open(out_path, "rb").read()
        rc = proc.returncode
        played = plays(case, output, root)
        if SANITIZER.search(output):
            verdict = "sanitizer"
        elif hang:
            verdict = "hang"
        elif rc < 0 and -rc != stop_sig:
            verdict = "crash"
        elif case.must_play and not played:
            verdict = "did not play"
        else:
            verdict = "clean"
        result.update(verdict=verdict, rc=rc, stopped=stopped_at is not None, took=took,
                      tail=output[-3000:].decode("latin-1"), methods=dict(server.count), sig=int(stop_sig))
        if opts.keep:
            dest = os.path.join(opts.keep, "%s_%04d.txt" % (opts.program, number))
            with open(dest, "wb") as f:
                f.write(("%s\n" % case.what).encode() + output)
    finally:
        server.close()
        if case.rtp_port:
            PORTS.give(case.rtp_port)
        shutil.rmtree(root, ignore_errors=True)
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--program", choices=sorted(PROGRAMS), required=True)
    ap.add_argument("--bin", required=True, help="the program, built with the asan preset")
    ap.add_argument("--source-dir", required=True, help="the project's source tree (decoder files)")
    ap.add_argument("--cases", type=int, default=int(os.environ.get("HOSTILE_CASES", "150")))
    ap.add_argument("--seed", default=os.environ.get("HOSTILE_SEED", "1"))
    ap.add_argument("--jobs", type=int, default=int(os.environ.get("HOSTILE_JOBS", "4")))
    ap.add_argument("--case", type=int, action="append", help="run only this case (repeatable)")
    ap.add_argument("--run", type=float, default=2.5, help="seconds before the program is asked to stop")
    ap.add_argument("--bound", type=float, default=4.0, help="seconds it has to exit after that")
    ap.add_argument("--keep", help="folder for each case's output")
    ap.add_argument("--verbose", action="store_true")
    opts = ap.parse_args()
    opts.source_tests = HERE
    opts.bin = os.path.abspath(opts.bin)
    if not os.access(opts.bin, os.X_OK):
        print("hostile_rtsp: no program at %s (build it with the asan preset)" % opts.bin)
        return 2
    if opts.keep:
        os.makedirs(opts.keep, exist_ok=True)
    numbers = opts.case or list(range(opts.cases))
    began = time.monotonic()
    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, opts.jobs)) as pool:
        for r in pool.map(lambda n: run_case(n, opts), numbers):
            results.append(r)
            if opts.verbose or r["verdict"] != "clean":
                print("case %d [%s %s] %s: %s (exit %s, %.1f s%s)" % (
                    r["number"], r["transport"], r["codecs"], r["what"], r["verdict"], r["rc"], r["took"],
                    " after the stop" if r["stopped"] else ""), flush=True)
            if r["verdict"] not in ("clean", "hang"):
                print("    " + r["tail"].replace("\n", "\n    "), flush=True)
    # A hang, or an unchanged exchange not played, counts when it comes again with the case run
    # alone: on a loaded machine an exit (the sanitizer's leak check included) or the first
    # pictures can take longer than the bounds once.
    for r in results:
        if r["verdict"] in ("hang", "did not play"):
            again = run_case(r["number"], opts)
            if again["verdict"] != r["verdict"]:
                print("case %d: no %s when run again alone (%s, %.1f s)" % (r["number"], r["verdict"],
                                                                            again["verdict"], again["took"]), flush=True)
                r["verdict"] = "slow"
    counts = {v: sum(r["verdict"] == v for r in results) for v in ("clean", "crash", "hang", "sanitizer",
                                                                  "did not play", "slow")}
    exits = {}
    for r in results:
        if r["verdict"] == "clean":
            key = "signal %d" % -r["rc"] if r["rc"] < 0 else str(r["rc"])
            exits[key] = exits.get(key, 0) + 1
    stops = [r["took"] for r in results if r["stopped"] and r["verdict"] == "clean"]
    print("hostile_rtsp %s: %d cases (seed %s) in %.0f s: %d clean, %d crashes, %d hangs, %d sanitizer reports, "
          "%d unchanged exchanges not played" % (opts.program, len(results), opts.seed, time.monotonic() - began,
                                                 counts["clean"], counts["crash"], counts["hang"], counts["sanitizer"],
                                                 counts["did not play"]))
    print("  clean exits by status: %s; longest stop %.2f s; %d cases slow only under load" % (
        ", ".join("%s: %d" % kv for kv in sorted(exits.items())), max(stops) if stops else 0.0, counts["slow"]))
    bad = [r["number"] for r in results if r["verdict"] not in ("clean", "slow")]
    if bad:
        print("  again: %s --program %s --bin %s --source-dir %s --seed %s %s" % (
            sys.argv[0], opts.program, opts.bin, opts.source_dir, opts.seed, " ".join("--case %d" % n for n in bad)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
