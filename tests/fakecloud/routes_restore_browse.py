"""Restore browsing over the stored backup data (the state value "files"):

  - "/backup/files/child/agent": the entries of one folder (header
    "filePath"; absent or empty: the device's top level, the first
    component of every stored path). Each entry carries its name in
    "file-name" and the folder that holds it in "file-path" ("" at the top
    level, else "/" + the folder).
  - "/backup/agent/files/version": the versions of one file (headers
    "filePath", the folder as listed, and "fileName"): the state value
    "versions" ({"<folder>/<name>": [{"backupId", "content_b64", "mtime",
    "exists"}, ...]}) when it names the file, else the stored file as one
    version with backupId "bk-" + its MD5.

With the state value "restore_browse" set (an object of knobs, {} for
none) the gateway's restore stream ("/download/files/") serves only what the
request names: the file "fileName" in "devicePath" (the version "backupId"
when given), else the files at or below "devicePath", else every file; by
chunks when "restore-by-chunks" is "true", whole files otherwise. Knobs:
  extra:   [{"path", "name", "content"}] files sent first, whatever the
           request named (hostile paths such as "../escape")
  slow_ms: a pause before each part (the reply is streamed)
  drop:    true to end the connection abruptly halfway through
Without it the stream route answers as before.
"""

import base64
import xml.etree.ElementTree as ET

from fakecloud import route, Reply, CLOUD
from routes_backup_model import wrap
import routes_data as rd


def plain(path):
    return (path or "").replace("\\", "/").strip("/")


def entry_element(root, name, folder, is_folder, size=0, mtime=0, backup_id="", exists=True):
    element = ET.SubElement(root, "backup-file")
    for tag, value in (("file-name", name), ("file-path", folder), ("folder", "true" if is_folder else "false"),
                       ("exists", "true" if exists else "false"), ("size", str(size)),
                       ("client-modified-time", str(mtime)), ("backupId", backup_id), ("file-user", "alice")):
        ET.SubElement(element, tag).text = value


def xml_reply(root):
    return Reply(200, [("Content-Type", "application/xml; charset=UTF-8")], ET.tostring(root, encoding="utf-8"))


@route("GET", CLOUD + r"/backup/files/child/agent")
def child_listing(ctx):
    folder = plain(ctx.header("filePath"))
    root = ET.Element("backup-files")
    seen = set()
    for entry in rd.stored_files(ctx):
        path = plain(entry["path"])
        if path == folder:
            data = rd.content_of(entry)
            entry_element(root, entry["name"], entry["path"], False, len(data), entry.get("mtime", 0),
                          "bk-" + rd.md5(data))
            continue
        if folder and not path.startswith(folder + "/"):
            continue
        rest = path[len(folder) + 1:] if folder else path
        child = rest.split("/")[0]
        if child and child not in seen:
            seen.add(child)
            entry_element(root, child, "/" + folder if folder else "", True)
    return xml_reply(root)


def versions_of(ctx, folder, name):
    key = plain(folder) + "/" + name
    listed = (ctx.state.values.get("versions") or {}).get(key)
    if listed is not None:
        return listed
    found = rd.find_file(ctx, folder, name)
    if found is None:
        return []
    data = rd.content_of(found)
    return [{"backupId": "bk-" + rd.md5(data), "content_b64": found["content_b64"], "mtime": found.get("mtime", 0),
             "exists": True}]


@route("GET", CLOUD + r"/backup/agent/files/version")
def file_versions(ctx):
    folder = ctx.header("filePath") or ""
    name = ctx.header("fileName") or ""
    root = ET.Element("backup-files")
    for version in versions_of(ctx, folder, name):
        data = base64.b64decode(version.get("content_b64", ""))
        entry_element(root, name, folder, False, len(data), version.get("mtime", 0), version.get("backupId", ""),
                      bool(version.get("exists", True)))
    return xml_reply(root)


def chosen_files(ctx):
    """(folder, name, bytes, mtime) of what the restore request names."""
    device_path = ctx.header("devicePath") or ""
    file_name = ctx.header("fileName") or ""
    backup_id = ctx.header("backupId") or ""
    if file_name:
        for version in versions_of(ctx, device_path, file_name):
            if not backup_id or version.get("backupId") == backup_id:
                return [(device_path, file_name, base64.b64decode(version.get("content_b64", "")),
                         version.get("mtime", 0))]
        return []
    chosen = plain(device_path)
    out = []
    for entry in rd.stored_files(ctx):
        path = plain(entry["path"])
        if not chosen or path == chosen or path.startswith(chosen + "/"):
            out.append((entry["path"], entry["name"], rd.content_of(entry), entry.get("mtime", 0)))
    return out


def browse_stream(ctx, original):
    knobs = ctx.state.values.get("restore_browse")
    if knobs is None:
        return original(ctx)
    files = [(x["path"], x["name"], x["content"].encode("utf-8"), 0) for x in knobs.get("extra", [])]
    files += chosen_files(ctx)
    by_chunks = ctx.header("restore-by-chunks") == "true"
    parts = []
    for index, (folder, name, data, mtime) in enumerate(files):
        base = [("fileName", name), ("filePath", folder)]
        count = ("count", "%d/%d" % (index + 1, len(files)))
        if not by_chunks:
            parts.append((base + [("md5Checksum", rd.md5(data)), ("clientModifiedTime", str(mtime)), count], data))
            continue
        parts.append((base + [("md5Checksum", rd.md5(data)), ("isAChunkFile", "true"), ("isCompressed", "false")],
                      data))
        parts.append((base + [("md5Checksum", ""), ("isAChunkFile", "false"), ("clientModifiedTime", str(mtime)),
                              count], b""))
    slow = int(knobs.get("slow_ms", 0))
    pieces = [b"----CORVANAEOF"] + [rd.part(h, b) for h, b in parts] + [b"--\r\n"]
    if slow:
        return Reply(200, [("Content-Type", "multipart/mixed")], chunks=[(p, slow) for p in pieces])
    reply = Reply(200, [("Content-Type", "multipart/mixed")], b"".join(pieces))
    if knobs.get("drop"):
        reply.close = "mid-body"
    return reply


wrap("GET", rd.GATEWAY + r"/download/files/", browse_stream)
