#!/usr/bin/python3
"""A small panel for trying orwen-agent on one machine.

It listens on a loopback address only and serves, on one port:
  ws://HOST:PORT/agent     the agent's WebSocket endpoint (subprotocol "orwen.v1"): an agent
                           enrolls with "Bearer enroll:<token>" and receives its identity, or
                           presents "Bearer agent:<id>.<secret>"; then it streams samples;
  http://HOST:PORT/        a page plotting the last minutes of CPU, memory and network rates;
  http://HOST:PORT/api/samples   the data behind that page, as JSON.
Nothing is stored on disk: identities live as long as the process. It is a demonstration tool,
not a server for real fleets (no TLS, no persistence), hence the loopback-only rule.
"""

import argparse
import asyncio
import http
import ipaddress
import json
import logging
import os
import secrets
import signal
import sys
import urllib.parse
import warnings

from websockets.exceptions import ConnectionClosed

# The asyncio implementation this panel is written against: python3-websockets 10 (Debian 12)
# has only this one, 13 and later keep it as "legacy" (and say so on import) beside a new one
# whose serve() calls process_request with other arguments.
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    from websockets.legacy import server as websockets

import panel_store
import terminal_table

SUBPROTOCOL = "orwen.v1"
AGENT_PATH = "/agent"
# What an agent may send in one message; larger ones close the connection (1009).
MAX_AGENT_MESSAGE = 65536
# A terminal redraw at this pace keeps the agent's log lines and the status current.
REDRAW_SECONDS = 1.0
PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page.html")

log = logging.getLogger("demo-panel")


def parse_listen(text):
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit() or int(port) > 65535:
        raise argparse.ArgumentTypeError(f"expected HOST:PORT, got {text!r}")
    host = host.strip("[]")
    try:
        loopback = ipaddress.ip_address(host).is_loopback
    except ValueError:
        loopback = False
    if not loopback:
        raise argparse.ArgumentTypeError(
            f"{host!r} is not a loopback address; the demo panel has no TLS and listens "
            "on loopback only")
    return host, int(port)


def loopback_host(values):
    """Whether a request's Host header names this machine by a loopback address or localhost."""
    if len(values) != 1:
        return False
    host = urllib.parse.urlsplit("//" + values[0]).hostname or ""
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def token_arg(text):
    # The agent accepts up to 256 printable ASCII characters without spaces.
    if not 0 < len(text) <= 256 or any(not 0x21 <= ord(c) <= 0x7E for c in text):
        raise argparse.ArgumentTypeError("a token is 1 to 256 printable ASCII characters, "
                                         "no spaces")
    return text


def response(status, body, content_type):
    headers = [("Content-Type", content_type), ("Cache-Control", "no-store"),
               ("X-Content-Type-Options", "nosniff")]
    return status, headers, body


def text_response(status, text):
    return response(status, (text + "\n").encode(), "text/plain; charset=utf-8")


class Panel:
    def __init__(self, store, table=None):
        self.store = store
        self.table = table
        with open(PAGE, "rb") as f:
            self.page = f.read()

    def redraw(self):
        if self.table is not None:
            self.table.draw(self.store)

    # Called by the WebSocket server for every request before any upgrade: plain HTTP
    # requests are answered here, and agents that fail to authenticate get 401.
    def process_request(self, path, headers):
        route = urllib.parse.urlsplit(path).path
        if not loopback_host(headers.get_all("Host")):
            # A page elsewhere could rebind its own name to 127.0.0.1 and read the samples.
            return text_response(http.HTTPStatus.MISDIRECTED_REQUEST, "loopback names only")
        if route == AGENT_PATH:
            if self.authenticate(headers) is None:
                log.warning("refused an agent connection: bad or missing authorization")
                return text_response(http.HTTPStatus.UNAUTHORIZED, "unauthorized")
            return None  # go on with the WebSocket handshake
        if route in ("/", "/index.html"):
            return response(http.HTTPStatus.OK, self.page, "text/html; charset=utf-8")
        if route == "/api/samples":
            body = json.dumps(self.store.view(), separators=(",", ":")).encode()
            return response(http.HTTPStatus.OK, body, "application/json")
        return text_response(http.HTTPStatus.NOT_FOUND, "not found")

    def authenticate(self, headers):
        """"enroll" for a valid token, the Agent for a valid credential, else None."""
        values = headers.get_all("Authorization")
        if len(values) != 1:
            return None
        scheme, _, rest = values[0].partition(" ")
        if scheme != "Bearer":
            return None
        if rest.startswith("enroll:"):
            return "enroll" if self.store.check_token(rest[len("enroll:"):]) else None
        if rest.startswith("agent:"):
            return self.store.find(rest[len("agent:"):])
        return None

    async def serve_agent(self, ws):
        if ws.subprotocol != SUBPROTOCOL:
            log.warning("closing a connection that did not agree on %s", SUBPROTOCOL)
            await ws.close(1002, "subprotocol orwen.v1 required")
            return
        who = self.authenticate(ws.request_headers)
        if who is None:  # the credential was dropped between the check and now
            await ws.close(1008, "unauthorized")
            return
        if who == "enroll":
            agent = self.store.enroll()
            await ws.send(json.dumps({"type": "registered", "agent_id": agent.agent_id,
                                      "secret": agent.secret}))
            log.info("enrolled agent %s", agent.agent_id)
        else:
            agent = who
        agent.connections += 1
        self.redraw()
        try:
            async for data in ws:
                if not isinstance(data, str):
                    await ws.close(1003, "text messages only")
                    break
                try:
                    msg = json.loads(data)
                    if not isinstance(msg, dict):
                        raise panel_store.BadMessage("not a JSON object")
                    agent.add(msg)
                except (ValueError, panel_store.BadMessage) as err:
                    log.warning("agent %s sent an unusable message: %s", agent.agent_id, err)
                    continue
                self.redraw()
        except ConnectionClosed:
            pass
        finally:
            agent.connections -= 1
            self.redraw()
            log.info("agent %s disconnected", agent.agent_id)


def write_agent_config(path, url, token, interval):
    """Writes a ready agent.conf for this panel, atomically, readable by the owner only."""
    tmp = f"{path}.tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="ascii") as f:
        f.write(f"# written by the demo panel\nSERVER={url}\nTOKEN={token}\n")
        if interval:
            f.write(f"INTERVAL={interval}\n")
    os.replace(tmp, path)


async def run(args):
    store = panel_store.Store(args.token)
    host, port = args.listen
    table = terminal_table.Table(sys.stdout, "", args.agent_log) if args.table else None
    panel = Panel(store, table)
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)

    async with websockets.serve(panel.serve_agent, host, port,
                                subprotocols=[SUBPROTOCOL],
                                process_request=panel.process_request,
                                max_size=MAX_AGENT_MESSAGE) as server:
        bound = server.sockets[0].getsockname()[1]
        shown = f"[{host}]" if ":" in host else host
        agent_url = f"ws://{shown}:{bound}{AGENT_PATH}"
        page_url = f"http://{shown}:{bound}/"
        log.info("listening: agents %s, web page %s", agent_url, page_url)
        if args.agent_config:
            write_agent_config(args.agent_config, agent_url, args.token, args.interval)
        if table is not None:
            table.banner = f"orwen demo panel  {agent_url}  web {page_url}  (Ctrl-C stops)"
            table.start()
        try:
            while not stop.is_set():
                panel.redraw()
                try:
                    await asyncio.wait_for(stop.wait(), REDRAW_SECONDS)
                except asyncio.TimeoutError:
                    pass
        finally:
            if table is not None:
                table.stop()
    log.info("stopped")


def main(argv=None):
    parser = argparse.ArgumentParser(description="A small loopback panel for orwen-agent.")
    parser.add_argument("--listen", type=parse_listen, default=("127.0.0.1", 0),
                        help="loopback HOST:PORT to listen on (port 0 picks a free one)")
    parser.add_argument("--token", type=token_arg, default=None,
                        help="enrolment token agents must present (default: a fresh random one)")
    parser.add_argument("--agent-config", metavar="PATH",
                        help="write an agent.conf for this panel (SERVER and TOKEN) to PATH "
                             "once listening")
    parser.add_argument("--interval", type=int, choices=range(3, 61), metavar="3..60",
                        help="INTERVAL to put into the written agent.conf")
    parser.add_argument("--table", action="store_true",
                        help="show the samples as a table on standard output")
    parser.add_argument("--agent-log", metavar="PATH",
                        help="show the last lines of this file (the agent's log) under the table")
    parser.add_argument("--log", metavar="PATH", help="write the panel's own log here "
                        "instead of standard error")
    args = parser.parse_args(argv)
    if args.token is None:
        args.token = secrets.token_hex(16)
    logging.basicConfig(filename=args.log, level=logging.INFO,
                        format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    # The library's own per-connection chatter (handshake failures of refused agents, plain
    # HTTP requests) says nothing the panel's lines do not.
    logging.getLogger("websockets").setLevel(logging.ERROR)
    asyncio.run(run(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
