"""The one asyncio loop that every test server of a process runs on.

Panels, proxies and raw peers are asyncio servers. Tests are plain synchronous code, so the loop
runs in a daemon thread started on first use, and the servers' synchronous methods hand their work
to it with `call` and wait for the result. Nothing on the loop may call `call` itself: it would
wait for itself.
"""

import asyncio
import threading

CALL_TIMEOUT = 5.0

_loop = None
_lock = threading.Lock()


def loop() -> asyncio.AbstractEventLoop:
    global _loop
    with _lock:
        if _loop is None:
            _loop = asyncio.new_event_loop()
            threading.Thread(target=_loop.run_forever, daemon=True, name="test-servers").start()
        return _loop


def call(coro, timeout: float = CALL_TIMEOUT):
    """Runs a coroutine on the loop and returns its result (or raises its exception)."""
    return asyncio.run_coroutine_threadsafe(coro, loop()).result(timeout)
