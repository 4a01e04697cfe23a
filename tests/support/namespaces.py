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
import tempfile
import unittest
from typing import Optional, Sequence

# For the scripts that run in mount and network namespaces of their own: set in the copy
# inside, the mount namespace the script was started from, whose /etc must never be touched;
# and why the namespaces cannot be had here, when the outer run found out.
OUTER_MNTNS = "ORWEN_E2E_OUTER_MNTNS"
NO_NAMESPACE = "ORWEN_E2E_NO_NAMESPACE"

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


def require_own_mount_namespace(outer_env: str, no_env: str):
    """For a test class's setUpClass: skips when the namespaces could not be had (or the script
    was not run as a program), and refuses to go on in the mount namespace the script started
    in, whose /etc the tests must never cover."""
    if os.environ.get(no_env):
        raise unittest.SkipTest(os.environ[no_env])
    if not os.environ.get(outer_env):
        raise unittest.SkipTest("run this file as a program: it runs itself again in mount"
                                " and network namespaces of its own")
    if namespace_id("mnt") in (None, os.environ[outer_env]):
        raise AssertionError("not in a mount namespace of its own; refusing to touch /etc")


def cover_etc(test: unittest.TestCase, resolv_conf: str):
    """Covers /etc/hosts, /etc/resolv.conf and the hosts line of /etc/nsswitch.conf (the files,
    then DNS, nothing else) with the test's own, for the test's duration. Only in a mount
    namespace of the test's own (require_own_mount_namespace)."""
    etc = tempfile.mkdtemp(prefix="orwen-e2e-etc-")
    test.addCleanup(shutil.rmtree, etc, ignore_errors=True)
    files = {"hosts": "127.0.0.1 localhost\n", "resolv.conf": resolv_conf}
    if os.path.exists("/etc/nsswitch.conf"):
        with open("/etc/nsswitch.conf") as f:
            lines = [line for line in f if not line.lstrip().startswith("hosts:")]
        files["nsswitch.conf"] = "".join(lines) + "hosts: files dns\n"
    for name, text in files.items():
        source = os.path.join(etc, name)
        with open(source, "w") as f:
            f.write(text)
        target = os.path.join("/etc", name)
        subprocess.run([tool("mount"), "--bind", source, target], check=True, timeout=10)
        test.addCleanup(subprocess.run, [tool("umount"), target], check=True, timeout=10)
