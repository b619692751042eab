"""Control-plane documents of the test cloud: the group policy, a file's
backup id, the backup status, the containers, the device records and list,
the backed-up base folders, the account's storage use and the push
notifications.

Every document is built with Python's own XML library. The answers come from
the state (POST /_control/state merges values; reset clears them); without a
value the defaults below apply:

  "devices":        [{"device-id", "device-uuid", "device-name", "device-os-type",
                      "userName", "is-blocked"}, ...]
  "containers":     [{"containerName", "containerType", ...}, ...]
  "backup_status":  {deviceUUID: {"last-crawl-time", "status", "full-backup", "batchId"}}
                    a device without an entry is answered 404 (no backup job yet)
  "base_folders":   [{"file-name", "file-path", "backupId"}, ...]
  "folders":        [{"folder-name", "size", "total-files-count"}, ...]
  "notifications":  {userName: [{"action-by-user", "action", "timestamp", "display-msg"}, ...]}
  "group_policies": how many policies the device-policy list holds (default 1)
  "group_policy_name": the name of the first of them (default "Engineering")
  "group_policy_gateway": when set, the one privacy gateway (type "both") of those
                    policies instead of the fixture's two unreachable ones
  "sync_policy":    {"policygroupName", "last-modified-timestamp", "policy-refresh" ("hh:mm"),
                     "sync-interval", "sync-enable-automatic", "gateway", ...} children of the
                    sync policy document (beside one sync gateway, "localhost" unless
                    "gateway" names another, no vaults and the filter "all"); without it
                    the sync policy request is answered 404
"""

import copy
import functools
import pathlib
import xml.etree.ElementTree as ET
from urllib.parse import unquote

from fakecloud import route, Reply, CLOUD

FIXTURE = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "group-policy.xml"

# XML answers without a charset: the document's declaration (UTF-8) decides.
XML = ("Content-Type", "application/xml")

DEFAULT_DEVICES = [
    {"device-id": "11", "device-name": "laptop", "is-blocked": "false", "device-os-type": "Linux",
     "device-uuid": "dev-1", "userName": "alice"},
    {"device-id": "12", "device-name": "B\u00fcro-PC", "is-blocked": "true", "device-os-type": "Windows 10",
     "device-uuid": "dev-2", "userName": "alice"},
]

DEFAULT_CONTAINERS = [
    {"backupPolicyName": "Engineering", "containerLocation": "/srv/backup", "containerName": "home",
     "containerType": "folder", "groupName": "eng"},
]

DEFAULT_BASE_FOLDERS = [
    {"file-name": "Documents", "file-path": "ROOT/home/alice", "backupId": "bk-1"},
    {"file-name": "B\u00fcro", "file-path": "ROOT/home/alice", "backupId": "bk-2"},
]

DEFAULT_FOLDERS = [
    {"folder-name": "Documents", "size": "1.5", "total-files-count": "10"},
    {"folder-name": "Pictures", "size": "2.25", "total-files-count": "4"},
]


def value(ctx, name, default):
    with ctx.state.lock:
        return copy.deepcopy(ctx.state.values.get(name, default))


def document(root):
    return ET.tostring(root, encoding="utf-8", xml_declaration=True)


def element(parent, tag, children):
    """Appends <tag> with one text child per (name, value) pair."""
    node = ET.SubElement(parent, tag) if parent is not None else ET.Element(tag)
    for name, text in children.items():
        ET.SubElement(node, name).text = str(text)
    return node


def requires(*names):
    """The route answers 400, naming it, when a required request header is
    missing or empty."""
    def wrap(function):
        @functools.wraps(function)
        def checked(ctx):
            for name in names:
                if not ctx.header(name):
                    return Reply(400, [("errorMessage", "missing header " + name)])
            return function(ctx)
        return checked
    return wrap


# --- Backup policy


def fixture_policy(ctx):
    root = ET.parse(FIXTURE).getroot()
    gateway = value(ctx, "group_policy_gateway", None)
    if gateway is not None:
        gateways = root.find("qnPrivacyGatewayMappingElement/qnPrivacyGatewayElementsList")
        for old in list(gateways):
            gateways.remove(old)
        element(gateways, "QNPrivacyGatewayElement", {"name": gateway, "type": "both"})
    return root


@route("GET", CLOUD + r"/groupPolicy")
@requires("token", "deviceUUID")
def group_policy(ctx):
    if value(ctx, "group_policy_gateway", None) is None:
        return Reply(200, [XML], FIXTURE.read_bytes())
    return Reply(200, [XML], document(fixture_policy(ctx)))


@route("GET", CLOUD + r"/get/deviceBackupPolicy/")
@requires("token", "deviceUUID")
def device_backup_policy(ctx):
    root = ET.Element("qn-group-policy-element-list")
    for index in range(int(value(ctx, "group_policies", 1))):
        policy = fixture_policy(ctx)
        name = value(ctx, "group_policy_name", "Engineering")
        policy.find("policygroupName").text = name if index == 0 else "%s-%d" % (name, index)
        root.append(policy)
    return Reply(200, [XML], document(root))


@route("GET", CLOUD + r"/groupSyncPolicy")
@requires("token", "deviceUUID")
def group_sync_policy(ctx):
    policy = value(ctx, "sync_policy", None)
    if policy is None:
        return Reply(404, [("errorMessage", "no sync policy")])
    root = ET.Element("quillon-group-sync-policyelement")
    # The gateway, vault and filter records every sync policy carries.
    gateways = ET.SubElement(ET.SubElement(root, "qnPrivacyGatewayMappingElement"), "qnPrivacyGatewayElementsList")
    element(gateways, "QNPrivacyGatewayElement", {"name": policy.pop("gateway", "localhost"), "type": "sync"})
    ET.SubElement(root, "DunmereList")
    element(root, "inclusionFilterElement", {"filterName": "all"})
    for name, text in policy.items():
        ET.SubElement(root, name).text = str(text)
    return Reply(200, [XML], document(root))


# --- Backup ids, status and containers


@route("GET", CLOUD + r"/files/chunk/")
@requires("token", "fileName", "filePath")
def backup_id(ctx):
    key = "backup-id:%s/%s" % (ctx.header("filePath"), ctx.header("fileName"))
    with ctx.state.lock:
        known = ctx.state.values.get(key)
    if known is None:
        known = ctx.state.new_id("bk")
        with ctx.state.lock:
            known = ctx.state.values.setdefault(key, known)
    root = element(None, "backup-file", {"file-name": ctx.header("fileName"),
                                         "file-path": ctx.header("filePath"),
                                         "folder": "false", "exists": "true", "backupId": known})
    return Reply(200, [XML, ("backupId", known)], document(root))


@route("GET", CLOUD + r"/get/backupstatus")
@requires("token", "deviceUUID")
def backup_status(ctx):
    status = value(ctx, "backup_status", {}).get(ctx.header("deviceUUID"))
    if status is None:
        # No backup job yet: the batch id to start with comes along.
        return Reply(404, [("batchId", ctx.state.new_id("batch"))])
    batch_id = status.pop("batchId", None) or ctx.state.new_id("batch")
    root = element(None, "backup-status-element", status)
    return Reply(200, [XML, ("batchId", batch_id)], document(root))


@route("POST", CLOUD + r"/getContainer/")
@requires("deviceUUID")
def containers(ctx):
    root = ET.Element("device-container-list-element")
    for container in value(ctx, "containers", DEFAULT_CONTAINERS):
        container.setdefault("deviceUUID", ctx.header("deviceUUID"))
        element(root, "device-container", container)
    return Reply(200, [XML], document(root))


# --- Devices


@route("GET", CLOUD + r"/getDeviceInfo/(?P<uuid>[^/]+)")
@requires("token")
def device_info(ctx):
    uuid = unquote(ctx.match.group("uuid"))
    for device in value(ctx, "devices", DEFAULT_DEVICES):
        if device.get("device-uuid") == uuid:
            return Reply(200, [XML], document(element(None, "device-info", device)))
    return Reply(404, [("errorMessage", "no such device")])


@route("GET", CLOUD + r"/device/all/")
def device_list(ctx):
    root = ET.Element("devices")
    for device in value(ctx, "devices", DEFAULT_DEVICES):
        element(root, "device-info", device)
    return Reply(200, [XML], document(root))


# --- Backed-up base folders


@route("GET", CLOUD + r"/backup/base/all")
@requires("token")
def base_folders(ctx):
    with_ids = (ctx.header("backupIdEnabled") or "").lower() == "true"
    root = ET.Element("files")
    for folder in value(ctx, "base_folders", DEFAULT_BASE_FOLDERS):
        entry = {"file-name": folder["file-name"], "file-path": folder["file-path"],
                 "folder": "true", "exists": "true"}
        if with_ids and folder.get("backupId"):
            entry["backupId"] = folder["backupId"]
        element(root, "file", entry)
    return Reply(200, [XML], document(root))


# --- Storage use (the cloud segment directly, without "/ossory/cloud")


@route("GET", r"/(?P<cloud>[^/]+)/files/root")
def storage_info(ctx):
    root = ET.Element("cloud-information")
    ET.SubElement(root, "cloud-name").text = ctx.match.group("cloud")
    folders = value(ctx, "folders", DEFAULT_FOLDERS)
    if folders:
        listing = ET.SubElement(root, "folder-list")
        for folder in folders:
            element(listing, "folder-info", folder)
    return Reply(200, [XML], document(root))


# --- Push notifications


@route("GET", CLOUD + r"/get/allnotif/user/(?P<user>[^/]+)/")
@requires("token")
def notifications(ctx):
    user = unquote(ctx.match.group("user"))
    root = ET.Element("push-notification-list")
    for note in value(ctx, "notifications", {}).get(user, []):
        element(root, "push-notification-element", note)
    return Reply(200, [XML], document(root))
