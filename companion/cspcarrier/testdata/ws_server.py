#!/usr/bin/python3
"""WebSocket test server (python3-websockets) over TLS for the carrier tests.

Usage: ws_server.py PORT CERT KEY. Serves subprotocols "qs-stream-v1" and "qs-media-access-v1" with no
compression and no size limit, and prints one line per event:
"listening", "msg N" for each message received (its size), "closed CODE",
"pong". The path picks the behaviour:
  /relay/   echo every message back (also /media/)
  /big/     send one binary message of 65537 bytes
  /exact/   send one binary message of 65536 bytes
  /text/    send one text message
  /half/    send one binary message of 5000 bytes, then wait for the close
  /ping/    ping, wait for the pong, then send b"done"
  /quiet/   send nothing until the client goes
"""
import asyncio
import ssl
import sys

import websockets


def say(line):
    print(line, flush=True)


async def handler(ws, path):
    try:
        if path in ("/relay/", "/media/"):
            async for message in ws:
                say(f"msg {len(message)}")
                await ws.send(message)
        elif path == "/big/":
            await ws.send(b"b" * 65537)
        elif path == "/exact/":
            await ws.send(b"e" * 65536)
        elif path == "/text/":
            await ws.send("text")
        elif path == "/half/":
            await ws.send(b"h" * 5000)
        elif path == "/ping/":
            waiter = await ws.ping(b"hi")
            await asyncio.wait_for(waiter, 5)
            say("pong")
            await ws.send(b"done")
        await ws.wait_closed()
    except websockets.ConnectionClosed:
        pass
    say(f"closed {ws.close_code}")


async def main():
    port, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["http/1.1"])
    async with websockets.serve(handler, "127.0.0.1", port, ssl=context,
                                subprotocols=["qs-stream-v1", "qs-media-access-v1"], compression=None,
                                max_size=None, ping_interval=None):
        say("listening")
        await asyncio.Future()


asyncio.run(main())
