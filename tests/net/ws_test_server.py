"""A WebSocket server for the client's integration tests.

Prints "PORT <n>" on its first line of standard output once it listens on 127.0.0.1, then serves
until killed. Every connection echoes what it receives, except these text commands:
  stats       -> JSON: request headers, negotiated extensions and subprotocol, and for each data
                 message received so far whether its first frame had RSV1 (compression) set
  send:N      -> a text message of N bytes
  binary      -> a binary message
  closes      -> JSON list of [path, close code] of the connections that have ended
  close:CODE  -> the server closes with that status
  silence     -> nothing
  garbage     -> a frame with a reserved opcode, after which the server stops reading: the
                 client's close frame is never answered and the stream never ends
"""

import argparse
import asyncio
import os
import http
import json
import ssl
import sys

import websockets
from websockets.extensions.permessage_deflate import (
    PerMessageDeflate,
    ServerPerMessageDeflateFactory,
)
from websockets.frames import Opcode

ENDED_CLOSE_CODES = []


class RecordingDeflate(PerMessageDeflate):
    """Notes whether each incoming data message arrived compressed."""

    def decode(self, frame, *, max_size=None):
        if frame.opcode in (Opcode.TEXT, Opcode.BINARY):
            self.rsv1.append(bool(frame.rsv1))
        return super().decode(frame, max_size=max_size)


class RecordingFactory(ServerPerMessageDeflateFactory):
    def process_request_params(self, params, accepted_extensions):
        response, extension = super().process_request_params(params, accepted_extensions)
        extension.__class__ = RecordingDeflate
        extension.rsv1 = []
        return response, extension


async def handler(ws):
    try:
        async for msg in ws:
            if msg == "stats":
                rsv1 = []
                for ext in ws.extensions:
                    rsv1 = list(getattr(ext, "rsv1", []))
                    if rsv1:
                        rsv1.pop()  # the stats request itself
                await ws.send(json.dumps({
                    "path": ws.path,
                    "headers": list(ws.request_headers.raw_items()),
                    "extensions": ws.response_headers.get("Sec-WebSocket-Extensions", ""),
                    "subprotocol": ws.subprotocol or "",
                    "rsv1": rsv1,
                }))
            elif msg == "closes":
                await ws.send(json.dumps(ENDED_CLOSE_CODES))
            elif isinstance(msg, str) and msg.startswith("send:"):
                await ws.send("x" * int(msg[5:]))
            elif msg == "binary":
                await ws.send(b"\x00\x01\x02")
            elif isinstance(msg, str) and msg.startswith("close:"):
                await ws.close(int(msg[6:]), "closing on request")
            elif msg == "silence":
                pass
            elif msg == "garbage":
                ws.transport.write(b"\x83\x01x")
                ws.transport.pause_reading()
                await asyncio.sleep(3600)
            else:
                await ws.send(msg)
    except websockets.ConnectionClosed:
        pass
    finally:
        ENDED_CLOSE_CODES.append([ws.path, ws.close_code])


async def exit_with_parent():
    """Stops this helper when the test process that started it is gone, even after a crash."""
    parent = os.getppid()
    while os.getppid() == parent:
        await asyncio.sleep(0.5)
    os._exit(0)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--deflate", choices=["on", "off", "no-takeover"], default="on")
    parser.add_argument("--select", default="first",
                        help='"first" offered, "none", or "=VALUE" to answer VALUE')
    parser.add_argument("--status", type=int, default=0, help="answer every upgrade with this")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    extensions = []
    if args.deflate == "on":
        extensions.append(RecordingFactory(server_max_window_bits=12,
                                           compress_settings={"memLevel": 5}))
    elif args.deflate == "no-takeover":
        extensions.append(RecordingFactory(client_no_context_takeover=True))

    def select(client, server):
        if args.select == "none":
            return None
        if args.select.startswith("="):
            return args.select[1:]
        return client[0] if client else None

    async def process_request(path, headers):
        if args.status:
            return http.HTTPStatus(args.status), [], b"refused\n"
        return None

    tls = None
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)

    async with websockets.serve(handler, "127.0.0.1", 0, extensions=extensions, compression=None,
                                subprotocols=["any"], select_subprotocol=select,
                                process_request=process_request, ssl=tls,
                                ping_interval=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"PORT {port}", flush=True)
        await exit_with_parent()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
