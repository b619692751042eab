"""Data routes of the test cloud: uploads (whole files, chunk forms, the
gateway's multipart batch upload), deltas, restore browsing, single-file
downloads and the multipart download streams, plus a benchmark route
that counts and drops a body without recording it; with the state value
"bench_file" set, the restore stream route answers with that file's bytes.

The files the cloud holds live in the state value "files", a list of
{"path": folder, "name": name, "content_b64": ..., "mtime": ms} that tests
set with /_control/state and that uploads extend. Knobs (state "knobs"):
  wrong_digest: file name whose digest is sent wrong (first chunk, or the
                whole-file/"fileMD5" digest)
  chunk_size:   bytes per chunk of a chunk stream (default 4)
  compress:     true to gzip each chunk ("isCompressed: TRUE")
  truncate:     the stream ends (cleanly) after this many bytes
  abrupt:       true to reset the connection halfway through the stream
  preamble:     bytes (text) before the first delimiter
  lone_lf:      true to follow each delimiter with LF instead of CR LF

What a route learnt about a request goes into the request's record as
"notes" (text values; JSON text for structures).
"""

import base64
import email.parser
import email.policy
import gzip
import hashlib
import json
import os
import time
import xml.etree.ElementTree as ET

from fakecloud import route, stream_route, read_chunks, Reply, CLOUD

DELIMITER = b"\r\n----CORVANAEOF"
GATEWAY = r"/ZantrexBuilder"


def md5(data):
    return hashlib.md5(data).hexdigest()


def knobs(ctx):
    return ctx.state.values.get("knobs", {})


def stored_files(ctx):
    return ctx.state.values.setdefault("files", [])


def same_path(ctx):
    """How two folder paths are compared: "\\" and "/" are one separator
    unless the sync model keeps paths exactly as devices sent them."""
    exact = bool((ctx.state.values.get("sync_model") or {}).get("exact_paths"))

    def same(a, b):
        if exact:
            return a == b
        return (a or "").replace("\\", "/") == (b or "").replace("\\", "/")

    return same


def store(ctx, path, name, content, mtime=0, device=None):
    """Keeps a file; `device` is the uploader's token when it travels inside
    the body (a batch section) rather than as a request header."""
    with ctx.state.lock:
        files = stored_files(ctx)
        same = same_path(ctx)
        files[:] = [f for f in files if not (same(f["path"], path) and f["name"] == name)]
        files.append({"path": path, "name": name, "content_b64": base64.b64encode(content).decode(),
                      "mtime": mtime})


def content_of(entry):
    return base64.b64decode(entry["content_b64"])


def note(ctx, key, value):
    ctx.record.setdefault("notes", {})[key] = value if isinstance(value, str) else json.dumps(value)


def b64_header(ctx, name):
    value = ctx.header(name)
    if value is None:
        return None
    if (ctx.header("header-encoding") or "").lower() == "base64":
        return base64.b64decode(value).decode("utf-8")
    return value


# --------------------------------------------------------------------------
# Whole-file uploads (PUT)

def put_upload(ctx):
    name = b64_header(ctx, "file-name")
    path = b64_header(ctx, "file-path")
    folder = ctx.header("is-folder") == "true"
    note(ctx, "file-name", name or "")
    note(ctx, "file-path", path or "")
    if not folder:
        declared = int(ctx.header("file-size") or -1)
        if declared != len(ctx.body):
            return Reply(400, [("errorMessage", "file-size does not match the body")])
        if md5(ctx.body) != ctx.header("fileMD5"):
            note(ctx, "verified", "false")
            return Reply(400, [("errorMessage", "digest mismatch")])
        note(ctx, "verified", "true")
        store(ctx, path, name, ctx.body, int(ctx.header("modified") or 0))
    return Reply(200, [("backupId", "bk-" + md5(ctx.body))])


for _pattern in (CLOUD + r"/backup/upload", CLOUD + r"/upload", CLOUD + r"/upload/media",
                 CLOUD + r"/externalbackup/upload"):
    route("PUT", _pattern)(put_upload)


# --------------------------------------------------------------------------
# Standard multipart/form-data uploads (chunks, gateway uploads)

def parse_form(ctx):
    content_type = ctx.header("Content-Type") or ""
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + ctx.body)
    parts = []
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        filename = part.get_param("filename", header="content-disposition")
        payload = part.get_payload(decode=True) or b""
        if filename is not None:
            parts.append([name, {"filename": filename, "size": len(payload), "md5": md5(payload)}])
        else:
            charset = part.get_content_charset() or "us-ascii"
            parts.append([name, payload.decode(charset)])
    return parts


def form_upload(ctx):
    try:
        parts = parse_form(ctx)
    except Exception as e:  # noqa: BLE001 - any parse failure is a refusal
        return Reply(400, [("errorMessage", "not a form: %s" % e)])
    note(ctx, "parts", parts)
    values = {}
    for name, value in parts:
        values.setdefault(name, value)
    file_part = values.get("file")
    if isinstance(file_part, dict) and values.get("checkSum") not in (None, file_part["md5"]):
        note(ctx, "verified", "false")
    elif isinstance(file_part, dict):
        note(ctx, "verified", "true")
    names = [n for n in (values.get("fileChunkNames") or "").split(",") if n]
    current = values.get("fileName")
    headers = []
    if current in names:
        index = names.index(current)
        headers.append(("nextChunk", names[index + 1] if index + 1 < len(names) else "-1"))
    return Reply(200, headers)


for _method, _pattern in (("POST", CLOUD + r"/files/chunk"), ("POST", CLOUD + r"/files/chunk/all"),
                          ("POST", GATEWAY + r"/upload/file/chunks/"),
                          ("POST", GATEWAY + r"/upload/file/externalStorage/"),
                          ("POST", GATEWAY + r"/upload/file/"), ("POST", GATEWAY + r"/sync/upload/file/"),
                          ("POST", GATEWAY + r"/sync/upload/file/chunks/")):
    route(_method, _pattern)(form_upload)


# --------------------------------------------------------------------------
# The gateway's multipart batch upload (Base64 sections)

def parse_batch(body):
    """The sections of a batch upload body, or raises ValueError."""
    first = b"Content-Type: multipart/form-data;boundary=--CORVANAEOF\r\n"
    if not body.startswith(first):
        raise ValueError("the body does not start with its Content-Type line")
    rest = body[len(first):]
    closing = DELIMITER + b"--\r\n" + b" " * 4096
    if not rest.endswith(closing):
        raise ValueError("the body does not end with the closing delimiter and 4096 blanks")
    rest = rest[:-len(closing)]
    pieces = rest.split(DELIMITER)
    if pieces[0] != b"":
        raise ValueError("bytes before the first delimiter")
    sections = []
    for piece in pieces[1:]:
        lead = b"\r\nContent-Disposition: form-data;\r\n"
        if not piece.startswith(lead):
            raise ValueError("a section without its disposition line")
        head, sep, text = piece[len(lead):].partition(b"\r\n\r\n")
        if not sep:
            head, sep, text = piece[len(lead):].partition(b"\r\n")
            if head:
                raise ValueError("a section without the line before its content")
            headers = []
        else:
            headers = []
            for line in head.split(b"\r\n"):
                name, colon, value = line.decode("utf-8").partition(": ")
                if not colon:
                    raise ValueError("a header line without ': '")
                headers.append([name, value])
        lines = text.split(b"\r\n") if text else []
        if any(len(line) > 76 for line in lines) or any(len(line) != 76 for line in lines[:-1]):
            raise ValueError("Base64 lines are not 76 characters")
        sections.append({"headers": headers, "content": base64.b64decode(b"".join(lines), validate=True)})
    return sections


def batch_knobs(ctx):
    """The batch route's knobs (state "batch"):
      statuses:   {"N": status}: the Nth batch request since the reset (from 1)
                  is answered with that status (its body is still read)
      delay_ms:   wait before answering each batch (a slow gateway)
      slow_read:  {"bytes": n, "delay_ms": d}: read the body n bytes at a time
                  with a pause of d ms before each read
      rate:       bytes per second: the body is read no faster (a slow
                  gateway, whatever the size of the client's chunks)
      abort_after: end the connection abruptly (a reset) once this many body
                  bytes were read
      abort_batches: [N, ...]: abort_after applies only to these batch
                  requests (numbered as for statuses); absent: to every one
      discard:    true: count the sections and bytes without decoding or
                  keeping the body (notes "sections" and "bytes" as numbers)
    """
    return ctx.state.values.get("batch", {})


def read_batch_body(ctx, knobs, sink, number):
    """Reads the request body (chunked or sized) of batch request `number`
    into sink(bytes) with the knobs' pacing; returns the body's byte count,
    or None when the connection was aborted on purpose or broke."""
    rfile = ctx.handler.rfile
    slow = knobs.get("slow_read") or {}
    piece = int(slow.get("bytes") or 0) or (1 << 20)
    pause = int(slow.get("delay_ms") or 0) / 1000.0
    rate = float(knobs.get("rate") or 0)
    started = time.monotonic()
    abort_after = knobs.get("abort_after")
    only = knobs.get("abort_batches")
    if only is not None and number not in [int(n) for n in only]:
        abort_after = None
    total = 0

    def take(count):
        nonlocal total
        while count > 0:
            if pause:
                time.sleep(pause)
            data = rfile.read(min(count, piece))
            if not data:
                return False
            sink(data)
            total += len(data)
            count -= len(data)
            if rate:
                ahead = total / rate - (time.monotonic() - started)
                if ahead > 0:
                    time.sleep(ahead)
            if abort_after is not None and total >= int(abort_after):
                return False
        return True

    try:
        return read_chunks(rfile, take) if ctx.chunked else (total if take(ctx.length) else None)
    except (OSError, ValueError):  # the client went away (a cancelled upload)
        return None


class SectionCounter:
    """Counts the section delimiters of a body that arrives in pieces."""

    def __init__(self):
        self.count = 0
        self.tail = b""

    def __call__(self, data):
        keep = len(DELIMITER) - 1
        # Delimiters across the seam, then those inside the piece.
        self.count += (self.tail + data[:keep]).count(DELIMITER) + data.count(DELIMITER)
        self.tail = (self.tail + data)[-keep:] if len(data) < keep else data[-keep:]


@stream_route("POST", GATEWAY + r"/(upload|sync/upload)/files/all")
def batch_route(ctx):
    knobs = batch_knobs(ctx)
    with ctx.state.lock:
        number = ctx.state.values.get("batch_count", 0) + 1
        ctx.state.values["batch_count"] = number
    note(ctx, "batch", str(number))
    if knobs.get("discard"):
        counter = SectionCounter()
        total = read_batch_body(ctx, knobs, counter, number)
        if total is None:
            note(ctx, "aborted", "true")
            return Reply(close="before-status")
        # The closing delimiter ends with "--" and is no section.
        note(ctx, "sections", str(max(counter.count - 1, 0)))
        note(ctx, "bytes", str(total))
        reply = Reply(200, [("Content-Type", "text/plain")], b"OK\r\n")
    else:
        body = bytearray()
        total = read_batch_body(ctx, knobs, body.extend, number)
        ctx.record["body_b64"] = base64.b64encode(bytes(body)).decode()
        if total is None:
            note(ctx, "aborted", "true")
            return Reply(close="before-status")
        ctx.body = bytes(body)
        reply = ctx.state.take_rule(ctx.record["listener"], "POST", ctx.record["path"])
        if reply is None:
            reply = batch_upload(ctx)
    status = (knobs.get("statuses") or {}).get(str(number))
    if status is not None:
        reply = Reply(int(status), [("Content-Type", "text/plain")], b"refused\r\n")
    if knobs.get("delay_ms"):
        reply.delay_ms = int(knobs["delay_ms"])
    return reply


def batch_upload(ctx):
    try:
        sections = parse_batch(ctx.body)
    except ValueError as e:
        note(ctx, "error", str(e))
        return Reply(400, [("errorMessage", str(e))])
    chunks = ctx.state.values.setdefault("chunks", {})
    summary = []
    for section in sections:
        h = {}
        for name, value in section["headers"]:
            h.setdefault(name, value)
        data = section["content"]
        kind = (h.get("isAChunkFile") or "").lower()
        entry = {"headers": section["headers"], "size": len(data), "md5": md5(data)}
        key = (h.get("file-path"), h.get("file-name"))
        if kind == "true":
            entry["verified"] = md5(data) == h.get("chunkFileMD5")
            chunks[json.dumps(key) + "/" + (h.get("chunkFileName") or "")] = base64.b64encode(data).decode()
        elif kind == "false":
            entry["body"] = data.decode()
            names = data.decode().split(",") if data else []
            pieces = [base64.b64decode(chunks.get(json.dumps(key) + "/" + n, "")) for n in names]
            if (h.get("isCompressed") or "").lower() == "true":
                pieces = [gzip.decompress(p) if p else p for p in pieces]
            joined = b"".join(pieces)
            entry["verified"] = md5(joined) == h.get("fileMD5")
            if entry["verified"]:
                store(ctx, key[0], key[1], joined, int(h.get("modified") or 0), device=h.get("token"))
        else:
            entry["verified"] = md5(data) == h.get("fileMD5")
            if entry["verified"]:
                store(ctx, key[0], key[1], data, int(h.get("modified") or 0), device=h.get("token"))
        summary.append(entry)
    note(ctx, "sections", summary)
    return Reply(200, [("Content-Type", "text/plain")], b"OK\r\n")


# --------------------------------------------------------------------------
# Deltas and small requests

def echo_delta(ctx):
    return Reply(200, [("Content-Type", "application/octet-stream")], ctx.body)


for _pattern in (CLOUD + r"/crawl/backup/validate", CLOUD + r"/crawl/delta", CLOUD + r"/crawl/mc/delta",
                 CLOUD + r"/crawl/media"):
    route("POST", _pattern)(echo_delta)


@route("POST", CLOUD + r"/crawl/initiate")
def crawl_initiate(ctx):
    return Reply(200, [("Content-Type", "text/xml; charset=UTF-8")], b"<mini-clouds-complete/>")


@route("GET", CLOUD + r"/file/check/dedup/")
def dedup(ctx):
    wanted = ctx.header("md5checksum")
    for entry in stored_files(ctx):
        if md5(content_of(entry)) == wanted:
            return Reply(200, [("dedupifiedBackupId", "bk-" + wanted)])
    return Reply(200)


@route("POST", r"/ossory/update/restartid")
def restart_id(ctx):
    return Reply(200)


@route("GET", CLOUD + r"/backup/device/all")
def device_list(ctx):
    root = ET.Element("devices")
    for index, name in enumerate(ctx.state.values.get("devices", [])):
        device = ET.SubElement(root, "device-info")
        for tag, value in (("device-id", str(index + 1)), ("device-uuid", "uuid-%d" % (index + 1)),
                           ("device-name", name), ("device-os-type", "Linux"), ("userName", "alice"),
                           ("is-blocked", "false")):
            ET.SubElement(device, tag).text = value
    return Reply(200, [("Content-Type", "application/xml; charset=UTF-8")], ET.tostring(root, encoding="utf-8"))


def file_list_reply(ctx):
    root = ET.Element("files")
    for entry in stored_files(ctx):
        element = ET.SubElement(root, "file")
        ET.SubElement(element, "file-name").text = entry["name"]
        ET.SubElement(element, "file-path").text = entry["path"]
        ET.SubElement(element, "checksum").text = md5(content_of(entry))
    return Reply(200, [("Content-Type", "application/xml; charset=UTF-8")], ET.tostring(root, encoding="utf-8"))


route("POST", CLOUD + r"/backup/files/all")(file_list_reply)
route("POST", CLOUD + r"/backup/folder/files/all")(file_list_reply)


# --------------------------------------------------------------------------
# Single-file downloads

def find_file(ctx, path, name):
    """The stored file at path/name (folder paths compared as same_path
    says)."""
    same = same_path(ctx)
    for entry in stored_files(ctx):
        if same(entry["path"], path) and entry["name"] == name:
            return entry
    return None


def single_download(ctx, entry, with_digest):
    if entry is None:
        return Reply(507)
    data = content_of(entry)
    headers = [("Content-Type", "application/octet-stream")]
    if with_digest:
        digest = md5(data)
        if knobs(ctx).get("wrong_digest") == entry["name"]:
            digest = md5(data + b"x")
        headers.append(("fileMD5", digest))
    return Reply(200, headers, data)


@route("GET", CLOUD + r"/backup/download/file")
@route("GET", GATEWAY + r"/download/file/")
def backup_download(ctx):
    return single_download(ctx, find_file(ctx, ctx.header("file-path"), ctx.header("file-name")), False)


def by_relative_path(ctx):
    relative = ctx.header("relative-path") or ""
    folder, _, name = relative.replace("\\", "/").rpartition("/")
    return find_file(ctx, folder, name)


@route("GET", GATEWAY + CLOUD[len("/ossory"):] + r"/sync/download/file/")
@route("GET", CLOUD + r"/download/")
def sync_download(ctx):
    return single_download(ctx, by_relative_path(ctx), True)


@route("GET", CLOUD + r"/download/thumbnail/")
def thumbnail(ctx):
    return single_download(ctx, by_relative_path(ctx), False)


# --------------------------------------------------------------------------
# Download streams

def part(headers, body, lone_lf=False):
    head = b"".join(("%s:%s\r\n" % (n, v)).encode("utf-8") for n, v in headers)
    return (b"\n" if lone_lf else b"\r\n") + head + b"\r\n" + body + DELIMITER


def stream_reply(ctx, parts):
    k = knobs(ctx)
    lone_lf = bool(k.get("lone_lf"))
    data = k.get("preamble", "").encode() + b"----CORVANAEOF"
    for headers, body in parts:
        data += part(headers, body, lone_lf)
    data += b"--\r\n"
    if "truncate" in k:
        data = data[:int(k["truncate"])]
    reply = Reply(200, [("Content-Type", "multipart/mixed")], data)
    if k.get("abrupt"):
        reply.close = "mid-body"
    return reply


@route("GET", GATEWAY + r"/download/files/")
def restore_stream(ctx):
    bench_file = ctx.state.values.get("bench_file")
    if bench_file:
        # The benchmark's pre-built stream, sent as it is.
        return Reply(200, [("Content-Type", "multipart/mixed")], file=bench_file)
    k = knobs(ctx)
    files = stored_files(ctx)
    parts = []
    by_chunks = ctx.header("restore-by-chunks") == "true"
    for index, entry in enumerate(files):
        data = content_of(entry)
        base = [("fileName", entry["name"]), ("filePath", entry["path"])]
        wrong = k.get("wrong_digest") == entry["name"]
        if not by_chunks:
            digest = md5(data + (b"x" if wrong else b""))
            parts.append((base + [("md5Checksum", digest), ("clientModifiedTime", str(entry.get("mtime", 0))),
                                  ("count", "%d/%d" % (index + 1, len(files)))], data))
            continue
        size = int(k.get("chunk_size", 4))
        pieces = [data[i:i + size] for i in range(0, len(data), size)] or [b""]
        for number, piece in enumerate(pieces):
            body = gzip.compress(piece) if k.get("compress") else piece
            digest = md5(body + (b"x" if wrong and number == 0 else b""))
            parts.append((base + [("md5Checksum", digest), ("isAChunkFile", "true"),
                                  ("isCompressed", "TRUE" if k.get("compress") else "false")], body))
        parts.append((base + [("md5Checksum", ""), ("isAChunkFile", "false"),
                              ("clientModifiedTime", str(entry.get("mtime", 0))),
                              ("count", "%d/%d" % (index + 1, len(files)))], b""))
    return stream_reply(ctx, parts)


def requested_entries(body):
    """The (file-path, file-name) pairs of a "files" request document, in
    order; None when the body is not such a document."""
    try:
        root = ET.fromstring(body)
    except ET.ParseError:
        return None
    if root.tag != "files":
        return None
    entries = []
    for node in root.findall("file"):
        entries.append((node.findtext("file-path") or "", node.findtext("file-name") or ""))
    return entries


def sync_requested_parts(ctx, k):
    """The parts of a sync download that serves only what the request names
    (state "sync_requested" true). Knobs beside the common ones:
      sync_extra:      [{"path", "name", "content"}] data parts nobody asked for
      status_only:     names answered with a status part and no data part
      download_status: {name: status} sent in the status part
      no_digest:       names whose data part has no "md5Checksum"
      empty_digest:    names whose "md5Checksum" is empty
      sync_raw:        [{"headers": [[n, v]...], "body": text}] parts sent first
      omit:            names left out of the reply (no data part, no status part)
      slow_ms:         a pause before each part (the reply is streamed)"""
    wanted = requested_entries(ctx.body) or []
    note(ctx, "requested", [[p, n] for p, n in wanted])
    parts = []
    for raw in k.get("sync_raw", []):
        parts.append(([tuple(h) for h in raw["headers"]], raw.get("body", "").encode("utf-8")))
    for extra in k.get("sync_extra", []):
        data = extra["content"].encode("utf-8")
        parts.append(([("fileName", extra["name"]), ("filePath", extra["path"]), ("md5Checksum", md5(data))], data))
    for path, name in wanted:
        if name in k.get("omit", []):
            continue
        entry = find_file(ctx, path, name)
        base = [("fileName", name), ("filePath", path)]
        status = str(k.get("download_status", {}).get(name, 0))
        if entry is not None and name not in k.get("status_only", []):
            data = content_of(entry)
            headers = list(base)
            if name in k.get("empty_digest", []):
                headers.append(("md5Checksum", ""))
            elif name not in k.get("no_digest", []):
                headers.append(("md5Checksum", md5(data + (b"x" if k.get("wrong_digest") == name else b""))))
            parts.append((headers, data))
        elif entry is None:
            status = str(k.get("download_status", {}).get(name, 507))
        parts.append((base + [("isAChunkFile", "false"), ("downloadStatus", status)], b""))
    return parts


@route("POST", GATEWAY + CLOUD[len("/ossory"):] + r"/sync/restore/")
def sync_stream(ctx):
    bench_file = ctx.state.values.get("bench_sync_file")
    if bench_file:
        # The benchmark's pre-built stream, sent as it is.
        return Reply(200, [("Content-Type", "multipart/mixed")], file=bench_file)
    k = knobs(ctx)
    if ctx.state.values.get("sync_requested"):
        parts = sync_requested_parts(ctx, k)
        slow = int(k.get("slow_ms", 0))
        if slow:
            lone_lf = bool(k.get("lone_lf"))
            chunks = [(b"----CORVANAEOF", 0)]
            chunks += [(part(h, b, lone_lf), slow) for h, b in parts]
            chunks.append((b"--\r\n", 0))
            return Reply(200, [("Content-Type", "multipart/mixed")], chunks=chunks)
        return stream_reply(ctx, parts)
    parts = []
    for entry in stored_files(ctx):
        data = content_of(entry)
        digest = md5(data + (b"x" if k.get("wrong_digest") == entry["name"] else b""))
        base = [("fileName", entry["name"]), ("filePath", entry["path"])]
        parts.append((base + [("md5Checksum", digest)], data))
        parts.append((base + [("isAChunkFile", "false"), ("downloadStatus", "0")], b""))
    return stream_reply(ctx, parts)


# --------------------------------------------------------------------------
# Benchmark: a body that is counted and dropped

@stream_route("POST", GATEWAY + r"/bench/discard")
def discard(ctx):
    """Counts the body's bytes and drops them. Reads go into one buffer made
    once (a fresh large bytes object per read would cost more than the read)."""
    rfile = ctx.handler.rfile
    buffer = bytearray(1 << 20)
    view = memoryview(buffer)
    total = 0
    if not ctx.chunked:
        left = ctx.length
        while left > 0:
            n = rfile.readinto1(view[:min(left, len(buffer))])
            if not n:
                return Reply(400)
            left -= n
            total += n
        note(ctx, "bytes", str(total))
        return Reply(200, [("Content-Type", "text/plain")], b"OK\r\n")
    start = end = 0  # the unread bytes are buffer[start:end]

    def fill():
        nonlocal start, end
        if start > 0:
            buffer[:end - start] = buffer[start:end]
            end -= start
            start = 0
        n = rfile.readinto1(view[end:])
        end += n
        return n

    while True:
        line_end = buffer.find(b"\r\n", start, end)
        while line_end < 0:
            if not fill():
                return Reply(400)
            line_end = buffer.find(b"\r\n", start, end)
        line = buffer[start:line_end]
        size = int(line.split(b";")[0] if b";" in line else line, 16)
        start = line_end + 2
        if size == 0:
            break
        total += size
        skip = size + 2  # the chunk and its CR LF
        if end - start >= skip:
            start += skip
            continue
        skip -= end - start
        start = end = 0
        while skip > 0:
            n = rfile.readinto1(view)
            if not n:
                return Reply(400)
            if n <= skip:
                skip -= n
            else:
                start, end = skip, n
                skip = 0
    # The (empty) trailer ends with an empty line.
    while buffer.find(b"\r\n", start, end) < 0:
        if not fill():
            break
    note(ctx, "bytes", str(total))
    return Reply(200, [("Content-Type", "text/plain")], b"OK\r\n")
