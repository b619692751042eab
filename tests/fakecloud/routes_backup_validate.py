"""The backup validation route of the test cloud, as a model of the server.

Off by default: the route then echoes the request body, as the plain data
routes always did. With the state value "backup_validate" set (an object of
knobs, {} for none) it answers like the server:

  - every added file whose "checksum" is the MD5 of a file the cloud holds
    (state "files", see routes_data.py) gets an "md5AndDedupedIds" pair of
    the checksum and the stored id "bk-<checksum>";
  - knob "not_to_add": names of added files that come back as "file"
    entries of "files-not-to-add-list";
  - knob "undeclared_child": true to put an element the document does not
    declare into the list (a strict reader must refuse the reply).

  - every deleted file (and everything below a deleted folder) leaves the
    files the cloud holds, as the server marks them deleted.

Each request's record notes "added" and "deleted" (entries per list) and
"complete_backup" (the request header as sent).
"""

import base64
import gzip
import hashlib
import xml.etree.ElementTree as ET

from fakecloud import route, Reply, CLOUD


def held_checksums(ctx):
    sums = set()
    for entry in ctx.state.values.get("files", []):
        sums.add(hashlib.md5(base64.b64decode(entry["content_b64"])).hexdigest())
    return sums


def drop_deleted(ctx, deleted):
    gone = set()
    folders = []
    for f in deleted:
        path, name = f.findtext("file-path") or "", f.findtext("file-name") or ""
        gone.add((path, name))
        if (f.findtext("folder") or "").lower() == "true":
            folders.append(path + "/" + name)
    with ctx.state.lock:
        files = ctx.state.values.get("files", [])
        files[:] = [e for e in files
                    if (e["path"], e["name"]) not in gone
                    and not any(e["path"] == d or e["path"].startswith(d + "/") for d in folders)]


@route("POST", CLOUD + r"/crawl/backup/validate")
def validate(ctx):
    knobs = ctx.state.values.get("backup_validate")
    if knobs is None:
        return Reply(200, [("Content-Type", "application/octet-stream")], ctx.body)
    try:
        root = ET.fromstring(gzip.decompress(ctx.body))
    except (OSError, EOFError, ET.ParseError):
        return Reply(400, [("errorMessage", "not a compressed backup-request document")])
    added = [f for part in root.findall("added-file-list") for f in part.findall("file")]
    deleted = [f for part in root.findall("deleted-file-list") for f in part.findall("file")]
    notes = ctx.record.setdefault("notes", {})
    notes["added"] = str(len(added))
    notes["deleted"] = str(len(deleted))
    notes["complete_backup"] = ctx.header("complete-backup") or ""
    drop_deleted(ctx, deleted)

    reply = ET.Element("backup-response")
    listed = ET.SubElement(reply, "files-not-to-add-list")
    not_to_add = set(knobs.get("not_to_add", []))
    for f in added:
        if (f.findtext("file-name") or "") in not_to_add:
            listed.append(f)
    held = held_checksums(ctx)
    seen = set()
    for f in added:
        checksum = f.findtext("checksum") or ""
        if checksum in held and checksum not in seen:
            seen.add(checksum)
            pair = ET.SubElement(listed, "md5AndDedupedIds")
            ET.SubElement(pair, "key").text = checksum
            ET.SubElement(pair, "value").text = "bk-" + checksum
    if knobs.get("undeclared_child"):
        ET.SubElement(listed, "surprise").text = "x"
    body = gzip.compress(ET.tostring(reply, encoding="utf-8", xml_declaration=True))
    return Reply(200, [("Content-Type", "application/octet-stream")], body)
