"""The server's model of backup runs, per device.

Off by default: the batch report, the backup status and the batch upload
answer as before. With the state value "backup_model" set (an object of
knobs, {} for none) the cloud keeps, per device UUID:

  batches:   {batchId: {"status", "noOfFiles", "totalNoOfFiles",
              "crawlTimestamp", "errorCode", "uploads": [[ok, highest restart id], ...]}}
  open:      the batch id last opened (STARTED) and not yet closed

and answers from it:

  - "/backupBatch/save": "STARTED" with an empty batch id opens a new batch
    (its id in the "batchId" header); another status closes the named batch
    (a close of an unknown batch answers 404);
  - "get/backupstatus": last-crawl-time is the crawlTimestamp of the last
    COMPLETED batch (0 when none), status and batchId those of the last
    batch; while the last batch is STARTED a backup-log-element carries its
    restart-id: the highest restart id of the leading run of its upload
    requests that the gateway answered 200 (a refused one ends the run);
  - the gateway's batches: split files whose "fileMD5" is "null" (crawl rows
    carry no digest) are stored when every part matched its own digest;
    each upload request notes whether it was answered 200 and its highest
    restart id under its batch.
  - container jobs ("registerBackupJob"/"updateBackupJob", an update noted
    under the job id it names, "" for none): steps must come
    in order per job (a step below the last one is noted as "out_of_order");
    each step keeps the container name it was reported under.

Knobs: "failed_files": a list of {"fileName", "filePath"} returned as the
backup log element's failed files; "refuse_job_reports": a list of
{"status", "job" (absent: any), "times" (absent: 1)}: a job update with that
status (and job id) is answered 500 and not taken, that many times; "failed_sets_crawl_time": true: a batch
closed FAILED gives last-crawl-time as a COMPLETED one does (a server that
takes the crawl time of every batch it closes).

The model's state can be read back through the control route's requests:
every answer notes "model" with a JSON copy of the device's batches.
"""

import base64
import gzip
import json
import xml.etree.ElementTree as ET

import importlib
import re

from fakecloud import ROUTES, Reply, CLOUD

# routes_data is imported only when the first request comes: importing it
# here would register its routes before those of the modules that load
# after this one, and change their answers.
_patched = []


def rd():
    module = importlib.import_module("routes_data")
    if not _patched:
        _patched.append(module.batch_upload)
        module.batch_upload = batch_upload
    return module


def model(ctx):
    value = ctx.state.values.get("backup_model")
    if value is not None:
        rd()
    return value


def device(ctx, uuid):
    devices = ctx.state.values.setdefault("backup_devices", {})
    return devices.setdefault(uuid or "", {"batches": {}, "order": [], "open": None, "jobs": {}})


def note_model(ctx, dev):
    notes = ctx.record.setdefault("notes", {})
    notes["model"] = json.dumps(dev["batches"])
    notes["jobs"] = json.dumps(dev["jobs"])
    notes["stored"] = json.dumps({(f["path"] or "") + "/" + (f["name"] or ""): rd().md5(rd().content_of(f))
                                  for f in ctx.state.values.get("files", [])})


def contiguous_restart_id(batch):
    """The highest restart id of the leading run of batches the gateway
    answered 200 (a refused batch ends the run)."""
    top = 0
    for ok, highest in batch.get("uploads", []):
        if not ok:
            break
        top = max(top, highest)
    return top


def batch_save(ctx, original):
    if model(ctx) is None:
        return original(ctx)
    status = (ctx.header("batchStatus") or "").upper()
    batch_id = ctx.header("batchId") or ""
    fresh = ctx.state.new_id("batch") if status == "STARTED" and not batch_id else None
    with ctx.state.lock:
        dev = device(ctx, ctx.header("deviceUUID"))
        if fresh:
            batch_id = fresh
            dev["batches"][batch_id] = {"status": "STARTED", "uploads": []}
            dev["order"].append(batch_id)
            dev["open"] = batch_id
        elif batch_id not in dev["batches"]:
            note_model(ctx, dev)
            return Reply(404, [("errorMessage", "no such batch")])
        batch = dev["batches"][batch_id]
        batch["status"] = status
        for key in ("noOfFiles", "totalNoOfFiles", "crawlTimestamp", "errorCode", "uploadedFiles"):
            batch[key] = ctx.header(key) or ""
        if status != "STARTED" and dev["open"] == batch_id:
            dev["open"] = None
        note_model(ctx, dev)
        return Reply(200, [("batchId", batch_id)])


def backup_status(ctx, original):
    if model(ctx) is None:
        return original(ctx)
    if not ctx.header("token") or not ctx.header("deviceUUID"):
        return Reply(400, [("errorMessage", "token and deviceUUID are required")])
    override = ctx.state.values.get("backup_status", {}).get(ctx.header("deviceUUID"))
    if override is not None:
        return original(ctx)
    with ctx.state.lock:
        dev = device(ctx, ctx.header("deviceUUID"))
        closed = ("COMPLETED", "FAILED") if model(ctx).get("failed_sets_crawl_time") else ("COMPLETED",)
        completed = [b for b in dev["order"] if dev["batches"][b]["status"] in closed]
        last_crawl = dev["batches"][completed[-1]].get("crawlTimestamp") if completed else "0"
        root = ET.Element("backup-status-element")
        ET.SubElement(root, "last-crawl-time").text = last_crawl or "0"
        last = dev["order"][-1] if dev["order"] else ""
        ET.SubElement(root, "status").text = dev["batches"][last]["status"] if last else ""
        if last and dev["batches"][last]["status"] == "STARTED":
            log = ET.SubElement(root, "backup-log-element")
            ET.SubElement(log, "id").text = last
            ET.SubElement(log, "restart-id").text = str(contiguous_restart_id(dev["batches"][last]))
            ET.SubElement(log, "status").text = "STARTED"
            failed = ET.SubElement(log, "failed-files-list")
            for f in model(ctx).get("failed_files", []):
                entry = ET.SubElement(failed, "file")
                ET.SubElement(entry, "file-name").text = f.get("fileName", "")
                ET.SubElement(entry, "file-path").text = f.get("filePath", "")
        ET.SubElement(root, "full-backup").text = "false"
        note_model(ctx, dev)
        body = ET.tostring(root, encoding="utf-8", xml_declaration=True)
        return Reply(200, [("Content-Type", "application/xml"), ("batchId", last)], body)


def refused_job_report(ctx, job):
    """True when a "refuse_job_reports" rule refuses this job update (the
    rule's count is used up by it)."""
    if ctx.match.group(2) != "updateBackupJob":
        return False
    with ctx.state.lock:
        for rule in model(ctx).get("refuse_job_reports", []):
            if rule.get("status") != job.get("status"):
                continue
            if "job" in rule and rule["job"] != (ctx.header("jobId") or ""):
                continue
            times = rule.get("times", 1)
            if times <= 0:
                continue
            rule["times"] = times - 1
            return True
    return False


def backup_job(ctx, original):
    if model(ctx) is None:
        return original(ctx)
    try:
        job = json.loads(ctx.body.decode("utf-8"))
    except (ValueError, UnicodeDecodeError):
        return original(ctx)
    if isinstance(job, dict) and refused_job_report(ctx, job):
        ctx.record.setdefault("notes", {})["refused"] = "true"
        return Reply(500, [("errorMessage", "job update refused")])
    reply = original(ctx)
    # An update is the job it names (an update without a job id is noted
    # under ""); a registration is the job the answer opened.
    if ctx.match.group(2) == "updateBackupJob":
        job_id = ctx.header("jobId") or ""
    else:
        job_id = dict(reply.headers).get("JobID") if reply.headers else None
    with ctx.state.lock:
        dev = device(ctx, ctx.header("deviceUUID") or job.get("deviceUUID"))
        steps = dev["jobs"].setdefault(job_id or "", [])
        step = int(job.get("currentStep") or 0)
        if steps and step < steps[-1]["step"]:
            ctx.record.setdefault("notes", {})["out_of_order"] = "true"
        steps.append({"step": step, "status": job.get("status"), "container": job.get("containerName"),
                      "type": job.get("backupJobType")})
    return reply


def batch_upload(ctx):
    reply = _patched[0](ctx)
    if model(ctx) is None:
        return reply
    number = str(ctx.state.values.get("batch_count", 0))
    forced = (rd().batch_knobs(ctx).get("statuses") or {}).get(number)
    ok = reply.status == 200 and (forced is None or int(forced) == 200)
    try:
        sections = rd().parse_batch(ctx.body)
    except ValueError:
        return reply
    chunks = ctx.state.values.get("chunks", {})
    files = []  # (uuid, batch id, restart id)
    for section in sections:
        h = {}
        for name, value in section["headers"]:
            h.setdefault(name, value)
        key = (h.get("file-path"), h.get("file-name"))
        kind = (h.get("isAChunkFile") or "").lower()
        if ok and kind == "false" and h.get("fileMD5") == "null":
            names = section["content"].decode().split(",") if section["content"] else []
            pieces = [base64.b64decode(chunks.get(json.dumps(key) + "/" + n, "")) for n in names]
            if (h.get("isCompressed") or "").lower() == "true":
                pieces = [gzip.decompress(p) if p else p for p in pieces]
            if names and all(pieces):
                rd().store(ctx, key[0], key[1], b"".join(pieces), int(h.get("modified") or 0))
        if kind != "true":
            files.append((h.get("deviceUUID"), h.get("backupBatchId"), int(h.get("restartId") or 0)))
    with ctx.state.lock:
        per_batch = {}
        for uuid, batch_id, restart_id in files:
            per_batch.setdefault((uuid, batch_id), []).append(restart_id)
        for (uuid, batch_id), ids in per_batch.items():
            batch = device(ctx, uuid)["batches"].get(batch_id)
            if batch is not None:
                batch.setdefault("uploads", []).append([ok, max(ids)])
    return reply



def wrap(method, pattern, function):
    """Puts the model's route in front of the built-in one of that pattern
    (found when the first request comes: the modules load in name order)."""
    compiled = re.compile(pattern + r"\Z")
    mine = []

    def original(ctx):
        for m, p, f in ROUTES:
            if m == method and p.pattern == compiled.pattern and f not in mine:
                return f(ctx)
        return Reply(404)

    handler = lambda ctx: function(ctx, original)
    mine.append(handler)
    ROUTES.insert(0, (method, compiled, handler))


wrap("POST", CLOUD + r"/backupBatch/save", batch_save)
wrap("GET", CLOUD + r"/get/backupstatus", backup_status)
wrap("POST", CLOUD + r"/(registerBackupJob|updateBackupJob)/", backup_job)
