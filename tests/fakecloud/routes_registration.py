"""Device registration, the device-certificate check and the cloud-address
lookup service, as the server side plays them.

State values the tests may set (POST /_control/state):
  "reg_users":   {"user": "password"}     accounts (default: alice / "Pa55 wörd")
  "silent_users": ["user", ...]           accounts that register without a password
  "reg_headers": {"name": "value"}        reply headers of a 201 that replace the defaults
  "dns":         {"cloud": {"PUBLIC_IP": "...", ...}}  lookup answers; other clouds get 404
  "dns_delay_ms": n                       the lookup answers after n ms

Two more listeners serve the registration address tests: "local2" on
127.0.0.2 and "public3" on 127.0.0.3.
"""

import hashlib
import threading
import time
import xml.etree.ElementTree as ET

from fakecloud import CLOUD, Reply, listener, route

listener("local2", "127.0.0.2")
listener("public3", "127.0.0.3")

DEFAULT_USERS = {"alice": "Pa55 w\u00f6rd"}
DEFAULT_HEADERS = [
    ("sync-enabled", "true"),
    ("backup-enabled", "false"),
    ("isLdapEnabled", "false"),
    ("restore-enabled", "true"),
    ("serverBackup-enabled", "true"),
    ("isExternalStorageSelected", "false"),
    ("uiVersion", "2"),
]


def registration_reply(ctx, device):
    """201 with the device as stored, a fresh token and the account flags."""
    stored = ET.Element("dev-reg-info")
    info = ET.SubElement(stored, "device-info")
    ET.SubElement(info, "device-id").text = ctx.state.new_id("device")
    for child in device:
        ET.SubElement(info, child.tag).text = child.text
    ET.SubElement(info, "decoupled").text = "false"
    overrides = ctx.state.values.get("reg_headers", {})
    headers = [("token", ctx.state.new_id("regtoken")), ("cloudName", ctx.match.group("cloud"))]
    headers += [(n, overrides.get(n, v)) for n, v in DEFAULT_HEADERS]
    headers += [(n, v) for n, v in overrides.items() if n not in dict(DEFAULT_HEADERS)]
    headers.append(("Content-Type", "application/xml; charset=UTF-8"))
    return Reply(201, headers, ET.tostring(stored, encoding="utf-8"))


@route("POST", CLOUD + r"/register/device")
def register_device(ctx):
    if (ctx.header("Content-Type") or "").split(";")[0].strip() != "application/xml":
        return Reply(400, [("errorMessage", "not XML")])
    try:
        device = ET.fromstring(ctx.body)
    except ET.ParseError:
        return Reply(400, [("errorMessage", "body is not XML")])
    if device.tag != "device-info":
        return Reply(400, [("errorMessage", "not a device-info document")])
    user = ctx.header("userName") or ""
    digest = ctx.header("password") or ""
    users = ctx.state.values.get("reg_users", DEFAULT_USERS)
    if digest == "":
        if user not in ctx.state.values.get("silent_users", []):
            return Reply(401)
    elif user not in users or hashlib.sha512(users[user].encode("utf-8")).hexdigest() != digest:
        return Reply(401)
    uuid = device.findtext("device-uuid") or ""
    with ctx.state.lock:
        registered = ctx.state.values.setdefault("registered_devices", [])
        if uuid in registered and ctx.header("firstRegistration") != "true":
            return Reply(409)
        if uuid not in registered:
            registered.append(uuid)
    return registration_reply(ctx, device)


@route("POST", CLOUD + r"/validateCertificate/")
def validate_certificate(ctx):
    # A DER certificate starts with a SEQUENCE.
    valid = len(ctx.body) > 0 and ctx.body[0] == 0x30
    return Reply(200, [("certAuth", "true" if valid else "false")])


_lookups_lock = threading.Lock()
_lookups_in_flight = [0]


@route("GET", r"/DnsAPI/api/cloud/ip/(?P<cloud>[^/]+)")
def lookup(ctx):
    """The address-lookup service. Two lookups at the same time are answered
    409, so a test sees any overlap."""
    with _lookups_lock:
        overlapping = _lookups_in_flight[0] > 0
        _lookups_in_flight[0] += 1
    try:
        delay = int(ctx.state.values.get("dns_delay_ms", 0))
        if delay:
            time.sleep(delay / 1000.0)
        if overlapping:
            return Reply(409, [("errorMessage", "another lookup is in flight")])
        answer = ctx.state.values.get("dns", {}).get(ctx.match.group("cloud"))
        if answer is None:
            return Reply(404)
        return Reply(200, list(answer.items()), b"<ignored/>")
    finally:
        with _lookups_lock:
            _lookups_in_flight[0] -= 1
