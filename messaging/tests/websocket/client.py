"""A WebSocket client on python3-websockets for the interop suite.

  client.py <url> session <cookie> <stale cookie>
  client.py <url> refuse <subprotocol> <origin or ->
Prints one line per event; exits 2 when it gives up waiting.
"""
import asyncio
import json
import sys

import websockets


def login(cookie, size):
    text = json.dumps({"MessageType": "cvn:CookieMonitorIdentification", "CookieValue": cookie},
                      separators=(",", ":"))
    return text + " " * max(0, size - len(text))


def describe(data):
    message = json.loads(data)
    if message["MessageType"] == "Fill":
        return "message Fill %d" % len(data.encode("utf-8"))
    user = " " + message["User"] if "User" in message else ""
    return "message " + message["MessageType"] + user


async def session(url, cookie, stale):
    async with websockets.connect(url, subprotocols=["cvn"], compression=None, ping_interval=None,
                                  max_size=1 << 20) as ws:
        print("protocol", ws.subprotocol, flush=True)
        for size in (125, 126, 65535, 65536):
            await ws.send(login(cookie, size))
        await ws.send(login(stale, 0))
        for _ in range(9):
            print(describe(await ws.recv()), flush=True)
        pong = await ws.ping(b"cvn-ping")
        await asyncio.wait_for(pong, 10)
        print("pong cvn-ping", flush=True)
        await ws.close(1000)
        print("close", ws.close_code, flush=True)


async def refuse(url, protocol, origin):
    try:
        async with websockets.connect(url, subprotocols=[protocol], compression=None,
                                      origin=None if origin == "-" else origin) as ws:
            print("open", flush=True)
            await ws.close(1000)
    except websockets.exceptions.InvalidStatusCode as error:
        print("refused", error.status_code, flush=True)


async def main():
    url, mode, first, second = sys.argv[1:5]
    work = session(url, first, second) if mode == "session" else refuse(url, first, second)
    try:
        await asyncio.wait_for(work, 20)
    except asyncio.TimeoutError:
        print("timeout", flush=True)
        sys.exit(2)


asyncio.run(main())
