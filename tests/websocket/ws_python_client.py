"""python's websockets (Debian's python3-websockets) against the qxhost test
server. Usage: /usr/bin/python3 ws_python_client.py PORT SCENARIO...
Prints one JSON line per scenario: {"scenario", "ok", "detail"}; exits 1 if
any failed. Every wait is bounded, so a silent server fails, not hangs."""
import asyncio
import json
import sys
import urllib.request

import websockets

PORT = int(sys.argv[1])
BASE = "ws://127.0.0.1:%d/" % PORT


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


async def kind(ws, binary=False):
    """The server's is_binary|websocket_protocol for one message, and its type."""
    await ws.send(b"kind" if binary else "kind")
    reply = await asyncio.wait_for(ws.recv(), 5)
    return reply


async def chosen(offer):
    async with websockets.connect(BASE, subprotocols=offer, compression=None, open_timeout=5) as ws:
        return ws.subprotocol, await kind(ws), await kind(ws, binary=True)


async def subprotocol():
    got = await chosen(["x", "chat"])
    expect(got == ("chat", "false|chat", b"true|chat"), repr(got))
    return repr(got)


async def clients_order():
    got = await chosen(["v2.json", "chat"])
    expect(got == ("v2.json", "false|v2.json", b"true|v2.json"), repr(got))
    return repr(got)


async def none_matches():
    # No Sec-WebSocket-Protocol in the answer: this client goes on without one.
    got = await chosen(["x", "Chat"])
    expect(got == (None, "false|nil", b"true|nil"), repr(got))
    return repr(got)


async def types():
    async with websockets.connect(BASE, compression=None, open_timeout=5) as ws:
        got = []
        for message in ("caf\u00e9", b"valid", b"\xff\x00\xc0\x80", "bytes"):
            await ws.send(message)
            got.append(await asyncio.wait_for(ws.recv(), 5))
    expect(got == ["caf\u00e9", b"valid", b"\xff\x00\xc0\x80", b"\xff\xfe"], repr(got))
    return repr(got)


async def push_binary():
    async with websockets.connect(BASE, compression=None, open_timeout=5) as ws:
        count = await asyncio.to_thread(
            lambda: urllib.request.urlopen("http://127.0.0.1:%d/pushbin?valid" % PORT, timeout=5).read())
        got = await asyncio.wait_for(ws.recv(), 5)
    expect(count == b"1" and got == b"valid", repr((count, got)))
    return repr(got)


SCENARIOS = {"subprotocol": subprotocol, "clientsOrder": clients_order, "noneMatches": none_matches,
             "types": types, "pushBinary": push_binary}

failed = 0
for name in sys.argv[2:]:
    try:
        detail = asyncio.run(SCENARIOS[name]())
        ok = True
    except Exception as e:  # noqa: BLE001 - every failure is the scenario's result
        detail, ok = "%s: %s" % (type(e).__name__, e), False
        failed += 1
    print(json.dumps({"scenario": name, "ok": ok, "detail": detail}), flush=True)
sys.exit(1 if failed else 0)
