#!/usr/bin/python3
"""tq7exec behind a real web server: lighttpd runs it as a CGI on a free loopback port and
curl is the client. Replies are checked with xml.etree, the /DUMP page with html5lib.
Usage: tq7exec_web_test.py TQ7EXEC"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import xml.etree.ElementTree as ET

import html5lib

TQ7EXEC = os.path.abspath(sys.argv[1])
MAX_REQUEST_KIB = 256
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Lighttpd:
    """One lighttpd in the foreground (-D), stopped by its pid."""

    def __init__(self, root):
        self.root = root
        self.proc = None

    def start(self):
        for _ in range(5):   # the probed port may be taken again before lighttpd binds it
            self.port = free_port()
            conf = os.path.join(self.root, "lighttpd.conf")
            with open(conf, "w") as f:
                f.write(f'''server.modules = ("mod_setenv", "mod_cgi")
server.document-root = "{self.root}/www"
server.bind = "127.0.0.1"
server.port = {self.port}
server.errorlog = "{self.root}/error.log"
server.upload-dirs = ("{self.root}/spool")
server.max-request-size = {MAX_REQUEST_KIB}
# Let encoded control characters through, so that they reach the CGI as a value would.
server.http-parseopts = ("url-ctrls-reject" => "disable")
setenv.add-environment = (
  "BSP_SETTING_DIR" => "{self.root}/set",
  "BSP_UPLOAD_DIR" => "{self.root}/up",
  "BSP_RESULT_MAX" => "4096"
)
cgi.assign = ("/tq7exec" => "")
''')
            self.proc = subprocess.Popen(["lighttpd", "-D", "-f", conf], stdin=subprocess.DEVNULL)
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and self.proc.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return
                except OSError:
                    time.sleep(0.02)   # poll interval of the readiness probe
            self.stop()
        raise RuntimeError("lighttpd did not start; see error.log")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=20)
        self.proc = None


def curl(web, path, *args):
    """(HTTP status, body bytes) of one request."""
    out = subprocess.run(["curl", "-sS", "-g", "--max-time", "30", "-o", "-", "-w", "\n%{http_code}", *args,
                          f"http://127.0.0.1:{web.port}{path}"], capture_output=True, timeout=60, check=True).stdout
    body, _, code = out.rpartition(b"\n")
    return int(code), body


def reply(body, what):
    """The reply's root element, checked for the elements every reply has."""
    try:
        root = ET.fromstring(body)
    except ET.ParseError as e:
        check(False, f"{what}: reply is not XML ({e}): {body[:300]!r}")
        return None
    check(root.tag == "process", f"{what}: root {root.tag}")
    for tag in ("command", "result", "status"):
        check(root.find(tag) is not None, f"{what}: no <{tag}>")
    return root


def error_of(body, what):
    root = reply(body, what)
    if root is None:
        return None
    check(root.findtext("status") == "1", f"{what}: status {root.findtext('status')}")
    return root.findtext("result")


def xml_text(s):
    # An XML parser reports every CR and CR LF of character data as LF.
    return s.replace("\r\n", "\n").replace("\r", "\n")


HOSTILE = [" ", "a b", "\t", "\r", ";", "|", "&", "$(touch PWN)", "`touch PWN`", "$HOME", "*", "?", "~", "~root",
           "#", "!", "'", '"', "\\", "{", "}", "{a,b}", "[", "]", "<", ">", ">PWN", "x;touch PWN", "x|touch PWN",
           "x&&touch PWN", "a'b\"c", "]]>", "é ü", "=", "%", "^", ",", "x\\", "$(", ")"]


def test_hostile_values(web, root, method):
    names = [f"v{i}" for i in range(len(HOSTILE))]
    with open(f"{root}/set/printf.set", "w") as f:
        f.write("# each value arrives as one argument\n,,,printf '[%s]\\n'\n")
        for n in names:
            f.write(f"{n},,STRING, %s\n")
    pwn = f"{root}/up/PWN"
    values = [v.replace("PWN", pwn) for v in HOSTILE]
    query = "&".join(f"{n}={urllib.parse.quote(v, safe='')}" for n, v in zip(names, values))
    query += "&nl=" + urllib.parse.quote("a\nb")
    with open(f"{root}/set/printf.set", "a") as f:
        f.write("nl,,STRING, %s\n")
    if method == "GET":
        code, body = curl(web, "/cgi-bin/tq7exec/printf.set?" + query)
    elif method == "POST":
        code, body = curl(web, "/cgi-bin/tq7exec/printf.set", "--data-binary", query)
    else:
        args = []
        for n, v in zip(names + ["nl"], values + ["a\r\nb"]):
            # -F reads a value from a file when it starts with @ or <; --form-string never does.
            args += ["--form-string", f"{n}={v}"]
        code, body = curl(web, "/cgi-bin/tq7exec/printf.set", *args)
    check(code == 200, f"{method} hostile: HTTP {code}")
    r = reply(body, f"{method} hostile")
    if r is None:
        return
    check(r.findtext("status") == "0", f"{method} hostile: status {r.findtext('status')} {r.findtext('result')!r}")
    # The newline escaped by a backslash is a line continuation: it vanishes, the word stays one.
    expected = "".join(f"[{v}]\n" for v in values) + "[ab]\n"
    check(r.findtext("result") == xml_text(expected), f"{method} hostile: result {r.findtext('result')!r}")
    check(not os.path.exists(pwn), f"{method} hostile: side-effect file created")


def test_refusals_and_markup(web, root):
    with open(f"{root}/set/ls.set", "w") as f:
        f.write("v,,STRING,ls %s\n")
    for value in ["-la", "--help", "%00", "a%00b"]:
        code, body = curl(web, "/cgi-bin/tq7exec/ls.set?v=" + value)
        check(error_of(body, f"refuse {value}") == "BSP Parameter value error", f"refuse {value}: {body!r}")
    with open(f"{root}/set/markup.set", "w") as f:
        f.write(",,,printf '%s]]>%s\\001<x/>' \nv,,STRING,%s\n")
    code, body = curl(web, "/cgi-bin/tq7exec/markup.set?v=" + urllib.parse.quote("a]]><b>&"))
    r = reply(body, "markup")
    if r is not None:
        check(r.findtext("result") == "a]]><b>&]]>?<x/>", f"markup result {r.findtext('result')!r}")
        check("a\\]\\]\\>\\<b\\>\\&" in r.findtext("command"), f"markup command {r.findtext('command')!r}")


def test_paths(web, root):
    marker = f"{root}/escaped"
    with open(f"{root}/evil.set", "w") as f:
        f.write(f",,,touch {marker}\n")
    with open(f"{root}/set_sib.set", "w") as f:
        f.write(f",,,touch {marker}\n")
    for path in ["/cgi-bin/tq7exec/../evil.set", "/cgi-bin/tq7exec/%2e%2e/evil.set", "/cgi-bin/tq7exec/.%2e/evil.set",
                 "/cgi-bin/tq7exec/sub/../../evil.set"]:
        code, body = curl(web, path, "--path-as-is")
        if code == 200:
            check(error_of(body, path) == "Setting file not open error", f"{path}: {body!r}")
        else:
            check(code in (400, 403, 404), f"{path}: HTTP {code}")
    check(not os.path.exists(marker), "a setting file outside the directory ran")
    # The same PATH_INFO values given straight in the CGI environment.
    for path_info in ["/../evil.set", "/./../evil.set", "_sib.set", "../evil.set"]:
        env = {"PATH_INFO": path_info, "BSP_SETTING_DIR": f"{root}/set", "BSP_UPLOAD_DIR": f"{root}/up",
               "BSP_RESULT_MAX": "100", "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        out = subprocess.run([TQ7EXEC], env=env, capture_output=True, timeout=30, stdin=subprocess.DEVNULL).stdout
        head, _, body = out.partition(b"\n\n")
        check(head == b"Content-type: text/xml", f"PATH_INFO {path_info}: header {head!r}")
        check(error_of(body, path_info) == "Setting file not open error", f"PATH_INFO {path_info}: {body!r}")
    check(not os.path.exists(marker), "a sibling setting file ran")
    code, body = curl(web, "/cgi-bin/tq7exec")
    check(code == 200 and error_of(body, "no PATH_INFO") == "SETTING NOT FOUND", f"no PATH_INFO: {code} {body!r}")


def test_uploads(web, root):
    with open(f"{root}/set/cat.set", "w") as f:
        f.write(",,,cat\nf,,STRING, %s\nt,,STRING, %s\n")
    data = bytes(range(256)) * 3 + b"\r\n" + b"-" * 40 + b"\r\n" + b"y" * 700 + b"\r\n"
    src = f"{root}/payload.bin"
    with open(src, "wb") as f:
        f.write(data)
    outside = f"{root}/x"
    for name, stored in [("../../x", "x"), ("..\\x", "x"), ("/etc/tq7exec_probe_x", "tq7exec_probe_x"), ("plain.bin", "plain.bin")]:
        for leftover in (f"{root}/up/{stored}",):
            if os.path.exists(leftover):
                os.unlink(leftover)
        code, body = curl(web, "/cgi-bin/tq7exec/cat.set", "-F", f"f=@{src};filename={name}")
        r = reply(body, f"upload {name}")
        check(code == 200 and r is not None and r.findtext("status") == "0", f"upload {name}: {code} {body[:200]!r}")
        with open(f"{root}/up/{stored}", "rb") as f:
            check(f.read() == data, f"upload {name}: stored bytes differ")
        check(r is not None and r.findtext("command") == f"cat {root}/up/{stored}", f"upload {name}: command")
    check(not os.path.exists(outside) and not os.path.exists("/etc/tq7exec_probe_x"), "upload left the directory")
    code, body = curl(web, "/cgi-bin/tq7exec/cat.set", "-F", f"f=@{src};filename=..")
    check(error_of(body, "upload ..") == "CGI File Upload Error", f"upload ..: {body!r}")
    target = f"{root}/target"
    with open(target, "w") as f:
        f.write("keep")
    os.symlink(target, f"{root}/up/planted")
    code, body = curl(web, "/cgi-bin/tq7exec/cat.set", "-F", f"f=@{src};filename=planted")
    check(error_of(body, "upload planted") == "CGI File Upload Error", f"upload planted: {body!r}")
    with open(target) as f:
        check(f.read() == "keep", "the planted link was followed")
    # Text parts with several lines are joined without line breaks.
    code, body = curl(web, "/cgi-bin/tq7exec/cat.set", "-F", f"f=@{src};filename=two.bin", "--form-string", "t=/dev/null")
    r = reply(body, "text part")
    check(r is not None and r.findtext("command").endswith(" /dev/null"), "text part value")


def test_too_large(web, root):
    marker = f"{root}/ran"
    with open(f"{root}/set/mark.set", "w") as f:
        f.write(f",,,touch {marker}\n")
    big = f"{root}/big.bin"
    with open(big, "wb") as f:
        f.write(b"a=" + b"x" * (MAX_REQUEST_KIB * 1024 + 4096))
    code, _ = curl(web, "/cgi-bin/tq7exec/mark.set", "--data-binary", f"@{big}")
    check(code == 413, f"too large: HTTP {code}")
    check(not os.path.exists(marker), "too large: the command ran")


def test_dumps(web, root):
    values = {"a": "<b>x</b>", "q": "x\"y'z&amp;", "e": "é", "z": ""}
    query = "&".join(f"{k}={urllib.parse.quote(v, safe='')}" for k, v in values.items())
    code, body = curl(web, "/cgi-bin/tq7exec/DUMP?" + query)
    check(code == 200, f"DUMP: HTTP {code}")
    doc = html5lib.parse(body, namespaceHTMLElements=False, transport_encoding="utf-8")
    check(doc.findtext(".//title") == "Result", "DUMP title")
    table = doc.find(".//table")
    rows = [[(td.text or "") for td in tr] for tr in table.iter("tr")] if table is not None else []
    check(table is not None and table.get("border") == "1", "DUMP table border")
    expected = [["Name", "Value", "TYPE", "METHOD"]] + [[k, v, "TEXT", "GET"] for k, v in values.items()]
    check(rows == expected, f"DUMP rows {rows}")
    code, body = curl(web, "/cgi-bin/tq7exec/DEBUG?k=v", "--data-binary", "raw body\x01")
    check(body.startswith(b"PATH_INFO='/DEBUG'\nQUERY_STRING='k=v'\n") and body.endswith(b"raw body\x01"), f"DEBUG {body!r}")
    code, body = curl(web, "/cgi-bin/tq7exec/DUMP-TEXT?a=1")
    check(b"Contetns-Type" in body and b"TEXT" in body, f"DUMP-TEXT {body!r}")


def test_save_post_request(root):
    """In a mount namespace with its own /tmp: the body lands in /tmp/post_request.txt (0600),
    and a link planted under that name is not followed."""
    unshare = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-rm"]
    # The program is copied out of the way first: the build tree may itself lie under /tmp.
    script = f'''set -e
b=$(mktemp -d /dev/shm/qcexec.XXXXXX)
trap 'rm -rf "$b"' EXIT
cp "{TQ7EXEC}" "$b/tq7exec"
mount -t tmpfs tmpfs /tmp
mkdir /tmp/s /tmp/u
export PATH_INFO=/SAVE_POST_REQUEST REQUEST_METHOD=POST CONTENT_LENGTH=9 BSP_SETTING_DIR=/tmp/s BSP_UPLOAD_DIR=/tmp/u BSP_RESULT_MAX=10
printf 'body\\0data' | "$b/tq7exec"
echo "mode=$(stat -c %a /tmp/post_request.txt)"
od -An -c /tmp/post_request.txt | tr -s ' '
rm /tmp/post_request.txt
echo keep > /tmp/target
ln -s /tmp/target /tmp/post_request.txt
printf 'evil' | "$b/tq7exec" >/dev/null
echo "target=$(cat /tmp/target)"
'''
    out = subprocess.run(unshare + ["sh", "-c", script], capture_output=True, timeout=60, text=True)
    check(out.returncode == 0, f"SAVE_POST_REQUEST namespace: {out.stderr}")
    check(out.stdout.startswith("Content-type: text/plain\n\n"), f"SAVE_POST_REQUEST header {out.stdout!r}")
    check("mode=600" in out.stdout, f"SAVE_POST_REQUEST mode {out.stdout!r}")
    check(" b o d y \\0 d a t a" in out.stdout, f"SAVE_POST_REQUEST bytes {out.stdout!r}")
    check("target=keep" in out.stdout, f"SAVE_POST_REQUEST followed a link {out.stdout!r}")


def main():
    root = tempfile.mkdtemp(prefix="tq7exec_web_")
    web = Lighttpd(root)
    try:
        for d in ("www/cgi-bin", "set", "up", "spool"):
            os.makedirs(f"{root}/{d}")
        shutil.copy(TQ7EXEC, f"{root}/www/cgi-bin/tq7exec")
        web.start()
        for method in ("GET", "POST", "multipart"):
            test_hostile_values(web, root, method)
        test_refusals_and_markup(web, root)
        test_paths(web, root)
        test_uploads(web, root)
        test_too_large(web, root)
        test_dumps(web, root)
        web.stop()
        test_save_post_request(root)
    finally:
        web.stop()
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        print(f"{len(failures)} failure(s)")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
