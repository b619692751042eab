"""The sync model of the test cloud, on while the state value "sync_model" is
set (an object); without it the crawl-start and delta routes answer as the
other modules say.

State "sync_model":
  tree:        {"<path>|<name>": {"path", "name", "md5", "rev", "folder", "deleted"}}
               the server's tree (paths with "/" between the components; the
               bytes of a file live in the state value "files" of routes_data,
               from where downloads serve them)
  held:        {"<device>": {"<path>|<name>": rev}} the revision of each entry
               a device holds (a device is its "token" header)
  mini_clouds: {"restricted": [[id, name], ...], "allowed": [[id, name], ...]}
  hostile:     {"deleted": [[path, name]], "download": [[path, name]],
                "not_to_add": [[path, name]], "rename": [[path, old, new]]}
               entries added to every delta answer as they stand (the
               request's note "hostile" counts the entries it was given)
  exact_paths: true: the tree compares folder paths as texts, as a server
               that keeps what devices send ("Corvana\\a" and "Corvana/a"
               are two folders); otherwise "\\" and "/" are one separator

A delta applies the device's lists and answers (what an answer gave a device
counts once a later delta of the same mini cloud names a last successful
crawl at or after it; a device whose run died first gets it again:
"journal" keeps the undo, per mini cloud; a delta naming no last successful
crawl, 0, is a first run: the device holds nothing of the delta's scope but
what it lists):
  download-file-list     entries changed by others (a revision the device lacks)
  deleted-file-list      entries deleted by others that the device holds
  files-not-to-add-list  new entries whose content the server has already
  rename-list            entries changed on both sides: the device's copy gets
                         the name the cloud picks, "<stem>(conflict-<rev>)<ext>",
                         and the server's version is downloaded
A folder PUT answered 409 with a conflict name (routes_sync_upload) moves the
folder's entry to that name (rename_folder).
An upload that stores a file (routes_data.store) records the uploading
device's revision of it (the device: the "token" of the batch section, or
of the request) and the device under "uploaders" ({"<path>|<name>": device}).
"""

import gzip
import xml.etree.ElementTree as ET

import routes_data
from fakecloud import ROUTES, Reply, CLOUD, route

MINE = []


def int_text(text):
    try:
        return int(text or 0)
    except ValueError:
        return 0


class Recording(dict):
    """A device's held revisions that notes each entry's value before its
    first change in this answer (None: not held)."""

    def __init__(self, held, before):
        super().__init__()
        self.held = held
        self.before = before

    def note(self, k):
        if k not in self.before:
            self.before[k] = self.held.get(k)

    def __setitem__(self, k, v):
        self.note(k)
        self.held[k] = v

    def pop(self, k, *default):
        self.note(k)
        return self.held.pop(k, *default)

    def get(self, k, default=None):
        return self.held.get(k, default)

    def __contains__(self, k):
        return k in self.held


def stored(ctx, f):
    m = model(ctx)
    for entry in routes_data.stored_files(ctx):
        if key_in(m, entry["path"], entry["name"]) == key_in(m, f["path"], f["name"]):
            return routes_data.md5(routes_data.content_of(entry)) == f["md5"]
    return False


def model(ctx):
    value = ctx.state.values.get("sync_model")
    return value if isinstance(value, dict) else None


def norm(path):
    return (path or "").replace("\\", "/")


def key_of(path, name):
    return norm(path) + "|" + (name or "")


def key_in(m, path, name):
    """The tree's key of an entry (see "exact_paths")."""
    if m is not None and m.get("exact_paths"):
        return (path or "") + "|" + (name or "")
    return key_of(path, name)


def delegate(ctx, function):
    """Answers as the first other route that matches."""
    for method, pattern, other in ROUTES:
        if other in MINE or method != ctx.record["method"]:
            continue
        match = pattern.match(ctx.record["path"])
        if match:
            ctx.match = match
            return other(ctx)
    return Reply(404)


def first(pattern_method, pattern):
    def register(function):
        route(pattern_method, pattern)(function)
        ROUTES.insert(0, ROUTES.pop())
        MINE.append(function)
        return function
    return register


def conflict_name(name, rev):
    dot = name.rfind(".")
    if dot <= 0:
        return "%s(conflict-%d)" % (name, rev)
    return "%s(conflict-%d)%s" % (name[:dot], rev, name[dot:])


def files_of(root, tag):
    element = root.find(tag)
    out = []
    if element is None:
        return out
    for f in element.findall("file"):
        out.append({"path": f.findtext("file-path") or "", "name": f.findtext("file-name") or "",
                    "md5": f.findtext("checksum") or "null",
                    "folder": (f.findtext("folder") or "").lower() == "true"})
    return out


def in_scope(path, scope, mini_clouds):
    parts = norm(path).split("/")
    inside = parts[1] if len(parts) > 1 else None
    if scope is None:
        return inside not in mini_clouds
    return inside == scope


def add_file(parent, entry):
    f = ET.SubElement(parent, "file")
    for tag, value in (("file-name", entry["name"]), ("file-path", entry["path"]),
                       ("checksum", entry.get("md5") or "null"), ("meta-data", "null"),
                       ("modified-timestamp", "1"), ("folder", "true" if entry.get("folder") else "false"),
                       ("exists", "true"), ("file-revision-id", str(entry.get("rev", 0)))):
        ET.SubElement(f, tag).text = value


@first("POST", CLOUD + r"/crawl/initiate")
def model_initiate(ctx):
    m = model(ctx)
    if m is None:
        return delegate(ctx, model_initiate)
    root = ET.Element("mini-clouds-complete")
    clouds = m.get("mini_clouds", {})
    for group, tag in (("restricted", "mini-cloud-restricted"), ("allowed", "mini-cloud-allowed")):
        element = ET.SubElement(root, tag)
        for cloud_id, name in clouds.get(group, []):
            mc = ET.SubElement(element, "mini-cloud")
            ET.SubElement(mc, "mini-cloud-id").text = str(cloud_id)
            ET.SubElement(mc, "mini-cloud-name").text = name
            ET.SubElement(mc, "creation-time").text = "1"
    return Reply(200, [("Content-Type", "text/xml; charset=UTF-8")], ET.tostring(root, encoding="utf-8"))


def model_delta(ctx):
    m = model(ctx)
    if m is None:
        return delegate(ctx, model_delta)
    try:
        root = ET.fromstring(gzip.decompress(ctx.body))
    except (OSError, ET.ParseError, EOFError):
        return Reply(400)
    device = ctx.header("token") or "device"
    cloud_id = ctx.header("multi-cloud-id") or "0"
    crawl = int_text(root.findtext("crawl-timestamp"))
    confirmed = int_text(root.findtext("last-succesful-crawl-timestamp"))
    names = {str(i): n for i, n in m.get("mini_clouds", {}).get("allowed", [])}
    scope = None if cloud_id == "0" else names.get(cloud_id)
    with ctx.state.lock:
        tree = m.setdefault("tree", {})
        held = m.setdefault("held", {}).setdefault(device, {})
        # What earlier answers gave a device counts as delivered once a run
        # after them finished (its crawl time comes back as the last
        # successful one); a run that died before it undoes them.
        # Each mini cloud's deltas confirm its own answers.
        journal = m.setdefault("journal", {}).setdefault(device, [])
        mine = [j for j in journal if j.get("scope", "0") == cloud_id]
        for entry in reversed([j for j in mine if confirmed < j["crawl"] != crawl]):
            for k, rev in entry["before"].items():
                if rev is None:
                    held.pop(k, None)
                else:
                    held[k] = rev
        journal[:] = [j for j in journal if j.get("scope", "0") != cloud_id or j["crawl"] == crawl]
        if confirmed == 0:
            # No successful crawl behind the device (its first run, or one
            # that starts again from an empty or a new folder): it holds
            # nothing of this scope but what it lists now, and is sent the
            # rest of what the cloud holds.
            minis = set(names.values())
            for k in [k for k in held if in_scope(tree[k]["path"] if k in tree else k.split("|")[0],
                                                  scope, minis)]:
                held.pop(k)
        before = {}
        journal.append({"crawl": crawl, "scope": cloud_id, "before": before})
        held = Recording(held, before)
        out = {"deleted": [], "download": [], "not_to_add": [], "rename": []}
        handled = set()
        for kind in ("new-file-list", "modified-file-list"):
            for f in files_of(root, kind):
                k = key_in(m, f["path"], f["name"])
                handled.add(k)
                e = tree.get(k)
                if e and not e["deleted"]:
                    if e["md5"] == f["md5"]:
                        # Not to add: only content the cloud really holds.
                        if kind == "new-file-list" and (f["folder"] or stored(ctx, f)):
                            out["not_to_add"].append(f)
                        held[k] = e["rev"]
                        continue
                    if held.get(k) != e["rev"] and not f["folder"]:
                        out["rename"].append({"path": f["path"], "old": f["name"],
                                              "new": conflict_name(f["name"], e["rev"])})
                        out["download"].append(e)
                        held[k] = e["rev"]
                        continue
                rev = (e["rev"] if e else 0) + 1
                tree[k] = {"path": f["path"], "name": f["name"], "md5": f["md5"], "rev": rev,
                           "folder": f["folder"], "deleted": False}
                held[k] = rev
        for f in files_of(root, "deleted-file-list"):
            k = key_in(m, f["path"], f["name"])
            handled.add(k)
            e = tree.get(k)
            if e and not e["deleted"] and held.get(k) == e["rev"]:
                e["deleted"] = True
                e["rev"] += 1
                files = routes_data.stored_files(ctx)
                files[:] = [x for x in files if key_in(m, x["path"], x["name"]) != k]
            held.pop(k, None)
        for k, e in sorted(tree.items()):
            if k in handled or not in_scope(e["path"], scope, set(names.values())):
                continue
            if e["deleted"]:
                if k in held:
                    out["deleted"].append(e)
                    held.pop(k)
            elif held.get(k) != e["rev"]:
                out["download"].append(e)
                held[k] = e["rev"]
    hostile = m.get("hostile", {})
    for path, name in hostile.get("deleted", []):
        out["deleted"].append({"path": path, "name": name})
    for path, name in hostile.get("download", []):
        out["download"].append({"path": path, "name": name})
    for path, name in hostile.get("not_to_add", []):
        out["not_to_add"].append({"path": path, "name": name})
    for path, old, new in hostile.get("rename", []):
        out["rename"].append({"path": path, "old": old, "new": new})
    if hostile:
        ctx.record.setdefault("notes", {})["hostile"] = str(sum(len(v) for v in hostile.values()))

    reply = ET.Element("crawl-response")
    for tag, entries in (("deleted-file-list", out["deleted"]), ("download-file-list", out["download"]),
                         ("files-not-to-add-list", out["not_to_add"])):
        element = ET.SubElement(reply, tag)
        for entry in entries:
            add_file(element, entry)
    renames = ET.SubElement(reply, "rename-list")
    for r in out["rename"]:
        f = ET.SubElement(renames, "file")
        for tag, value in (("old_file-name", r["old"]), ("new_file-name", r["new"]), ("file-path", r["path"]),
                           ("checksum", "null"), ("meta-data", "null"), ("modified-timestamp", "1"),
                           ("folder", "false"), ("exists", "true")):
            ET.SubElement(f, tag).text = value
    body = gzip.compress(ET.tostring(reply, encoding="utf-8"))
    return Reply(200, [("Content-Type", "application/octet-stream")], body)


first("POST", CLOUD + r"/crawl/delta")(model_delta)
first("POST", CLOUD + r"/crawl/mc/delta")(model_delta)

def rename_folder(ctx, path, old, new, device):
    """A folder the cloud stored under another name (its answer 409 with the
    name it picked): the tree holds it under that name, held by the device."""
    m = model(ctx)
    if m is None:
        return
    with ctx.state.lock:
        tree = m.setdefault("tree", {})
        e = tree.pop(key_in(m, path, old), None)
        rev = (e["rev"] if e else 0) + 1
        k = key_in(m, path, new)
        tree[k] = {"path": path if m.get("exact_paths") else norm(path), "name": new, "md5": (e or {}).get("md5", "null"), "rev": rev,
                   "folder": True, "deleted": False}
        held = m.setdefault("held", {}).setdefault(device or "device", {})
        held.pop(key_in(m, path, old), None)
        held[k] = rev


_plain_store = routes_data.store


def store_with_revision(ctx, path, name, content, mtime=0, device=None):
    _plain_store(ctx, path, name, content, mtime, device)
    m = model(ctx)
    if m is None:
        return
    with ctx.state.lock:
        k = key_in(m, path, name)
        tree = m.setdefault("tree", {})
        digest = routes_data.md5(content)
        e = tree.get(k)
        if e is None or e["deleted"] or e["md5"] != digest:
            e = {"path": path, "name": name, "md5": digest, "rev": (e["rev"] if e else 0) + 1, "folder": False,
                 "deleted": False}
            tree[k] = e
        # A batch carries the token in each section; a single upload as a
        # request header.
        device = device or ctx.header("token") or ctx.header("deviceUUID") or "device"
        m.setdefault("held", {}).setdefault(device, {})[k] = e["rev"]
        m.setdefault("uploaders", {})[k] = device


routes_data.store = store_with_revision
