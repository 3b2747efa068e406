#!/usr/bin/python3
"""Opens a web monitor's WebSocket with the session cookie, sends the cookie
message and prints the type of every JSON message that comes within the
given seconds (or "Closed"), one a line; an XML message as "XML" and its
first record's name, a binary packet as "Binary" and its size.

usage: web_monitor.py URL COOKIE SECONDS
"""
import asyncio
import json
import re
import sys

import websockets


async def main(url, cookie, seconds):
    headers = [("Cookie", "usid=" + cookie)] if cookie else []
    async with websockets.connect(url, subprotocols=["cvn"], extra_headers=headers, compression=None,
                                  ping_interval=None) as link:
        await link.send(json.dumps({"MessageType": "cvn:CookieMonitorIdentification", "CookieValue": cookie}))
        loop = asyncio.get_running_loop()
        end = loop.time() + seconds
        while True:
            try:
                text = await asyncio.wait_for(link.recv(), max(0.01, end - loop.time()))
            except asyncio.TimeoutError:
                return
            except websockets.exceptions.ConnectionClosed:
                print("Closed", flush=True)
                return
            if isinstance(text, bytes):
                print("Binary", len(text), flush=True)
                continue
            try:
                message = json.loads(text)
                print(message.get("MessageType", "?"), message.get("User", ""), flush=True)
            except ValueError:
                # An XML message: its first record's name.
                found = re.search(r"<cvn:Message[^>]*><(cvn:[A-Za-z]+)", text)
                print("XML", found.group(1) if found else "?", flush=True)


asyncio.run(main(sys.argv[1], sys.argv[2], float(sys.argv[3])))
