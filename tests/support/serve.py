"""The test panel or the CONNECT proxy as a process of its own, for test programs that are not
written in Python (the WebSocket client's integration tests start one per test):

    /usr/bin/python3 tests/support/serve.py panel [--deflate on|off|no-takeover]
        [--select first|none|=VALUE] [--status N] [--cert PEM --key KEY]
    /usr/bin/python3 tests/support/serve.py proxy [--user U --password P] [--cert PEM --key KEY]

It prints "PORT <n>" on its first line of standard output once it listens on 127.0.0.1, then
serves until killed or until the process that started it is gone.

The panel answers every upgrade (or refuses it with --status), sends nothing of its own, and
echoes every message it receives, except these text commands:
  stats       -> JSON: path and headers of the upgrade request, the extensions and subprotocol
                 answered, and for each data message received before this one whether its first
                 frame had RSV1 (compression) set (an empty list when compression is off)
  send:N      -> a text message of N bytes
  binary      -> a binary message
  closes      -> JSON list of [path, close code] of the connections that have ended, in order
  close:CODE  -> the panel closes with that status
  silence     -> nothing
  deaf        -> nothing, and the panel stops reading (its connection stays open)
  garbage     -> a frame with a reserved opcode, after which the panel stops reading: the
                 client's close frame is never answered and the stream never ends

The proxy sends every tunnel to 127.0.0.1 at the requested port, whatever the host name, so
tests can use names that resolve nowhere else; it prints each request line on standard error.
"""

import argparse
import asyncio
import json
import os
import sys
import time

if __package__ in (None, ""):
    # Started by path: the package's parent folder takes the place of this file's folder.
    sys.path[0] = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Deflate parameters of `--deflate on`: a smaller window than the client's own, which the
# client must honour.
DEFLATE_ON = {"server_max_window_bits": 12, "compress_settings": {"memLevel": 5}}
DEFLATE = {"on": DEFLATE_ON, "off": False, "no-takeover": {"client_no_context_takeover": True}}


def panel(args):
    from support.ca import server_context
    from support.panel import NEVER, Behaviour, Panel

    def select(offered):
        if args.select == "none":
            return None
        if args.select.startswith("="):
            return args.select[1:]
        return offered[0] if offered else None

    async def answer(ws, conn, message):
        command = message.data if message.kind == "text" else None
        if command == "stats":
            rsv1 = [m.compressed for m in conn.messages[:-1]] if conn.extensions_answer else []
            await ws.send(json.dumps({
                "path": conn.path,
                "headers": conn.headers,
                "extensions": conn.extensions_answer or "",
                "subprotocol": conn.subprotocol or "",
                "rsv1": rsv1,
            }))
        elif command == "closes":
            ended = sorted((c for c in p.snapshot() if c.closed), key=lambda c: c.closed_at)
            await ws.send(json.dumps([[c.path, c.close_code] for c in ended]))
        elif command and command.startswith("send:"):
            await ws.send("x" * int(command[5:]))
        elif command == "binary":
            await ws.send(b"\x00\x01\x02")
        elif command and command.startswith("close:"):
            await ws.close(int(command[6:]), "closing on request")
        elif command == "silence":
            pass
        elif command == "deaf":
            # Stop reading, and never take another message either: the connection's own flow
            # control would otherwise read on once what it holds has been taken.
            ws.transport.pause_reading()
            await asyncio.Event().wait()
        elif command == "garbage":
            ws.transport.write(b"\x83\x01x")
            ws.transport.pause_reading()
        else:
            await ws.send(message.data)

    tls = server_context(args.cert, args.key) if args.cert else None
    p = Panel(ssl_context=tls, path="/", answer=answer)
    p.default = Behaviour(reject_status=args.status or None, subprotocol=select,
                          deflate=DEFLATE[args.deflate], registration=NEVER)
    return p.start()


def proxy(args):
    from support.ca import server_context
    from support.proxy import ConnectProxy

    tls = server_context(args.cert, args.key) if args.cert else None
    return ConnectProxy(args.user, args.password, route_all_to="127.0.0.1", ssl_context=tls,
                        trace=sys.stderr).start()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    p = commands.add_parser("panel", help="a WebSocket panel that echoes and answers commands")
    p.add_argument("--deflate", choices=list(DEFLATE), default="on")
    p.add_argument("--select", default="first",
                   help='the subprotocol answered: "first" offered, "none", or "=VALUE"')
    p.add_argument("--status", type=int, default=0, help="refuse every upgrade with this")
    x = commands.add_parser("proxy", help="an HTTP CONNECT proxy to 127.0.0.1")
    x.add_argument("--user", help="the Basic credentials wanted (407 otherwise)")
    x.add_argument("--password", default="")
    for sub in (p, x):
        sub.add_argument("--cert", help="speak TLS with this certificate (PEM)")
        sub.add_argument("--key")
    args = parser.parse_args()

    parent = os.getppid()
    server = panel(args) if args.command == "panel" else proxy(args)
    print(f"PORT {server.port}", flush=True)
    # Gone with the test process that started it, even after a crash of that process.
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
