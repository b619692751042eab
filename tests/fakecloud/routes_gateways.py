"""Privacy gateways and storage vaults on their own loopback addresses.

Four more listeners, "gw1".."gw4" on 127.0.0.4..127.0.0.7, play gateways and
vault servers for the choice of a transfer address. They answer the ping
routes of the core ("/ZantrexBuilder/ping/" and "/ossory/ping/", 200); tests
shape each listener's answer with scenario rules that name it, for example
{"listener": "gw1", "path": "/ZantrexBuilder/ping/", "delay_ms": 300} or
{"listener": "gw3", "path": "/ossory/ping/", "status": 400}.
"""

from fakecloud import listener

GATEWAY_LISTENERS = {"gw1": "127.0.0.4", "gw2": "127.0.0.5", "gw3": "127.0.0.6", "gw4": "127.0.0.7"}

for _name, _address in GATEWAY_LISTENERS.items():
    listener(_name, _address)
