"""A Debian container (12 by default; 11 and 13 too) booted under systemd-nspawn, for testing the package and its unit
under a real systemd on a machine whose own PID 1 is not systemd.

The tree is made once with debootstrap (minbase plus systemd and the libraries the package
depends on) and cached under /tmp; every boot runs it with --volatile=overlay, so what a test
changes goes to a tmpfs and the cached tree stays clean. There is no host bus: nspawn runs with
--register=no --keep-unit from a cgroup of its own (which it splits into payload/ and
supervisor/), shares the host's network, and commands reach the container by nsenter into its
PID 1. Stopping is bounded: a halt that hangs gets its PID 1 killed.
"""

import hashlib
import os
import re
import shutil
import signal
import subprocess
import time
from typing import List, Optional

CACHE = "/tmp/orwen-systemd-test"
BOOT_TIMEOUT = 60.0
HALT_TIMEOUT = 10.0
BASE_PACKAGES = ["systemd", "systemd-sysv", "dbus"]


def debian_mirror() -> str:
    """The Debian mirror of this machine's apt sources."""
    texts = []
    paths = ["/etc/apt/sources.list"]
    if os.path.isdir("/etc/apt/sources.list.d"):
        paths += [os.path.join("/etc/apt/sources.list.d", n)
                  for n in sorted(os.listdir("/etc/apt/sources.list.d"))]
    for path in paths:
        try:
            with open(path, encoding="utf-8") as f:
                texts += [line for line in f if not line.lstrip().startswith("#")]
        except OSError:
            continue
    for line in texts:
        m = re.search(r"https?://\S+/debian\b", line)
        if m:
            return m[0]
    return "http://deb.debian.org/debian"


def depends_of(deb: str) -> List[str]:
    """The package names a .deb depends on (the first of each set of alternatives)."""
    text = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], capture_output=True, text=True,
                          check=True).stdout
    names = []
    for item in text.split(","):
        first = item.split("|")[0].strip()
        if first:
            names.append(re.split(r"[\s(:]", first)[0])
    return names


def tree_for(packages: List[str], log=print, release: str = "bookworm") -> str:
    """The cached Debian tree of a release (a code name: bullseye, bookworm, trixie) with these
    packages, made with debootstrap when missing."""
    wanted = sorted(set(BASE_PACKAGES + packages))
    key = hashlib.sha256(" ".join(wanted).encode()).hexdigest()[:12]
    tree = os.path.join(CACHE, f"{release}-{key}")
    if os.path.exists(os.path.join(tree, "sbin", "init")):
        return tree
    os.makedirs(CACHE, exist_ok=True)
    partial = tree + ".new"
    shutil.rmtree(partial, ignore_errors=True)
    log(f"making the Debian {release} tree {tree} with {' '.join(wanted)} (a few minutes, once)")
    logfile = os.path.join(CACHE, f"debootstrap-{release}.log")
    with open(logfile, "w", encoding="utf-8") as out:
        p = subprocess.run(["debootstrap", "--variant=minbase", f"--include={','.join(wanted)}",
                            release, partial, debian_mirror()], stdout=out,
                           stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, check=False)
    if p.returncode != 0:
        raise RuntimeError(f"debootstrap failed, see {logfile}")
    os.rename(partial, tree)
    return tree


def _cgroup_roots() -> List[str]:
    """The hierarchies nspawn's cgroup must be made in: the unified one alone on a pure
    cgroup v2 host, else the named systemd hierarchy and the unified one when present."""
    if os.path.exists("/sys/fs/cgroup/cgroup.controllers"):
        return ["/sys/fs/cgroup"]
    roots = ["/sys/fs/cgroup/systemd"]
    if os.path.exists("/sys/fs/cgroup/unified/cgroup.controllers"):
        roots.append("/sys/fs/cgroup/unified")
    return roots


def _kill_cgroup(path: str):
    """SIGKILL to every process left in the cgroup and its descendants."""
    for top, _, files in os.walk(path):
        if "cgroup.procs" not in files:
            continue
        try:
            with open(os.path.join(top, "cgroup.procs"), encoding="ascii") as f:
                pids = [int(p) for p in f.read().split()]
        except OSError:
            continue
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def _remove_cgroup(path: str):
    deadline = time.monotonic() + 10
    while os.path.isdir(path):
        _kill_cgroup(path)
        for top, dirs, _ in os.walk(path, topdown=False):
            for d in dirs:
                try:
                    os.rmdir(os.path.join(top, d))
                except OSError:
                    pass
        try:
            os.rmdir(path)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


class Container:
    def __init__(self, tree: str, name: str):
        self.tree = tree
        self.name = name
        self.nspawn: Optional[subprocess.Popen] = None
        self.pid1 = 0
        self.cgroups = [os.path.join(root, name) for root in _cgroup_roots()]
        self.log_path = os.path.join(CACHE, f"{name}.console.log")

    def boot(self) -> "Container":
        for cg in self.cgroups:
            os.makedirs(cg)
        procs = [os.path.join(cg, "cgroup.procs") for cg in self.cgroups]
        # The shell moves itself into the new cgroups, then becomes nspawn.
        script = 'for f in "$@"; do echo $$ > "$f"; done; exec systemd-nspawn ' + " ".join([
            "--quiet", "--register=no", "--keep-unit", "--volatile=overlay",
            f"--directory={self.tree}", f"--machine={self.name}", "--console=passive",
            "--boot"])
        with open(self.log_path, "w", encoding="utf-8") as log:
            self.nspawn = subprocess.Popen(["sh", "-c", script, "sh"] + procs, stdout=log,
                                           stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + BOOT_TIMEOUT
        while not self.pid1:
            if self.nspawn.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"the container did not start: {self.console()}")
            self.pid1 = self._child_of(self.nspawn.pid)
            time.sleep(0.05)
        state = ""
        while time.monotonic() < deadline:
            state = self.run("systemctl", "is-system-running", check=False).stdout.strip()
            if state in ("running", "degraded"):
                return self
            time.sleep(0.2)
        raise RuntimeError(f"the container did not finish booting (state {state!r}): "
                           f"{self.run('systemctl', '--failed', check=False).stdout}")

    @staticmethod
    def _child_of(pid: int) -> int:
        """The container's PID 1 among nspawn's children: the one that is PID 1 in its own
        PID namespace (nspawn's first child is a short-lived helper)."""
        try:
            with open(f"/proc/{pid}/task/{pid}/children", encoding="ascii") as f:
                children = [int(c) for c in f.read().split()]
        except OSError:
            return 0
        for child in children:
            try:
                with open(f"/proc/{child}/status", encoding="ascii") as f:
                    nspid = re.search(r"^NSpid:\s*(.*)$", f.read(), re.M)[1].split()
            except (OSError, TypeError):
                continue
            if len(nspid) > 1 and nspid[-1] == "1":
                return child
        return 0

    def console(self) -> str:
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()[-2000:]

    def run(self, *cmd: str, check: bool = True, timeout: float = 120,
            input: Optional[str] = None) -> subprocess.CompletedProcess:
        """A command inside the container, in all of its PID 1's namespaces."""
        p = subprocess.run(["nsenter", f"--target={self.pid1}", "--all", "--"] + list(cmd),
                           capture_output=True, text=True, timeout=timeout, check=False,
                           input=input, stdin=None if input is not None else subprocess.DEVNULL)
        if check and p.returncode != 0:
            raise AssertionError(f"{' '.join(cmd)} exited {p.returncode}: {p.stdout}{p.stderr}")
        return p

    def path(self, name: str) -> str:
        """Where a file of the container is seen from the host."""
        return f"/proc/{self.pid1}/root{name}"

    def halt(self):
        """Power off within HALT_TIMEOUT, else kill PID 1; then remove the cgroups."""
        if self.nspawn is None:
            return
        if self.nspawn.poll() is None and self.pid1:
            try:
                os.kill(self.pid1, signal.SIGRTMIN + 4)  # systemd: power off
            except ProcessLookupError:
                pass
            try:
                self.nspawn.wait(HALT_TIMEOUT)
            except subprocess.TimeoutExpired:
                try:
                    os.kill(self.pid1, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                try:
                    self.nspawn.wait(HALT_TIMEOUT)
                except subprocess.TimeoutExpired:
                    self.nspawn.kill()
                    self.nspawn.wait()
        elif self.nspawn.poll() is None:
            self.nspawn.kill()
            self.nspawn.wait()
        # Whatever is left in the cgroups (the container's processes, if nspawn died first)
        # is killed before they are removed.
        for cg in self.cgroups:
            if os.path.isdir(cg):
                _remove_cgroup(cg)
        self.nspawn = None
        if os.path.exists(self.log_path):
            os.remove(self.log_path)
