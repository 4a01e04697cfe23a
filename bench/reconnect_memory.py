#!/usr/bin/python3
"""Resident memory and open descriptors of the agent across many reconnects.

A local panel ends every session right after the host description, so the agent reconnects
again and again (about 1.5 times a second with the first back-off step). Prints RSS and the
number of descriptors at a few points; not part of CI.

Usage: /usr/bin/python3 bench/reconnect_memory.py [RECONNECTS] [AGENT_BINARY]
"""
import asyncio
import json
import os
import subprocess
import sys
import tempfile
import time

import websockets

RECONNECTS = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
AGENT = sys.argv[2] if len(sys.argv) > 2 else "build/orwen-agent"
sessions = 0


async def handler(ws, path):
    global sessions
    if ws.request_headers.get("Authorization", "").startswith("Bearer enroll:"):
        await ws.send(json.dumps({"type": "registered", "agent_id": "bench", "secret": "s3cret"}))
    await ws.recv()  # the host description
    sessions += 1
    await ws.close()


def usage(pid):
    with open(f"/proc/{pid}/status") as f:
        rss = next(line.split()[1] for line in f if line.startswith("VmRSS:"))
    return f"rss_kb={rss} fds={len(os.listdir(f'/proc/{pid}/fd'))}"


async def main():
    server = await websockets.serve(handler, "127.0.0.1", 0, subprotocols=["orwen.v1"])
    port = server.sockets[0].getsockname()[1]
    work = tempfile.mkdtemp()
    with open(f"{work}/agent.conf", "w") as f:
        f.write(f"SERVER=ws://127.0.0.1:{port}/\nTOKEN=bench-token\nINTERVAL=60\n")
    agent = subprocess.Popen([AGENT, "-config", f"{work}/agent.conf", "-state-dir", f"{work}/state"],
                             stderr=subprocess.DEVNULL)
    marks = sorted({10, RECONNECTS // 10, RECONNECTS // 4, RECONNECTS // 2, RECONNECTS})
    started = time.time()
    try:
        while marks:
            await asyncio.sleep(0.2)
            if agent.poll() is not None:
                sys.exit(f"the agent exited with status {agent.returncode}")
            while marks and sessions >= marks[0]:
                print(f"reconnects={sessions} {usage(agent.pid)} t={time.time() - started:.0f}s",
                      flush=True)
                marks.pop(0)
    finally:
        agent.terminate()
        agent.wait()


asyncio.run(main())
