#!/usr/bin/env python3
"""The local test cloud.

Plays the server side of the agent's protocol on loopback: the cloud server,
the privacy gateway, the address-lookup service and the support service (their
addresses are configuration values, so one process serves them all). It is an
implementation of its own: it uses only the Python standard library and never
the agent's code.

On start it makes a certificate authority for this run with the `openssl`
command, a server certificate for "localhost"/127.0.0.1 signed by it, a
certificate for another host name signed by it, and a "localhost" certificate
signed by a second, unknown authority. It listens on free loopback ports:

  cloud      HTTPS with the "localhost" certificate (the normal address)
  unknownca  HTTPS with the certificate of the unknown authority
  wronghost  HTTPS with the certificate for another host name
  control    plain HTTP for the tests (below)

and prints one JSON line with the ports and certificate files to standard
output once every port listens. `--model backup` or `--model sync` starts it
with the server's model of whole backup or sync runs switched on (what a
driver run of tests/e2e needs; the same as the state values the tests post).

Every request on the HTTPS ports is recorded (listener, client port, method,
raw target, path, query, protocol version, headers in order with their case,
body bytes,
whether it came chunked; a JSON body's members and a gzip body's inflated bytes
are decoded too). The reply comes from the first scenario rule that matches
(set by the tests), else from the built-in route table, else 404.

Control routes:
  GET  /_control/requests   the records, as a JSON list
  GET  /_control/state      the built-in routes' state, as a JSON object
  POST /_control/reset      forget records, scenario and state (back to the
                            models of --model)
  POST /_control/routes     replace the scenario: a JSON list of rules
  POST /_control/state      merge a JSON object into the built-in routes' state
                            ({"put_discard": true}: every PUT body is counted
                            and dropped, the request answered 200)

A rule: {"method": "GET" (or absent: any), "path": "/raw/path", "prefix": false,
"listener": "cloud" (or absent: any), "times": n (or absent: always),
"status": 200, "headers": [["Name", "value"], ...], "body_b64": "...",
"delay_ms": 0, "never_answer": false,
"close": "" | "before-status" | "after-headers" | "mid-body",
"chunks": [{"b64": "...", "delay_ms": 0}, ...] (streamed body)}.

Adding a route: write a function taking the request context and returning a
Reply, and register it with @route(method, path-pattern). A route for bodies
too large to keep registers with @stream_route and reads the body itself; a
Reply(file=path) sends a file's content as its body.
"""

import argparse
import base64
import gzip
import json
import os
import random
import re
import select
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

# --------------------------------------------------------------------------
# Certificates


def openssl_all(folder, commands):
    """Runs the openssl commands side by side; fails when any fails."""
    running = [subprocess.Popen(["openssl", *args], cwd=folder, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE) for args in commands]
    for process, args in zip(running, commands):
        _, error = process.communicate()
        if process.returncode != 0:
            raise RuntimeError("openssl %s failed: %s" % (args[0], error.decode(errors="replace")))


def authority(name, common_name):
    return ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", name + ".key", "-out", name + ".pem", "-days", "2",
            "-subj", "/CN=" + common_name,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign"]


def server_certificate(folder, name, issuer, alt_names):
    with open(os.path.join(folder, name + ".ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=" + alt_names + "\n")
    return ["x509", "-req", "-in", "server.csr", "-CA", issuer + ".pem", "-CAkey", issuer + ".key",
            "-set_serial", str(random.randrange(1, 2**62)), "-days", "2", "-out", name + ".pem",
            "-extfile", name + ".ext"]


# Further loopback addresses that route modules ask to be served on (name to
# address, see listener()); the "localhost" certificate names them too.
EXTRA_LISTENERS = {}


def listener(name, address):
    """Asks for one more HTTPS listener, with the "localhost" certificate, on
    another loopback address (127.0.0.2, ...); its port is announced under the
    name."""
    EXTRA_LISTENERS[name] = address


def make_certificates(folder):
    openssl_all(folder, [
        authority("ca", "Quillon Test Cloud CA"),
        authority("otherca", "Unknown Test CA"),
        ["req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"],
    ])
    openssl_all(folder, [
        server_certificate(folder, "localhost", "ca", "DNS:localhost,IP:127.0.0.1" +
                           "".join(",IP:" + a for a in EXTRA_LISTENERS.values())),
        server_certificate(folder, "wronghost", "ca", "DNS:wrong.host.example"),
        server_certificate(folder, "unknownca", "otherca", "DNS:localhost,IP:127.0.0.1"),
        ["pkcs12", "-export", "-nokeys", "-in", "ca.pem", "-out", "keystore.p12",
         "-passout", "pass:mossbank"],
    ])
    return {name: os.path.join(folder, name) for name in
            ("ca.pem", "otherca.pem", "server.key", "localhost.pem", "wronghost.pem",
             "unknownca.pem", "keystore.p12")}


# --------------------------------------------------------------------------
# Replies, state and the route table


class Reply:
    def __init__(self, status=200, headers=None, body=b"", delay_ms=0, never_answer=False,
                 close="", chunks=None, file=None):
        self.status = status
        self.headers = list(headers or [])
        self.body = body if isinstance(body, bytes) else body.encode("utf-8")
        self.delay_ms = delay_ms
        self.never_answer = never_answer
        self.close = close
        self.chunks = chunks  # list of (bytes, delay_ms) or None
        self.file = file  # a file whose content is the body, sent in large pieces

    @staticmethod
    def from_rule(rule):
        chunks = None
        if rule.get("chunks") is not None:
            chunks = [(base64.b64decode(c.get("b64", "")), int(c.get("delay_ms", 0)))
                      for c in rule["chunks"]]
        return Reply(status=int(rule.get("status", 200)),
                     headers=[tuple(h) for h in rule.get("headers", [])],
                     body=base64.b64decode(rule.get("body_b64", "")),
                     delay_ms=int(rule.get("delay_ms", 0)),
                     never_answer=bool(rule.get("never_answer", False)),
                     close=rule.get("close", ""),
                     chunks=chunks)


# The state values that switch on the server's models of whole runs
# (--model): the backup model with its validation, or the sync model with a
# sync requested of every device.
MODELS = {
    "backup": {"backup_model": {}, "backup_validate": {}},
    "sync": {"sync_model": {}, "sync_requested": True},
}


class CloudState:
    def __init__(self, start_values=None):
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.start_values = dict(start_values or {})
        self.reset()

    def reset(self):
        with self.lock:
            self.records = []
            self.rules = []
            self.values = {"current_version": "2.0.0", "installer_b64": base64.b64encode(b"installer").decode()}
            self.values.update(json.loads(json.dumps(self.start_values)))
            self.support_requests = set()
            self.next_id = 1

    def new_id(self, prefix):
        with self.lock:
            value = "%s-%d" % (prefix, self.next_id)
            self.next_id += 1
            return value

    def add_record(self, record):
        with self.lock:
            record["seq"] = len(self.records)
            self.records.append(record)

    def take_rule(self, listener, method, path):
        with self.lock:
            for rule in self.rules:
                if rule.get("method") and rule["method"] != method:
                    continue
                if rule.get("listener") and rule["listener"] != listener:
                    continue
                target = rule.get("path", "")
                if not (path.startswith(target) if rule.get("prefix") else path == target):
                    continue
                times = rule.get("times")
                if times is not None:
                    if times <= 0:
                        continue
                    rule["times"] = times - 1
                return Reply.from_rule(rule)
        return None


ROUTES = []  # (method, compiled pattern, function)
STREAM_ROUTES = []  # the same, for routes that read the request body themselves


def route(method, pattern):
    def register(function):
        ROUTES.append((method, re.compile(pattern + r"\Z"), function))
        return function
    return register


def stream_route(method, pattern):
    """A route that reads the request body itself (ctx.handler.rfile, with
    ctx.chunked and ctx.length) instead of having it read and recorded: for
    bodies too large to keep. Scenario rules do not apply to it."""
    def register(function):
        STREAM_ROUTES.append((method, re.compile(pattern + r"\Z"), function))
        return function
    return register


class Context:
    """What a route sees of a request."""

    def __init__(self, state, record, body, match):
        self.state = state
        self.record = record
        self.body = body
        self.match = match

    def header(self, name):
        for n, v in self.record["headers"]:
            if n.lower() == name.lower():
                return v
        return None


CLOUD = r"/ossory/cloud/(?P<cloud>[^/]+)"


def answer_ok(ctx):
    return Reply(200)


# Requests the cloud simply accepts.
for _method, _pattern in [
        ("GET", r"/ossory/ping/"),
        ("GET", r"/ZantrexBuilder/ping/"),
        ("POST", CLOUD + r"/save/files/ah/"),
        ("POST", CLOUD + r"/device/[^/]+/decoupled/"),
        ("GET", CLOUD + r"/user/exit")]:
    route(_method, _pattern)(answer_ok)


@route("GET", CLOUD + r"/check/backupPolicy/version")
def backup_policy_latest(ctx):
    """Whether the device's stored policy is the latest: state
    "policy_latest" (default true), answered with the status
    "policy_latest_status" (default 200). The sync flag the agent sent is
    noted ("syncPolicy")."""
    with ctx.state.lock:
        latest = ctx.state.values.get("policy_latest", True)
        status = int(ctx.state.values.get("policy_latest_status", 200))
    ctx.record.setdefault("notes", {})["syncPolicy"] = ctx.header("syncPolicy") or ""
    return Reply(status, [("isLatestVersion", "true" if latest else "false")])


@route("GET", CLOUD + r"/check/groupPolicy/[^/]+/")
def backup_policy_enabled(ctx):
    """The account's backup-policy switch: state "backup_policy_enabled"
    (default true) answers 200, false answers 404."""
    with ctx.state.lock:
        enabled = ctx.state.values.get("backup_policy_enabled", True)
    return Reply(200 if enabled else 404)


@route("POST", CLOUD + r"/(registerBackupJob|updateBackupJob)/")
def backup_job(ctx):
    try:
        job = json.loads(ctx.body.decode("utf-8"))
    except (ValueError, UnicodeDecodeError):
        return Reply(400, [("errorMessage", "body is not JSON")])
    if not isinstance(job, dict):
        return Reply(400, [("errorMessage", "body is not a JSON object")])
    if ctx.match.group(2) == "registerBackupJob" or not ctx.header("jobId"):
        job_id = ctx.state.new_id("job")
    else:
        job_id = ctx.header("jobId")
    return Reply(200, [("JobID", job_id)])


@route("POST", CLOUD + r"/backupBatch/save")
def backup_batch(ctx):
    """Opens a batch (no batch id) or reports on one. Restore batches
    ("jobType" RESTORE) are kept in state "restore_batches": {batchId:
    [[status, uploadedFiles, errorCode], ...]} in the order reported."""
    batch_id = ctx.header("batchId") or ""
    if (ctx.header("jobType") or "") == "RESTORE":
        if not batch_id:
            batch_id = ctx.state.new_id("restore")
        with ctx.state.lock:
            batches = ctx.state.values.setdefault("restore_batches", {})
            batches.setdefault(batch_id, []).append(
                [ctx.header("batchStatus") or "", ctx.header("uploadedFiles") or "", ctx.header("errorCode") or ""])
        return Reply(200, [("batchId", batch_id)])
    return Reply(200, [("batchId", batch_id or ctx.state.new_id("batch"))])


@route("POST", CLOUD + r"/save/statistics/")
def statistics(ctx):
    """Accepts a compressed statistics document and notes how many entries
    each list holds ("added", "deleted"), the added entries ("added_files": a
    JSON list of [file-path, file-name]) and the "firstCrawl" flag."""
    try:
        document = gzip.decompress(ctx.body)
    except (OSError, EOFError):
        return Reply(400, [("errorMessage", "not gzip")])
    notes = ctx.record.setdefault("notes", {})
    notes["firstCrawl"] = ctx.header("firstCrawl") or ""
    try:
        root = ET.fromstring(document)
        for key, tag in (("added", "added-file-list"), ("deleted", "deleted-file-list")):
            notes[key] = str(sum(len(part.findall("file")) for part in root.findall(tag)))
        notes["added_files"] = json.dumps(
            [[f.findtext("file-path") or "", f.findtext("file-name") or ""]
             for part in root.findall("added-file-list") for f in part.findall("file")], ensure_ascii=False)
    except ET.ParseError:
        return Reply(400, [("errorMessage", "not a backup-request document")])
    return Reply(200)


@route("POST", CLOUD + r"/backup/addfolder")
def add_folder(ctx):
    """Adds a base folder (a "backup-file" document) to the user's backup set.

    The state value "addfolder_answers", a list, plans the answers, one per
    request in arrival order: {"status": n, "delay_ms": ms, "close": "..."}
    ("close" as in a rule: the connection dropped); a planned 409 names the
    posted folder as the one in conflict. Unplanned: a folder whose name the
    set already holds from another path is a conflict (409 with the held
    folder's document); else it joins "added_folders" (name to path) and is
    answered 201 with its document."""
    xml_type = [("Content-Type", "application/xml; charset=UTF-8")]
    with ctx.state.lock:
        plan = ctx.state.values.get("addfolder_answers") or []
        planned = plan.pop(0) if plan else None
    if planned is not None:
        status = int(planned.get("status", 201))
        body = ctx.body if status in (200, 201, 409) else b""
        return Reply(status, xml_type if body else [], body, delay_ms=int(planned.get("delay_ms", 0)),
                     close=planned.get("close", ""))
    try:
        root = ET.fromstring(ctx.body)
    except ET.ParseError:
        return Reply(400, [("errorMessage", "not a backup-file document")])
    if root.tag != "backup-file":
        return Reply(400, [("errorMessage", "not a backup-file document")])
    name = root.findtext("file-name") or ""
    path = root.findtext("client-data") or ""
    with ctx.state.lock:
        held = ctx.state.values.setdefault("added_folders", {})
        if name in held and held[name] != path:
            clash = ET.Element("backup-file")
            ET.SubElement(clash, "file-name").text = name
            ET.SubElement(clash, "client-data").text = held[name]
            return Reply(409, xml_type, ET.tostring(clash, encoding="utf-8"))
        held[name] = path
    return Reply(201, xml_type, ctx.body)


@route("GET", CLOUD + r"/media/webdav/status")
def media_status(ctx):
    return Reply(200, [("status", "on")])


@route("GET", CLOUD + r"/search/file/")
def search(ctx):
    return Reply(200, [("Content-Type", "text/plain; charset=UTF-8")], b"")


@route("GET", CLOUD + r"/auth/gen")
def token_refresh(ctx):
    return Reply(200, [("token", ctx.state.new_id("token")), ("cloudName", ctx.match.group("cloud"))])


@route("POST", CLOUD + r"/update/details")
def update_details(ctx):
    return Reply(200, [("current-version", ctx.state.values["current_version"])])


@route("GET", CLOUD + r"/update/download")
def update_download(ctx):
    return Reply(200, [("Content-Type", "application/octet-stream")],
                 base64.b64decode(ctx.state.values["installer_b64"]))


def open_support_request(ctx, header):
    """Opens a support request; its id travels in the given reply header."""
    request_id = ctx.state.new_id("SR")
    with ctx.state.lock:
        ctx.state.support_requests.add(request_id)
    return Reply(200, [(header, request_id)])


@route("POST", r"/support/message/(?P<path>[^/]+)")
def support_message(ctx):
    import xml.etree.ElementTree as ET
    try:
        tag = ET.fromstring(ctx.body).tag
    except ET.ParseError:
        tag = None
    if tag != "support":
        return Reply(400, [("errorMessage", "not a support document")])
    return open_support_request(ctx, "request-id")


@route("POST", r"/support/save/logs/(?P<id>[^/]+)")
def support_logs(ctx):
    with ctx.state.lock:
        known = ctx.match.group("id") in ctx.state.support_requests
    return Reply(200 if known else 404)


@route("POST", r"/support/save/logs")
def support_logs_new(ctx):
    """Opens a request for the uploaded log archive. The archive as Python's
    zipfile reads it goes into the request's notes: "zip_entries" (the entry
    names in order, JSON), "zip_contents" (name to Base64 bytes, JSON),
    "zip_utf8" (JSON list: whether each entry's name is flagged UTF-8 or is
    plain ASCII) or "zip_error"."""
    import io
    import zipfile
    notes = ctx.record.setdefault("notes", {})
    try:
        with zipfile.ZipFile(io.BytesIO(ctx.body)) as archive:
            infos = archive.infolist()
            notes["zip_entries"] = json.dumps([i.filename for i in infos], ensure_ascii=False)
            notes["zip_contents"] = json.dumps(
                {i.filename: base64.b64encode(archive.read(i)).decode() for i in infos}, ensure_ascii=False)
            notes["zip_utf8"] = json.dumps([bool(i.flag_bits & 0x800) or i.filename.isascii() for i in infos])
    except (zipfile.BadZipFile, OSError, ValueError) as e:
        notes["zip_error"] = str(e)
    return open_support_request(ctx, "requestId")


def builtin_reply(state, record, body):
    for method, pattern, function in ROUTES:
        if method != record["method"]:
            continue
        match = pattern.match(record["path"])
        if match:
            return function(Context(state, record, body, match))
    return Reply(404)


# --------------------------------------------------------------------------
# Serving


def raw_text(value):
    """A header value as the bytes sent: UTF-8 text when they are UTF-8."""
    raw = value.encode("latin-1", errors="replace")
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return value


def read_chunks(rfile, take):
    """Reads a chunked body through take(count), which reads count bytes from
    rfile and answers False when they did not all come; the byte count, or
    None when the body ended early."""
    total = 0
    while True:
        line = rfile.readline()
        if not line:
            return None
        size = int(line.split(b";")[0].strip() or b"0", 16)
        if size == 0:
            while rfile.readline() not in (b"\r\n", b"\n", b""):
                pass
            return total
        if not take(size):
            return None
        total += size
        rfile.readline()


class CloudHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # quiet
        pass

    def do_GET(self):
        self.serve()

    do_POST = do_PUT = do_DELETE = do_HEAD = do_GET

    def is_chunked(self):
        return "chunked" in (self.headers.get("Transfer-Encoding") or "").lower()

    def take_body(self, consume):
        """Hands the request body to consume(count), which reads count bytes
        from self.rfile and answers False when the stream ended before them.
        Returns whether it came chunked."""
        if not self.is_chunked():
            consume(int(self.headers.get("Content-Length") or 0))
            return False
        read_chunks(self.rfile, consume)
        return True

    def read_body(self):
        body = bytearray()

        def consume(count):
            data = self.rfile.read(count) if count > 0 else b""
            body.extend(data)
            return len(data) == count

        chunked = self.take_body(consume)
        return bytes(body), chunked

    def serve_stream(self, split, function, match):
        state = self.server.state
        record = {
            "listener": self.server.name, "client_port": self.client_address[1], "method": self.command,
            "target": self.path, "path": split.path, "query": split.query, "version": self.request_version,
            "headers": [[n, raw_text(v)] for n, v in self.headers.items()], "body_b64": "",
            "chunked": self.is_chunked(),
        }
        ctx = Context(state, record, b"", match)
        ctx.handler = self
        ctx.chunked = record["chunked"]
        ctx.length = int(self.headers.get("Content-Length") or 0)
        reply = function(ctx)
        state.add_record(record)
        self.send(reply)

    def serve(self):
        state = self.server.state
        target = self.path
        split = urlsplit(target)
        for method, pattern, function in STREAM_ROUTES:
            match = pattern.match(split.path) if method == self.command else None
            if match:
                self.serve_stream(split, function, match)
                return
        if self.command == "PUT" and state.values.get("put_discard"):
            self.serve_discarded_put(split)
            return
        body, chunked = self.read_body()
        record = {
            "listener": self.server.name,
            "client_port": self.client_address[1],
            "method": self.command,
            "target": target,
            "path": split.path,
            "query": split.query,
            "version": self.request_version,
            "headers": [[n, raw_text(v)] for n, v in self.headers.items()],
            "body_b64": base64.b64encode(body).decode(),
            "chunked": chunked,
        }
        content_type = (self.headers.get("Content-Type") or "").lower()
        if "json" in content_type:
            try:
                value = json.loads(body.decode("utf-8"))
                if isinstance(value, dict):
                    record["json"] = {k: json.dumps(v, ensure_ascii=False) for k, v in value.items()}
                else:
                    record["json_error"] = "not an object"
            except (ValueError, UnicodeDecodeError) as e:
                record["json_error"] = str(e)
        if (self.headers.get("Content-Encoding") or "").lower() == "gzip":
            try:
                record["inflated_b64"] = base64.b64encode(gzip.decompress(body)).decode()
            except (OSError, EOFError, zlib.error) as e:
                record["inflate_error"] = str(e)
        state.add_record(record)
        reply = state.take_rule(self.server.name, self.command, split.path)
        if reply is None:
            reply = builtin_reply(state, record, body)
        self.send(reply)

    def serve_discarded_put(self, split):
        """The state value "put_discard" (benchmarks): every PUT's body is
        counted and dropped, the request recorded without it (note "bytes"),
        and answered 200, or 400 when fewer bytes came than its "file-size"
        header declared."""
        state = self.server.state
        buffer = bytearray(1 << 20)
        view = memoryview(buffer)
        total = 0

        def skip(count):
            nonlocal total
            while count > 0:
                n = self.rfile.readinto(view[:min(count, len(buffer))])
                if not n:
                    return False
                count -= n
                total += n
            return True

        chunked = self.take_body(skip)
        record = {
            "listener": self.server.name, "client_port": self.client_address[1], "method": self.command,
            "target": self.path, "path": split.path, "query": split.query, "version": self.request_version,
            "headers": [[n, raw_text(v)] for n, v in self.headers.items()], "body_b64": "", "chunked": chunked,
            "notes": {"bytes": str(total)},
        }
        state.add_record(record)
        declared = int(self.headers.get("file-size") or 0)
        if self.headers.get("is-folder") != "true" and declared != total:
            self.send(Reply(400, [("errorMessage", "file-size does not match the body")]))
            return
        self.send(Reply(200))

    def send(self, reply):
        if reply.delay_ms:
            time.sleep(reply.delay_ms / 1000.0)
        if reply.never_answer:
            self.hold()
            return
        if reply.close == "before-status":
            self.abort_connection()
            return
        self.send_response_only(reply.status)
        names = [n.lower() for n, _ in reply.headers]
        for name, value in reply.headers:
            self.send_header(name, value)
        chunked = False
        if reply.file is not None:
            if "content-length" not in names:
                self.send_header("Content-Length", str(os.path.getsize(reply.file)))
            self.end_headers()
            piece = bytearray(1 << 20)
            view = memoryview(piece)
            with open(reply.file, "rb", buffering=0) as source:
                while True:
                    n = source.readinto(piece)
                    if not n:
                        break
                    self.wfile.write(view[:n])
            return
        if reply.chunks is None:
            if "content-length" not in names:
                self.send_header("Content-Length", str(len(reply.body)))
        elif "content-length" not in names and "transfer-encoding" not in names:
            self.send_header("Transfer-Encoding", "chunked")
            chunked = True
        self.end_headers()
        if reply.close == "after-headers":
            self.abort_connection()
            return
        if reply.chunks is None:
            if reply.close == "mid-body":
                self.wfile.write(reply.body[: len(reply.body) // 2])
                self.abort_connection()
                return
            self.wfile.write(reply.body)
            return
        for index, (data, delay_ms) in enumerate(reply.chunks):
            if delay_ms:
                time.sleep(delay_ms / 1000.0)
            if chunked:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            else:
                self.wfile.write(data)
            self.wfile.flush()
            if reply.close == "mid-body" and index == 0:
                self.abort_connection()
                return
        if chunked:
            self.wfile.write(b"0\r\n\r\n")

    def hold(self):
        """Never answers: waits until the client goes away (or a minute)."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not self.server.state.stopping.is_set():
            readable, _, _ = select.select([self.connection], [], [], 0.1)
            if readable:
                try:
                    if not self.connection.recv(1):
                        break
                except (OSError, ssl.SSLError):
                    break
        self.close_connection = True

    def abort_connection(self):
        """Ends the connection at once: no reply, no TLS close, a reset."""
        try:
            self.wfile.flush()
        except OSError:
            pass
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        try:
            self.connection.close()
        except OSError:
            pass
        self.close_connection = True


class CloudServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def __init__(self, name, context, state, address="127.0.0.1"):
        self.name = name
        self.context = context
        self.state = state
        super().__init__((address, 0), CloudHandler)

    def finish_request(self, request, client_address):
        connection = request
        try:
            request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self.context is not None:
                request.settimeout(10)
                connection = self.context.wrap_socket(request, server_side=True)
                connection.settimeout(None)
            self.RequestHandlerClass(connection, client_address, self)
        except (ssl.SSLError, OSError, ConnectionError):
            pass  # a client that refuses the certificate, or goes away
        finally:
            try:
                connection.close()
            except OSError:
                pass


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, format, *args):
        pass

    def answer(self, status, value=None):
        data = json.dumps(value if value is not None else {}).encode()
        self.send_response_only(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        state = self.server.state
        if self.path == "/_control/requests":
            with state.lock:
                records = list(state.records)
            self.answer(200, records)
        elif self.path == "/_control/state":
            with state.lock:
                text = json.dumps(state.values)
            self.answer(200, json.loads(text))
        else:
            self.answer(404)

    def do_POST(self):
        state = self.server.state
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path == "/_control/reset":
            state.reset()
            self.answer(200)
        elif self.path == "/_control/routes":
            rules = json.loads(body or b"[]")
            with state.lock:
                state.rules = rules
            self.answer(200)
        elif self.path == "/_control/state":
            values = json.loads(body or b"{}")
            with state.lock:
                state.values.update(values)
            self.answer(200)
        else:
            self.answer(404)


class ControlServer(ThreadingHTTPServer):
    daemon_threads = True

    def finish_request(self, request, client_address):
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        super().finish_request(request, client_address)

    def __init__(self, state):
        self.state = state
        super().__init__(("127.0.0.1", 0), ControlHandler)


def server_context(files, certificate):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(files[certificate], files["server.key"])
    return context


def load_route_modules():
    """Loads every routes_*.py beside this file: each adds its routes with
    `from fakecloud import route, Reply, CLOUD` and @route."""
    import importlib
    import pathlib
    sys.modules.setdefault("fakecloud", sys.modules[__name__])
    folder = pathlib.Path(__file__).resolve().parent
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))
    for module in sorted(folder.glob("routes_*.py")):
        importlib.import_module(module.stem)


def main():
    load_route_modules()
    parser = argparse.ArgumentParser(description="The local test cloud")
    parser.add_argument("--dir", required=True, help="folder for this run's certificates")
    parser.add_argument("--model", choices=sorted(MODELS), action="append", default=[],
                        help="start with the server's model of backup runs or of sync runs switched on "
                             "(also after a reset); may be given twice")
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    files = make_certificates(args.dir)
    start_values = {}
    for name in args.model:
        start_values.update(MODELS[name])
    state = CloudState(start_values)
    servers = {
        "cloud": CloudServer("cloud", server_context(files, "localhost.pem"), state),
        "unknownca": CloudServer("unknownca", server_context(files, "unknownca.pem"), state),
        "wronghost": CloudServer("wronghost", server_context(files, "wronghost.pem"), state),
        "control": ControlServer(state),
    }
    for name, address in EXTRA_LISTENERS.items():
        servers[name] = CloudServer(name, server_context(files, "localhost.pem"), state, address)
    for server in servers.values():
        threading.Thread(target=server.serve_forever, daemon=True).start()
    announcement = {name: server.server_address[1] for name, server in servers.items()}
    announcement.update({"ca": files["ca.pem"], "otherca": files["otherca.pem"],
                         "pkcs12": files["keystore.p12"]})
    sys.stdout.write(json.dumps(announcement) + "\n")
    sys.stdout.flush()
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        state.stopping.set()


if __name__ == "__main__":
    main()
