"""A test script that runs itself again in Linux namespaces of its own (util-linux's unshare),
so that it may take a loopback down or cover /etc without touching the machine's.

The first run checks that the namespaces can be made here, notes the namespace it started in
(so the copy inside can refuse to run in it) and puts `unshare ... python3 script args` in
place of itself: ctest waits for this very process. Where they cannot be made it notes why, for
the tests to skip with that reason, and runs the tests here.
"""

import os
import shutil
import subprocess
import sys
import unittest
from typing import Optional, Sequence

# unshare's own limit for making the namespaces and bringing their loopback up.
PROBE_TIMEOUT = 20


def tool(name: str) -> Optional[str]:
    """A system program, also where root's PATH has it and a user's may not."""
    return shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")


def namespace_id(kind: str, pid="self") -> Optional[str]:
    """Which namespace of a kind ("net", "mnt") a process is in; None when that may not be read
    (a parent in another user namespace, say)."""
    try:
        return os.readlink(f"/proc/{pid}/ns/{kind}")
    except OSError:
        return None


def namespace_problem(flags: Sequence[str], what: str,
                      tools: Sequence[str] = ("unshare", "ip")) -> Optional[str]:
    """None when `unshare FLAGS` can make namespaces with a working loopback here, else why not
    (`what` names them in the reason: "a network namespace", ...)."""
    if os.geteuid() != 0:
        return f"making {what} needs root (this runs as uid {os.geteuid()})"
    for name in tools:
        if tool(name) is None:
            return f"{name} is not installed"
    try:
        probe = subprocess.run([tool("unshare"), *flags, tool("ip"), "link", "set", "lo", "up"],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               timeout=PROBE_TIMEOUT)
    except subprocess.TimeoutExpired:
        return f"unshare {' '.join(flags)} did not finish within {PROBE_TIMEOUT} s"
    if probe.returncode != 0:
        reason = (probe.stderr or probe.stdout).strip() or f"exit status {probe.returncode}"
        return f"{what} cannot be made here: {reason}"
    return None


def main_in_namespaces(flags: Sequence[str], what: str, kind: str, outer_env: str,
                       no_env: str, tools: Sequence[str] = ("unshare", "ip")):
    """The script's main: unless this is already the copy inside (outer_env set) or the outer
    run found the namespaces cannot be had (no_env set), runs the script again under
    `unshare FLAGS`, noting in outer_env the `kind` namespace it started in, or in no_env why it
    cannot; then runs the tests."""
    if os.environ.get(outer_env) is None and os.environ.get(no_env) is None:
        problem = namespace_problem(flags, what, tools)
        if problem is None:
            os.environ[outer_env] = namespace_id(kind)
            script = os.path.abspath(sys.argv[0])
            os.execv(tool("unshare"), ["unshare", *flags, sys.executable, script, *sys.argv[1:]])
        os.environ[no_env] = problem
    unittest.main(module="__main__", verbosity=2)
