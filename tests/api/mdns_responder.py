#!/usr/bin/python3
"""Announces cloud installations by multicast DNS for the discovery tests.

Runs inside the test's network namespace with Debian's python3-zeroconf:

    mdns_responder.py --interface 10.213.0.2 --service acme=10.213.0.2:443 ...

Each --service NAME=ADDRESS[,ADDRESS...]:PORT registers "NAME._ossory._tcp.local."
on the host "NAME-host.local." with those addresses. Prints "ready" once every
service is announced, then serves until standard input closes or a signal
ends it.
"""

import argparse
import ipaddress
import signal
import sys

from zeroconf import IPVersion, ServiceInfo, Zeroconf

TYPE = "_ossory._tcp.local."


def service(text):
    name, rest = text.split("=", 1)
    addresses, port = rest.rsplit(":", 1)
    return name, [ipaddress.ip_address(a).packed for a in addresses.split(",")], int(port)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--interface", action="append", required=True)
    parser.add_argument("--service", action="append", type=service, default=[])
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    zc = Zeroconf(interfaces=args.interface, ip_version=IPVersion.V4Only)
    try:
        for name, addresses, port in args.service:
            zc.register_service(ServiceInfo(TYPE, name + "." + TYPE, port=port, addresses=addresses,
                                            server=name + "-host.local.", properties={"path": "/"}))
        sys.stdout.write("ready\n")
        sys.stdout.flush()
        sys.stdin.read()
    finally:
        zc.close()


if __name__ == "__main__":
    main()
