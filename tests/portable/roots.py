"""Roots the portable agent is run in by tests/portable/test_portable.py: an empty one that
holds only what the agent reads, and an older Debian made with debootstrap.

A rooted agent is started as `unshare --mount` (a mount namespace of its own, so the /proc it
mounts inside the root and any overlay vanish with it and the host's mounts stay untouched),
then `chroot`. Every step before the chroot uses the host's programs; what runs inside the root
is the agent alone (or the agent under a static qemu-user copied into the root). The network
namespace is the host's: the test panel listens on 127.0.0.1.
"""

import hashlib
import os
import shutil
import subprocess
import sys
from typing import Dict, List, Optional, Sequence

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if TESTS not in sys.path:
    sys.path.insert(0, TESTS)

from support.agent import Agent  # noqa: E402

# The one name the panel is reached by: only the root's /etc/hosts knows it (the test CA's
# server certificate is valid for it).
PANEL_NAME = "panel.test"
AGENT_PATH = "/orwen-agent"
CONFIG_PATH = "/agent.conf"
STATE_PATH = "/state"


def _write(path: str, data, mode: int = 0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)
    os.chmod(path, mode)


class EmptyRoot:
    """A directory holding only the agent, an empty /proc to mount on, /etc/hosts naming the
    panel, /etc/resolv.conf, and whatever trust store a test puts in (`add_bundle`,
    `add_hashed_dir`). The agent's configuration and state directory are written by
    `RootedAgent` at /agent.conf and /state."""

    def __init__(self, path: str, binary: str, *, agent_path: str = AGENT_PATH):
        self.path = path
        self.agent_path = agent_path
        os.makedirs(os.path.join(path, "proc"))
        shutil.copyfile(binary, self.host(agent_path))
        os.chmod(self.host(agent_path), 0o755)
        _write(self.host("/etc/hosts"), f"127.0.0.1 {PANEL_NAME}\n")
        # No DNS server answers there: a name the hosts file does not hold fails at once.
        _write(self.host("/etc/resolv.conf"),
               "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")

    def host(self, inside: str) -> str:
        """The host's path of a path inside the root."""
        return os.path.join(self.path, inside.lstrip("/"))

    def add_file(self, inside: str, source: str, mode: int = 0o644):
        os.makedirs(os.path.dirname(self.host(inside)), exist_ok=True)
        shutil.copyfile(source, self.host(inside))
        os.chmod(self.host(inside), mode)

    def add_bundle(self, inside: str, ca_cert: str):
        self.add_file(inside, ca_cert)

    def add_hashed_dir(self, inside: str, ca_cert: str):
        """The CA as OpenSSL's hashed directory: the PEM file and its <hash>.0 link."""
        self.add_file(os.path.join(inside, "orwen-test-ca.pem"), ca_cert)
        subprocess.run(["openssl", "rehash", self.host(inside)], check=True,
                       capture_output=True)

    def remove(self):
        # The /proc mounted inside lives in the agent's mount namespace only; never walk into a
        # /proc that the host sees mounted.
        if os.path.ismount(self.host("/proc")):
            raise RuntimeError(f"{self.host('/proc')} is mounted on the host; not removing")
        shutil.rmtree(self.path, ignore_errors=True)


class RootedAgent(Agent):
    """An agent run inside a root with `unshare --mount` and `chroot`, its log read as the end
    to end tests read it. `inner` is what runs inside the root before the agent's own path
    (qemu-user for a foreign agent); `outer` wraps the chroot on the host (strace). `setup` is
    shell run in the namespace before /proc is mounted, with the root as $ROOT (an overlay
    mount, say); then `files_at` is where the agent's configuration and state are written for
    the root to show them (the overlay's upper directory), else the root itself."""

    def __init__(self, root: str, server: str, token: Optional[str], interval: int, *,
                 agent_path: str = AGENT_PATH, inner: Sequence[str] = (),
                 outer: Sequence[str] = (), setup: str = "", files_at: Optional[str] = None,
                 env: Optional[Dict] = None):
        files_at = files_at or root
        super().__init__(server, token=token, interval=interval, workdir=files_at,
                         env=env, state_dir=os.path.join(files_at, STATE_PATH.lstrip("/")))
        self.root = root
        self.agent_path = agent_path
        self.inner = list(inner)
        self.outer = list(outer)
        self.setup = setup

    def command(self) -> List[str]:
        script = (f"set -e; ROOT=\"$1\"; shift; {self.setup}\n"
                  'mount -t proc proc "$ROOT/proc"; exec "$@"')
        return (["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script,
                 "sh", self.root] + self.outer + ["chroot", self.root] + self.inner +
                [self.agent_path, "-config", CONFIG_PATH, "-state-dir", STATE_PATH])

    def command_directory(self) -> str:
        return "/"

    def agent_pid(self) -> int:
        """The agent's own process: the started one itself unless `outer` traces it."""
        if not self.outer:
            return self.proc.pid
        program = self.inner[0] if self.inner else self.agent_path
        want = os.path.join(self.root, program.lstrip("/"))
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                if os.readlink(f"/proc/{name}/exe") == want:
                    return int(name)
            except OSError:
                continue
        raise AssertionError(f"no process runs {want}")

    def send_signal(self, signum: int):
        os.kill(self.agent_pid(), signum)


def run_in_root(root: str, argv: Sequence[str], inner: Sequence[str] = (),
                timeout: float = 60) -> subprocess.CompletedProcess:
    """One short run of a program inside the root (no /proc), for -version and the like."""
    return subprocess.run(["unshare", "--mount", "--", "chroot", root, *inner, *argv],
                          capture_output=True, text=True, timeout=timeout,
                          env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}, check=False)


def root_available() -> Optional[str]:
    """Why rooted runs cannot be made here, or None when they can."""
    if os.geteuid() != 0:
        return "needs root (chroot, mount namespaces)"
    for tool in ("unshare", "chroot", "mount"):
        if not shutil.which(tool):
            return f"{tool} is missing"
    probe = subprocess.run(["unshare", "--mount", "--", "true"], capture_output=True, text=True,
                           check=False)
    if probe.returncode != 0:
        return f"cannot make a mount namespace: {probe.stderr.strip()}"
    return None


# ---- an older Debian ----------------------------------------------------------------------

CACHE = "/tmp/orwen-portable-test"


def debian_mirror() -> str:
    """The Debian mirror of this machine's apt sources (the systemd test's own rule)."""
    sys.path.insert(0, os.path.join(TESTS, "e2e", "systemd"))
    try:
        from container import debian_mirror as mirror  # pylint: disable=import-outside-toplevel
    finally:
        sys.path.pop(0)
    return mirror()


class Unreachable(Exception):
    """The tree is not cached and the Debian mirror cannot be reached."""


def mirror_reason(suite: str, mirror: str) -> Optional[str]:
    """Why the mirror cannot serve the suite (None when it can)."""
    import urllib.request  # pylint: disable=import-outside-toplevel
    url = f"{mirror}/dists/{suite}/Release"
    try:
        with urllib.request.urlopen(url, timeout=15) as r:
            r.read(64)
    except OSError as e:
        return f"the Debian mirror cannot be reached ({url}: {e})"
    return None


def debian_tree(suite: str, packages: Sequence[str], log=print, unreachable=mirror_reason) -> str:
    """A cached minbase tree of this Debian suite with these packages, made with debootstrap
    when missing (a few minutes, once), like the systemd test's Debian 12 tree. Raises
    Unreachable when it must be made and `unreachable` says why the mirror cannot serve it."""
    wanted = sorted(set(packages))
    key = hashlib.sha256(" ".join(wanted).encode()).hexdigest()[:12]
    tree = os.path.join(CACHE, f"{suite}-{key}")
    if os.path.exists(os.path.join(tree, "etc", "debian_version")):
        return tree
    mirror = debian_mirror()
    reason = unreachable(suite, mirror)
    if reason:
        raise Unreachable(reason)
    os.makedirs(CACHE, exist_ok=True)
    partial = tree + ".new"
    shutil.rmtree(partial, ignore_errors=True)
    log(f"making the Debian {suite} tree {tree} with {' '.join(wanted)} (a few minutes, once)")
    logfile = os.path.join(CACHE, f"debootstrap-{suite}.log")
    args = ["debootstrap", "--variant=minbase"]
    if wanted:
        args.append(f"--include={','.join(wanted)}")
    with open(logfile, "w", encoding="utf-8") as out:
        p = subprocess.run(args + [suite, partial, mirror], stdout=out,
                           stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, check=False)
    if p.returncode != 0:
        raise RuntimeError(f"debootstrap {suite} failed, see {logfile}")
    os.rename(partial, tree)
    return tree
