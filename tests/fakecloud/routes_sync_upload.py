"""The sync upload worker's folder requests as a server plays them out.

With the state value "sync_folder_answers" set, the cloud's folder/file PUT
("/ossory/cloud/<cloud>/upload") answers the Nth request since the reset
(from 1) by the Nth item of the list; requests past the end of the list, and
every request while the value is absent, get the usual answer of the data
routes (store and 200). An item:
  {"status": 200}                           stored (a folder is recorded)
  {"status": 409, "conflict": "Docs(1)"}    name taken: "upload-conflict"; a
                                            folder is kept under that name
  {"status": 419 | 507 | 420 | 421 | 401}   the refusals, with an errorMessage
  {"close": true}                           the connection ends abruptly
Each answered request notes "folder_answer" with the item's position.
Folders the cloud accepted (a 409 one under its conflict name) are kept in
the state value "folders" as "<path>|<name>" texts; with the sync model on
(routes_sync_model) its tree follows the 409 rename too.
"""

import base64
import re

import fakecloud
from fakecloud import Reply, CLOUD

PUT_PATTERN = CLOUD + r"/upload"


def header_text(ctx, name):
    value = ctx.header(name)
    if value is None:
        return None
    if (ctx.header("header-encoding") or "").lower() == "base64":
        return base64.b64decode(value).decode("utf-8")
    return value


def folder_put(ctx, fallback):
    answers = ctx.state.values.get("sync_folder_answers")
    if answers is None:
        return fallback(ctx)
    with ctx.state.lock:
        number = ctx.state.values.get("sync_folder_count", 0) + 1
        ctx.state.values["sync_folder_count"] = number
    if number > len(answers):
        return fallback(ctx)
    item = answers[number - 1]
    ctx.record.setdefault("notes", {})["folder_answer"] = str(number)
    if item.get("close"):
        return Reply(close="before-status")
    status = int(item.get("status", 200))
    if status == 200:
        if ctx.header("is-folder") == "true":
            entry = "%s|%s" % (header_text(ctx, "file-path"), header_text(ctx, "file-name"))
            with ctx.state.lock:
                ctx.state.values.setdefault("folders", []).append(entry)
            return Reply(200)
        return fallback(ctx)
    if status == 409:
        conflict = item.get("conflict", "")
        if ctx.header("is-folder") == "true" and conflict:
            # The cloud keeps the folder under the name it answers with.
            path = header_text(ctx, "file-path")
            with ctx.state.lock:
                ctx.state.values.setdefault("folders", []).append("%s|%s" % (path, conflict))
            import routes_sync_model
            routes_sync_model.rename_folder(ctx, path, header_text(ctx, "file-name"), conflict,
                                            ctx.header("token"))
        return Reply(409, [("upload-conflict", conflict)])
    return Reply(status, [("errorMessage", "refused by the scenario")])


def install():
    """Puts the folder route in front of the data routes' PUT, keeping theirs
    as the answer when the scenario is off."""
    pattern = re.compile(PUT_PATTERN + r"\Z")
    for index, (method, compiled, function) in enumerate(fakecloud.ROUTES):
        if method == "PUT" and compiled.pattern == pattern.pattern:
            fakecloud.ROUTES.insert(0, ("PUT", pattern, lambda ctx, f=function: folder_put(ctx, f)))
            return
    raise RuntimeError("the data routes' PUT upload route is missing")


install()


# --------------------------------------------------------------------------
# The media delta: with the state value "media_delta_held" true, the answer to
# "/crawl/media" is a gzip "media-response" whose files-not-to-add-list names
# every added media file the cloud already holds (same folder, name and
# digest among the state's "files"); otherwise the data routes' echo.

MEDIA_PATTERN = CLOUD + r"/crawl/media"


def held(ctx, path, name, digest):
    import hashlib
    for f in ctx.state.values.get("files", []):
        if f.get("path") == path and f.get("name") == name:
            return hashlib.md5(base64.b64decode(f["content_b64"])).hexdigest() == digest
    return False


def media_delta(ctx, fallback):
    if not ctx.state.values.get("media_delta_held"):
        return fallback(ctx)
    import gzip
    import xml.etree.ElementTree as ET
    try:
        root = ET.fromstring(gzip.decompress(ctx.body))
    except (OSError, EOFError, ET.ParseError) as e:
        return Reply(400, [("errorMessage", "not a media request: %s" % e)])
    response = ET.Element("media-response")
    # The agent writes the "media-file" entries straight inside the list; a
    # request that wraps them in "media-files" gets its answer wrapped alike.
    wrapped = root.find("./added-file-list/media-files") is not None
    not_to_add = ET.SubElement(response, "files-not-to-add-list")
    if wrapped:
        not_to_add = ET.SubElement(not_to_add, "media-files")
    added = []
    for entry in (root.findall("./added-file-list/media-file") +
                  root.findall("./added-file-list/media-files/media-file")):
        name = entry.findtext("file-name")
        path = entry.findtext("file-path")
        added.append("%s|%s" % (path, name))
        if held(ctx, path, name, entry.findtext("checksum")):
            not_to_add.append(entry)
    ctx.record.setdefault("notes", {})["media_added"] = ",".join(added)
    body = gzip.compress(ET.tostring(response, encoding="utf-8"), mtime=0)
    return Reply(200, [("Content-Type", "application/octet-stream")], body)


def install_media():
    pattern = re.compile(MEDIA_PATTERN + r"\Z")
    for method, compiled, function in list(fakecloud.ROUTES):
        if method == "POST" and compiled.pattern == pattern.pattern:
            fakecloud.ROUTES.insert(0, ("POST", pattern, lambda ctx, f=function: media_delta(ctx, f)))
            return
    raise RuntimeError("the data routes' media delta route is missing")


install_media()
