#!/usr/bin/python3
"""A small stand-in for the cloud service, for tests only.

Serves HTTPS on 127.0.0.1 with a certificate made by `openssl` at start-up
(a test CA and a server certificate it signs), and answers the requests the
cloud client sends: the xAuth access-token endpoint, evaluations, deployed
APIs with the sign-in redirect, and file downloads. Every OAuth 1.0
signature it receives is checked with oauthlib's own signing functions:
the base string is rebuilt from the request as the client is meant to build
it (the realm instead of the request address, only the oauth_* and x_auth_*
parameters, the method of the request), the HMAC-SHA1 is oauthlib's.

With --fault it misbehaves on purpose (a malformed or truncated answer, an
error status, a redirect loop, a stall, a redirect of every request to
--redirect-to, an answer that never ends or announces a terabyte, an
evaluation that fails); with
--plain it serves plain http, as a recorder of what would leak over it.

It serves at most --max-requests requests and lives at most --lifetime
seconds, then stops by itself. Each request is logged as one JSON line in
DIR/requests.jsonl once it is answered, and the moment it was read (the
system's monotonic clock, in seconds) as one line in DIR/arrivals at once;
the chosen port is written to DIR/port once listening.
"""
import argparse
import base64
import email.parser
import email.policy
import hmac
import http.server
import json
import os
import re
import secrets
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

from oauthlib.oauth1.rfc5849 import signature as oauth_signature
from oauthlib.oauth1.rfc5849 import utils as oauth_utils

DEFAULT_CONSUMER_KEY = "8eff07a165774624ef916ac1bac58c108d4446025"
DEFAULT_CONSUMER_SECRET = "9d1522b7f98edc4133d39ba0b21a1301"
ALNUM = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
MAX_BODY = 64 * 1024 * 1024


def make_certificates(folder):
    """A test CA and a server certificate for 127.0.0.1 signed by it."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
    ca_key, ca_pem = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, pem = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "server.ext")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_pem,
            "-days", "2", "-subj", "/CN=Cloud stand-in test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
            "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
            "-out", pem, "-days", "2", "-extfile", ext)
    return key, pem


def random_text(n):
    return "".join(secrets.choice(ALNUM) for _ in range(n))


class Service:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.count = 0
        self.tokens = {}            # access token -> token secret
        self.nonces = set()
        self.port = 0
        self.log_path = os.path.join(args.dir, "requests.jsonl")
        self.server = None
        self.active = 0
        self.deadline = time.monotonic() + args.lifetime

    def log(self, record):
        with self.lock:
            with open(self.log_path, "a") as f:
                f.write(json.dumps(record) + "\n")

    def note_arrival(self):
        # Written before any delay or stall, so that a test can time a
        # client from the moment its request was in.
        with self.lock:
            with open(os.path.join(self.args.dir, "arrivals"), "a") as f:
                f.write("%.6f\n" % time.monotonic())

    def take_request(self):
        with self.lock:
            self.count += 1
            last = self.count >= self.args.max_requests
        if last:
            threading.Thread(target=self.server.shutdown, daemon=True).start()

    # -- OAuth -----------------------------------------------------------
    def check_signature(self, method, auth, realm_expected, extra_params, token_required):
        """Returns (ok, reason, fields). Rebuilds the base string the way
        the client signs and compares oauthlib's HMAC-SHA1 with the header's."""
        if not auth.startswith("OAuth "):
            return False, "no OAuth header", {}
        try:
            fields = dict(oauth_utils.parse_authorization_header(auth))
        except Exception as e:  # malformed header
            return False, f"unparsable header: {e}", {}
        if fields.get("realm") != realm_expected:
            return False, f"realm {fields.get('realm')!r} != {realm_expected!r}", fields
        if fields.get("oauth_consumer_key") != self.args.consumer_key:
            return False, "unknown consumer", fields
        nonce = fields.get("oauth_nonce", "")
        if len(nonce) != 20 or any(c not in ALNUM for c in nonce):
            return False, "bad nonce", fields
        try:
            stamp = int(fields.get("oauth_timestamp", ""))
        except ValueError:
            return False, "bad timestamp", fields
        if abs(stamp - time.time()) > 300:
            return False, "stale timestamp", fields
        with self.lock:
            if nonce in self.nonces:
                return False, "nonce used twice", fields
            self.nonces.add(nonce)
        token_secret = ""
        if token_required:
            token = fields.get("oauth_token")
            with self.lock:
                token_secret = self.tokens.get(token)
            if token_secret is None:
                return False, "unknown token", fields
        elif "oauth_token" in fields:
            return False, "token in a login", fields
        params = [(k, v) for k, v in fields.items() if k not in ("realm", "oauth_signature")]
        params += extra_params
        base = oauth_signature.signature_base_string(
            method, realm_expected, oauth_signature.normalize_parameters(params))
        expected = oauth_signature.sign_hmac_sha1(base, self.args.consumer_secret, token_secret)
        # Token requests carry the signature percent-encoded, the login bare.
        given = fields.get("oauth_signature", "")
        if token_required:
            given = oauth_utils.unescape(given)
        if not hmac.compare_digest(expected, given):
            return False, "signature mismatch", fields
        return True, "", fields

    # -- evaluation --------------------------------------------------------
    def evaluate(self, program):
        """Returns (result text, exit code, messages, success)."""
        if self.args.minikernel:
            return self.evaluate_with_minikernel(program)
        return fixed_evaluator(program)

    def evaluate_with_minikernel(self, program):
        """The minikernel's batch mode evaluates the program and answers with
        one JSON line; the printed output comes first in the result, as it
        would on a terminal."""
        try:
            r = subprocess.run([self.args.minikernel, "-batch"], input=program.encode(),
                               capture_output=True, timeout=60)
            answer = json.loads(r.stdout.decode("utf-8", "replace"))
            value = base64.b64decode(answer.get("ResultBase64", "")).decode("utf-8", "replace")
            if value and not value.endswith("\n"):
                value += "\n"
            return (answer.get("OutputLog", "") + value, int(answer.get("ExitCode", 0)),
                    answer.get("MessagesText", ""), bool(answer.get("Success")))
        except (OSError, ValueError, subprocess.TimeoutExpired) as e:
            return "", 1, f"minikernel failed: {e}", False


def decode_packed(text):
    """The bytes a packed value rebuilds ("" or Developer`DecodeBase64["..."] or
    StringJoin[Map[Developer`DecodeBase64,{...}]])."""
    pieces = re.findall(r'"([A-Za-z0-9+/=]*)"', text)
    return b"".join(base64.b64decode(p) for p in pieces).decode("utf-8", "replace")


def fixed_evaluator(program):
    """Enough of the kernel language for the client's tests: statements
    separated by ";", each an integer sum, Print[...], Pause[n] or Exit[n]."""
    m = re.search(r"KorvaneScript`Private`code=(\"\"|Developer`DecodeBase64\[\"[^\"]*\"\]|"
                  r"StringJoin\[Map\[Developer`DecodeBase64,\{[^}]*\}\]\])", program)
    if not m or "KorvaneScript`Private`KorvaneScriptExecute[" not in program:
        return "", 0, "Not an evaluation program.", False
    code = decode_packed(m.group(1))
    out, last = [], "Null"

    def value(expr):
        expr = expr.strip()
        if re.fullmatch(r"-?\d+(\s*[+-]\s*\d+)*", expr):
            return str(eval(expr, {"__builtins__": {}}))  # digits and +/- only
        if re.fullmatch(r'"[^"]*"', expr):
            return expr[1:-1]
        return expr
    for stmt in code.split(";"):
        stmt = stmt.strip()
        if not stmt:
            last = "Null"
            continue
        call = re.fullmatch(r"(\w+)\[(.*)\]", stmt, re.S)
        if call and call.group(1) == "Print":
            out.append(value(call.group(2)) + "\n")
            last = "Null"
        elif call and call.group(1) == "Pause":
            time.sleep(float(call.group(2)))
            last = "Null"
        elif call and call.group(1) in ("Exit", "Quit"):
            arg = call.group(2).strip() or "0"
            return "".join(out), int(arg), "", True
        else:
            last = value(stmt)
    if last != "Null":
        out.append(last + "\n")
    return "".join(out), 0, "", True


def association(entries):
    return "<|" + ", ".join(f'"{k}" -> {v}' for k, v in entries) + "|>"


def kernel_string(text):
    """A string literal of the kernel's input notation."""
    escaped = text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
    return '"' + escaped + '"'


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    service = None

    def log_message(self, *a):
        pass

    def send(self, status, body, content_type="text/plain", headers=()):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def send_endless(self, announced):
        """An answer that never ends (no length, so it runs until the
        connection closes), or one that announces a terabyte; the bytes sent
        before the client gave up are logged."""
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        if announced:
            self.send_header("Content-Length", str(1 << 40))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        chunk = b"<|" + b"x" * (1 << 20)
        sent = 0
        try:
            while time.monotonic() < self.service.deadline:
                self.wfile.write(chunk)
                sent += len(chunk)
        except OSError:
            pass
        self.service.log({"endless_sent": sent})

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_BODY:
            raise ValueError("body too long")
        return self.rfile.read(length) if length else b""

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def handle_any(self, method):
        svc = self.service
        with svc.lock:
            svc.active += 1
        try:
            self.handle_counted(method)
        finally:
            with svc.lock:
                svc.active -= 1

    def handle_counted(self, method):
        svc = self.service
        svc.take_request()
        body = self.read_body()
        svc.note_arrival()
        url = urllib.parse.urlsplit(self.path)
        record = {"method": method, "path": self.path, "auth": self.headers.get("Authorization", ""),
                  "content_type": self.headers.get("Content-Type", ""),
                  "accept": self.headers.get("Accept", ""), "body": body.decode("utf-8", "replace")[:4096]}
        fault = svc.args.fault
        if fault == "stall":
            svc.log(record)
            time.sleep(max(0, svc.deadline - time.monotonic()))
            return
        if fault == "redirectloop":
            svc.log(record)
            return self.send(302, "", headers=[("Location", self.path)])
        if fault == "redirect":
            # Every request is sent on to the same path elsewhere; a 307
            # asks the client to repeat it with its body.
            svc.log(record)
            return self.send(307, "", headers=[("Location", svc.args.redirect_to.rstrip("/") + self.path)])
        if fault in ("endless", "huge"):
            svc.log(record)
            return self.send_endless(fault == "huge")
        if fault == "truncated":
            svc.log(record)
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b'<|"Success" -> True, "Res')
            self.wfile.flush()
            self.close_connection = True
            return
        try:
            status, text, ctype, headers = self.route(method, url, body, record)
        except Exception as e:  # a bug in the stand-in must show in the test
            record["error"] = repr(e)
            status, text, ctype, headers = 599, "stand-in error", "text/plain", []
        record["status"] = status
        svc.log(record)
        if fault == "status500":
            # An error page that would pass for a good answer if its status
            # were ignored.
            status = 500
        self.send(status, text, ctype, headers)

    def route(self, method, url, body, record):
        svc = self.service
        host = f"127.0.0.1:{svc.port}"
        auth = self.headers.get("Authorization", "")
        path = url.path
        if path == "/oauth/access_token" and method == "POST":
            form = urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True)
            xauth = [(k, v) for k, v in form if k.startswith("x_auth_")]
            ok, why, _ = svc.check_signature("POST", auth, f"https://{host}/oauth/access_token", xauth, False)
            record["signature_ok"], record["why"] = ok, why
            fields = dict(form)
            record["username"], record["password"] = fields.get("x_auth_username"), fields.get("x_auth_password")
            if not ok:
                return 401, json.dumps({"error": "Invalid signature: " + why}), "application/json", []
            if (fields.get("x_auth_username"), fields.get("x_auth_password")) != (svc.args.user, svc.args.password):
                return 401, json.dumps({"error": "Incorrect username or password"}), "application/json", []
            token, secret = random_text(svc.args.token_length), random_text(32)
            with svc.lock:
                svc.tokens[token] = secret
            record["token"], record["secret"] = token, secret
            answer = {"name": "Test User", "uuid": "4b0e9a3c-1d2e-4f50-9a6b-7c8d9e0f1a2b",
                      "primary_email": "user@example.org", "oauth_token": token, "oauth_token_secret": secret}
            if svc.args.fault == "malformed":
                return 200, json.dumps(answer, separators=(",", ":"))[:40], "application/json", []
            return 200, json.dumps(answer, separators=(",", ":")), "application/json", []
        realm = f"http://{host}"
        if path == "/oauth/authorize/cloud":
            return 200, "<html><body><form>Sign in to the cloud</form></body></html>", "text/html", []
        if path == "/evaluations" and method == "POST":
            ok, why, _ = svc.check_signature("POST", auth, realm, [], True)
            record["signature_ok"], record["why"] = ok, why
            if not ok:
                return 401, "<html><body>Unauthorized: " + why + "</body></html>", "text/html", []
            text = body.decode("utf-8", "replace")
            if not text.startswith("evaluations="):
                return 400, "<html>no evaluation</html>", "text/html", []
            if svc.args.fault == "malformed":
                return 200, '<|"Success" -> True, "Result" -> "MQo=", "OutputLog" -> {ExitCode=', "text/plain", []
            if svc.args.fault == "failed":
                # The cloud could not evaluate the program at all.
                entries = [("Success", "False"), ("Result", "$Failed"),
                           ("MessagesText", kernel_string("Syntax::sntx: the program could not be read")),
                           ("OutputLog", kernel_string(""))]
                return 200, association(entries), "text/plain", []
            if svc.args.delay:
                time.sleep(svc.args.delay)
            result, exit_code, messages, success = svc.evaluate(text[len("evaluations="):])
            packed = base64.encodebytes(result.encode()).decode()
            entries = [("Success", "True" if success else "False"), ("Result", kernel_string(packed) if success else "$Failed"),
                       ("MessagesText", kernel_string(messages)), ("OutputLog", kernel_string("{ExitCode=%d}" % exit_code))]
            return 200, association(entries), "text/plain", []
        if path.startswith("/api/"):
            if not auth:
                back = urllib.parse.quote(self.path, safe="")
                return 302, "", "text/plain", [("Location", f"/oauth/authorize/cloud?return={back}")]
            ok, why, _ = svc.check_signature(method, auth, realm, [], True)
            record["signature_ok"], record["why"] = ok, why
            if not ok:
                return 401, "<html><p class=\"mainMsg\">Unauthorized: " + why + "</p></html>", "text/html", []
            name = path[len("/api/"):]
            if name == "missing":
                return 404, '<html><body><p class="mainMsg">Not found</p></body></html>', "text/html", []
            if name == "badparam":
                return 400, "bad parameter", "text/plain", []
            parts = multipart_fields(self.headers.get("Content-Type", ""), body)
            query = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
            echo = " ".join([method] + [f"{k}={v}" for k, v in parts] + [f"query:{k}={v}" for k, v in query])
            return 200, json.dumps({"Result": echo, "Success": True}, indent=2), "application/json", []
        if path.startswith("/files/") and method == "GET":
            ok, why, _ = svc.check_signature("GET", auth, realm, [], True)
            record["signature_ok"], record["why"] = ok, why
            if not ok:
                return 401, "<html>Unauthorized: " + why + "</html>", "text/html", []
            name = path[len("/files/"):]
            file = os.path.join(svc.args.dir, "files", name)
            if "/" in name or name.startswith(".") or not os.path.isfile(file):
                return 404, "<html><body>No such object</body></html>", "text/html", []
            with open(file, "rb") as f:
                return 200, f.read(), "text/plain", []
        if path.startswith("/plain/") and method == "GET":
            file = os.path.join(svc.args.dir, "plain", path[len("/plain/"):])
            if ".." in path or not os.path.isfile(file):
                return 404, "<html>No such file</html>", "text/html", []
            with open(file, "rb") as f:
                return 200, f.read(), "text/plain", []
        return 404, "<html>Not found</html>", "text/html", []


def multipart_fields(content_type, body):
    if not content_type.startswith("multipart/form-data"):
        return []
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    out = []
    for part in msg.iter_parts():
        out.append((part.get_param("name", header="content-disposition"),
                    part.get_payload(decode=True).decode("utf-8", "replace")))
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--max-requests", type=int, default=20)
    p.add_argument("--lifetime", type=float, default=60)
    p.add_argument("--user", default="user")
    p.add_argument("--password", default="pw")
    p.add_argument("--consumer-key", default=DEFAULT_CONSUMER_KEY)
    p.add_argument("--consumer-secret", default=DEFAULT_CONSUMER_SECRET)
    p.add_argument("--minikernel", default="")
    p.add_argument("--delay", type=float, default=0)
    p.add_argument("--fault", default="", choices=["", "malformed", "truncated", "status500",
                                                   "redirectloop", "stall", "redirect", "endless", "huge",
                                                   "failed"])
    p.add_argument("--token-length", type=int, default=24, help="length of the access tokens handed out")
    p.add_argument("--redirect-to", default="", help="where the redirect fault sends every request")
    p.add_argument("--plain", action="store_true",
                   help="serve plain http instead of https (a recorder for leaks over http)")
    args = p.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    key, pem = make_certificates(args.dir)

    service = Service(args)
    Handler.service = service
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    # Clients that give up (a refused certificate, a time limit) are part of
    # the tests, not errors worth a traceback.
    server.handle_error = lambda request, address: None
    if not args.plain:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(pem, key)
        # The handshake runs in the request thread, so a silent client cannot
        # block the accept loop.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    service.server = server
    service.port = server.server_address[1]
    port_file = os.path.join(args.dir, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write(str(service.port))
    os.rename(port_file + ".tmp", port_file)
    timer = threading.Timer(args.lifetime, server.shutdown)
    timer.daemon = True
    timer.start()
    try:
        server.serve_forever(poll_interval=0.1)
    finally:
        # Let answers in flight finish, within the lifetime.
        while service.active and time.monotonic() < service.deadline:
            time.sleep(0.05)
        server.server_close()
    # Threads still stalled on purpose must not keep the process alive.
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
