"""The asyncio WebSocket implementation the test peers are written against, by one name on every
release: python3-websockets 10 (Debian 12) has only this one; 13 and later (Debian 13 has 15)
keep it as "legacy" beside a new one whose serve() and connect() take other arguments (no
create_protocol, no extra_headers). Importing it here keeps its deprecation notice, which
names nothing the tests could act on, out of every test's output."""

import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    from websockets.legacy.client import connect  # noqa: F401
    from websockets.legacy.framing import Frame  # noqa: F401
    from websockets.legacy.server import WebSocketServerProtocol, serve  # noqa: F401
    try:
        from websockets.legacy.exceptions import InvalidStatusCode  # noqa: F401
    except ImportError:  # before 14 it was one of the package's common exceptions
        from websockets.exceptions import InvalidStatusCode  # noqa: F401

from websockets.exceptions import ConnectionClosed  # noqa: F401,E402
