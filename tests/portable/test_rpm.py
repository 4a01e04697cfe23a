"""The RPM of the portable agent (scripts/rpm, packaging/rpm): what it holds and requires,
rpmlint's verdict, that it is rebuilt bit for bit, and what its scriptlets do to the service:
with a stand-in systemctl for every case of $1, in a chroot where no systemd runs, and under a
real systemd in a Debian 12 container booted with systemd-nspawn (tests/e2e/systemd) that has
Debian's rpm, with the test panel on the host's 127.0.0.1.

    make portable            # the static agent and its RPM (ARCH=arm64 for the arm64 one)
    /usr/bin/python3 tests/portable/test_rpm.py BUILD_DIR [-v] [unittest arguments]

BUILD_DIR is where `make portable` wrote: portable-<arch>/stage and package-version, and
orwen-agent-<version>-1.<rpm arch>.rpm beside them. Every architecture built there is checked;
the service tests install this machine's. The upgrades are the same staged files packed again
with later versions by scripts/rpm. The chroot, the container and the stand-in systemctl (in
a mount namespace of its own) need root.
"""

import atexit
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from dataclasses import dataclass
from typing import Dict, List, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests"))  # the support package
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "systemd"))

from container import Container, tree_for  # noqa: E402
from support.panel import Panel  # noqa: E402

SCRIPT = os.path.join(ROOT, "scripts", "rpm")
RPMLINTRC = os.path.join(ROOT, "packaging", "rpm", "orwen-agent.rpmlintrc")
UNIT = "orwen-agent.service"
CONF = "/etc/orwen-agent/agent.conf"
UNIT_FILE = "/usr/lib/systemd/system/orwen-agent.service"
STATE = "/var/lib/orwen-agent"
CREDENTIAL = STATE + "/credential"
WANTS = "/etc/systemd/system/multi-user.target.wants/orwen-agent.service"
TOKEN = "rpm-test-T0ken"

# Debian's architecture -> rpm's, the ELF machine of its binaries and rpm's %{_isa}.
RPM_ARCH = {"amd64": "x86_64", "arm64": "aarch64"}
ELF_MACHINE = {"x86_64": 62, "aarch64": 183}
ISA = {"x86_64": "x86-64", "aarch64": "aarch-64"}

# What the second upgrade changes, so that systemd must reread the unit and rpm must keep the
# edited agent.conf against a new example.
CHANGED_DESCRIPTION = "orwen-agent: streams host metrics to the panel (upgraded)"
CHANGED_CONF_LINE = "# A line the upgrade's example configuration adds.\n"


@dataclass
class Build:
    arch: str       # Debian's name
    rpm_arch: str
    version: str
    stage: str
    rpm: str

    def staged(self, name: str) -> str:
        return os.path.join(self.stage, name.lstrip("/"))

    @property
    def source_date_epoch(self) -> int:
        """scripts/portable dates every staged file to SOURCE_DATE_EPOCH."""
        return int(os.stat(self.staged("/usr/sbin/orwen-agent")).st_mtime)


BUILD = ""
BUILDS: List[Build] = []
NATIVE: Optional[Build] = None
_cleanups = []


def setUpModule():
    global NATIVE
    native = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                            check=True).stdout.strip()
    for arch, rpm_arch in RPM_ARCH.items():
        tree = os.path.join(BUILD, f"portable-{arch}")
        if not os.path.isdir(os.path.join(tree, "stage")):
            continue
        with open(os.path.join(tree, "package-version"), encoding="utf-8") as f:
            version = f.read().strip()
        rpm = os.path.join(BUILD, f"orwen-agent-{version}-1.{rpm_arch}.rpm")
        if not os.path.exists(rpm):
            raise RuntimeError(f"{rpm} is missing: run `make portable` (ARCH={arch})")
        BUILDS.append(Build(arch, rpm_arch, version, os.path.join(tree, "stage"), rpm))
        if arch == native:
            NATIVE = BUILDS[-1]
    if not BUILDS:
        raise RuntimeError(f"no portable build in {BUILD}: run `make portable`")


@atexit.register
def _clean_up():
    # Also after an interrupted run: no container, mount or temporary tree is left behind.
    for cleanup in reversed(_cleanups):
        try:
            cleanup()
        except Exception as e:  # pylint: disable=broad-except
            print(f"cleaning up: {e}", file=sys.stderr)
    _cleanups.clear()


def run(*cmd, env=None, check=True) -> subprocess.CompletedProcess:
    p = subprocess.run(list(cmd), capture_output=True, text=True, env=env, check=False,
                       stdin=subprocess.DEVNULL)
    if check and p.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} exited {p.returncode}: {p.stdout}{p.stderr}")
    return p


def query(rpm: str, fmt: str) -> str:
    return run("rpm", "-qp", "--qf", fmt, rpm).stdout


def temp_dir(prefix: str) -> str:
    path = tempfile.mkdtemp(prefix=prefix)
    _cleanups.append(lambda: shutil.rmtree(path, ignore_errors=True))
    return path


def pack(build: Build, version: str, out: str, stage: Optional[str] = None,
         env: Optional[Dict[str, str]] = None) -> str:
    """scripts/rpm over the build's stage (or another), at this version; the RPM's path."""
    p = run("bash", SCRIPT, "--stage", stage or build.stage, "--version", version, "--arch",
            build.arch, "--out", out, env=env)
    return p.stdout.strip().splitlines()[-1]


def later_version(version: str, step: int) -> str:
    m = re.match(r"^(\d+)\.(\d+)\.(\d+)", version)
    return f"{m[1]}.{m[2]}.{int(m[3]) + step}"


_upgrades: Dict[str, str] = {}


def upgrades() -> Dict[str, str]:
    """Two upgrades of the native build, made once: "same" holds the same files at the next
    version; "changed" the version after, with a changed unit and example agent.conf."""
    if _upgrades:
        return _upgrades
    out = temp_dir("orwen-rpm-upgrades.")
    _upgrades["same"] = pack(NATIVE, later_version(NATIVE.version, 1), out)
    stage = os.path.join(out, "stage")
    shutil.copytree(NATIVE.stage, stage, symlinks=True)
    unit = os.path.join(stage, UNIT_FILE.lstrip("/"))
    with open(unit, encoding="utf-8") as f:
        text = f.read()
    with open(unit, "w", encoding="utf-8") as f:
        f.write(re.sub(r"^Description=.*$", f"Description={CHANGED_DESCRIPTION}", text,
                       count=1, flags=re.M))
    with open(os.path.join(stage, CONF.lstrip("/")), "a", encoding="utf-8") as f:
        f.write(CHANGED_CONF_LINE)
    _upgrades["changed"] = pack(NATIVE, later_version(NATIVE.version, 2), out, stage=stage)
    return _upgrades


def each_build(test):
    """Runs the check once per architecture built, as a subtest each."""
    def wrapper(self):
        for build in BUILDS:
            with self.subTest(arch=build.rpm_arch):
                test(self, build)
    wrapper.__name__ = test.__name__
    wrapper.__doc__ = test.__doc__
    return wrapper


class ContentTest(unittest.TestCase):
    # path, mode, flags (c: %config, n: noreplace, d: documentation), group; every file
    # root's, agent.conf readable by the agent's group.
    FILES = [
        ("/etc/orwen-agent", "drwxr-xr-x", "", "root"),
        ("/etc/orwen-agent/agent.conf", "-rw-r-----", "cn", "orwen-agent"),
        ("/usr/lib/systemd/system/orwen-agent.service", "-rw-r--r--", "", "root"),
        ("/usr/lib/sysusers.d/orwen-agent.conf", "-rw-r--r--", "", "root"),
        ("/usr/sbin/orwen-agent", "-rwxr-xr-x", "", "root"),
        ("/usr/share/doc/orwen-agent", "drwxr-xr-x", "", "root"),
        ("/usr/share/doc/orwen-agent/orwen-agent.spdx.json", "-rw-r--r--", "d", "root"),
        ("/usr/share/man/man8/orwen-agent.8.gz", "-rw-r--r--", "d", "root"),
    ]

    @each_build
    def test_files_modes_owners_and_config_flags(self, build):
        """exactly the agent's files, root's, agent.conf 0640 %config(noreplace) of the agent's
        group; no state"""
        out = query(build.rpm, "[%{FILENAMES}\t%{FILEMODES:perms}\t%{FILEUSERNAME}\t"
                               "%{FILEGROUPNAME}\t%{FILEFLAGS:fflags}\n]")
        got = [tuple(line.split("\t")) for line in out.splitlines()]
        listing = run("rpm", "-qplv", build.rpm).stdout
        self.assertEqual(got, [(path, mode, "root", group, flags)
                               for path, mode, flags, group in self.FILES], listing)

    @each_build
    def test_holds_the_staged_files_unchanged(self, build):
        """every file as staged (nothing stripped or recompressed again) and dated as staged"""
        algorithm = query(build.rpm, "%{FILEDIGESTALGO}")
        self.assertEqual(algorithm, "8", "file digests are not SHA-256")
        out = query(build.rpm, "[%{FILENAMES}\t%{FILEDIGESTS}\t%{FILEMTIMES}\n]")
        for line in out.splitlines():
            path, digest, mtime = line.split("\t")
            with self.subTest(path=path):
                staged = build.staged(path)
                self.assertEqual(int(mtime), int(os.lstat(staged).st_mtime))
                if os.path.isdir(staged):
                    continue
                with open(staged, "rb") as f:
                    self.assertEqual(digest, hashlib.sha256(f.read()).hexdigest())

    @each_build
    def test_binary_is_for_the_package_architecture(self, build):
        """the RPM's architecture is rpm's name of the processor its binary is built for"""
        self.assertEqual(query(build.rpm, "%{ARCH}"), build.rpm_arch)
        self.assertTrue(build.rpm.endswith(f"-{build.version}-1.{build.rpm_arch}.rpm"))
        with open(build.staged("/usr/sbin/orwen-agent"), "rb") as f:
            header = f.read(20)
        self.assertEqual(header[:5], b"\x7fELF\x02", "not a 64-bit ELF file")
        self.assertEqual(int.from_bytes(header[18:20], "little"), ELF_MACHINE[build.rpm_arch])

    @each_build
    def test_requires_no_library(self, build):
        """requires only the scriptlets' shell and rpm features; provides only itself"""
        requires = run("rpm", "-qp", "--requires", build.rpm).stdout.split("\n")
        self.assertEqual({r for r in requires if r and not r.startswith("rpmlib(")},
                         {"/bin/sh"}, requires)
        provides = run("rpm", "-qp", "--provides", build.rpm).stdout.splitlines()
        evr = f"{build.version}-1"
        self.assertEqual(sorted(provides), [f"orwen-agent = {evr}",
                                            f"orwen-agent({ISA[build.rpm_arch]}) = {evr}"])


class LintTest(unittest.TestCase):
    @each_build
    def test_rpmlint_finds_nothing_beyond_the_overrides(self, build):
        """rpmlint with the overrides: no error, no warning (an unused override is an error)"""
        p = run("rpmlint", "-r", RPMLINTRC, build.rpm, check=False)
        print(f"\n    rpmlint {os.path.basename(build.rpm)}:\n"
              + "".join(f"      {line}\n" for line in p.stdout.splitlines() if line.strip()),
              file=sys.stderr)
        self.assertRegex(p.stdout, r" 0 errors, 0 warnings", p.stdout + p.stderr)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def test_every_override_says_why(self):
        """each addFilter line, or group of them, follows a comment"""
        with open(RPMLINTRC, encoding="utf-8") as f:
            lines = [line.strip() for line in f]
        filters = [i for i, line in enumerate(lines) if line.startswith("addFilter(")]
        self.assertTrue(filters)
        for i in filters:
            above = i - 1
            while above >= 0 and lines[above].startswith("addFilter("):
                above -= 1
            with self.subTest(override=lines[i]):
                self.assertTrue(above >= 0 and lines[above].startswith("#"),
                                "no comment gives the reason")


class ReproducibleTest(unittest.TestCase):
    @each_build
    def test_packing_again_gives_the_same_bytes(self, build):
        """two builds from the same stage, at other times and in other directories, are
        identical, built at SOURCE_DATE_EPOCH on no named host"""
        env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
        rpms = []
        for _ in range(2):
            started = int(time.time())
            env["TMPDIR"] = temp_dir("orwen-rpm-tmp.")
            rpms.append(pack(build, build.version, temp_dir("orwen-rpm-again."), env=env))
            while int(time.time()) == started:  # the next build in another second
                time.sleep(0.1)
        digests = []
        for rpm in rpms:
            with open(rpm, "rb") as f:
                digests.append(hashlib.sha256(f.read()).hexdigest())
        self.assertEqual(digests[0], digests[1])
        self.assertEqual(query(rpms[0], "%{BUILDTIME} %{BUILDHOST}"),
                         f"{build.source_date_epoch} reproducible")


class ScriptletTest(unittest.TestCase):
    """The package's own scriptlets run by their interpreter with a stand-in systemctl that
    records its calls, in a mount namespace whose /run says whether systemd runs."""

    # The user the pre scriptlet declares when none exists (getent finds none here).
    SYSUSERS = ("systemd-sysusers --replace=/usr/lib/sysusers.d/orwen-agent.conf - "
                '<u orwen-agent - "orwen-agent host metrics agent" /var/lib/orwen-agent>')
    # scriptlet, $1, systemd running, the systemctl (and systemd-sysusers) calls expected
    CASES = [
        ("pre", 1, True, [SYSUSERS]),   # installed: the user made, neither enabled nor started
        ("pre", 2, False, [SYSUSERS]),  # an upgrade from a version without the user
        ("post", 1, True, []),     # installed: neither enabled nor started
        ("post", 2, True, []),     # upgrade: posttrans restarts
        ("posttrans", 1, True, ["daemon-reload", f"try-restart {UNIT}"]),
        ("posttrans", 1, False, []),
        ("preun", 0, True, [f"--no-reload disable {UNIT}", f"stop {UNIT}"]),
        ("preun", 0, False, [f"--no-reload disable {UNIT}"]),  # links edited offline
        ("preun", 1, True, []),    # replaced by an upgrade: left enabled and running
        ("postun", 0, True, ["daemon-reload"]),
        ("postun", 0, False, []),
        ("postun", 1, True, []),
    ]
    TAGS = {"pre": "PREIN", "post": "POSTIN", "preun": "PREUN", "postun": "POSTUN",
            "pretrans": "PRETRANS", "posttrans": "POSTTRANS"}

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("a mount namespace of its own needs root")
        cls.dir = temp_dir("orwen-rpm-scriptlets.")
        cls.fake_bin = os.path.join(cls.dir, "bin")
        os.mkdir(cls.fake_bin)
        with open(os.path.join(cls.fake_bin, "systemctl"), "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\necho "$*" >>"$SYSTEMCTL_LOG"\nexit "${SYSTEMCTL_STATUS:-0}"\n')
        # No user exists yet, and systemd-sysusers records what it was asked to create.
        with open(os.path.join(cls.fake_bin, "getent"), "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\nexit 2\n")
        with open(os.path.join(cls.fake_bin, "systemd-sysusers"), "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\necho "systemd-sysusers $* <$(cat)>" >>"$SYSTEMCTL_LOG"\n'
                    'exit "${SYSTEMCTL_STATUS:-0}"\n')
        for name in ("systemctl", "getent", "systemd-sysusers"):
            os.chmod(os.path.join(cls.fake_bin, name), 0o755)
        cls.scripts = {}
        rpm = BUILDS[0].rpm
        for name, tag in cls.TAGS.items():
            body = query(rpm, f"%{{{tag}}}")
            if body != "(none)":
                cls.scripts[name] = (query(rpm, f"%{{{tag}PROG}}"), body)

    def run_scriptlet(self, name, arg, systemd_runs, path, status=0):
        """The scriptlet's exit status, the systemctl calls it made and its errors."""
        log = os.path.join(self.dir, "calls")
        if os.path.exists(log):
            os.remove(log)
        if name not in self.scripts:
            return 0, [], ""
        interpreter, body = self.scripts[name]
        script = os.path.join(self.dir, name)
        with open(script, "w", encoding="utf-8") as f:
            f.write(body + "\n")
        # A fresh /run in a namespace of its own: systemd "runs" where /run/systemd/system is.
        # An empty /var/lib too, so that no state directory of this machine is touched.
        setup = "mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /var/lib"
        if systemd_runs:
            setup += " && mkdir -p /run/systemd/system"
        p = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
             f'{setup} && PATH="$FAKE_PATH" exec "$@"', "sh", interpreter, script, str(arg)],
            capture_output=True, text=True, check=False, stdin=subprocess.DEVNULL,
            env={"FAKE_PATH": path, "SYSTEMCTL_LOG": log, "SYSTEMCTL_STATUS": str(status),
                 "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
        calls = []
        if os.path.exists(log):
            with open(log, encoding="utf-8") as f:
                calls = f.read().splitlines()
        return p.returncode, calls, p.stderr

    def test_systemctl_calls_for_each_step(self):
        """what each scriptlet asks of systemd, by $1 and by whether systemd runs"""
        path = f"{self.fake_bin}:/usr/bin:/bin"
        for name, arg, systemd_runs, expected in self.CASES:
            with self.subTest(scriptlet=name, arg=arg, systemd_runs=systemd_runs):
                status, calls, *err = self.run_scriptlet(name, arg, systemd_runs, path)
                self.assertEqual((status, calls), (0, expected), err)

    def test_never_fails_the_transaction(self):
        """no systemctl at all, or one that fails: every scriptlet still succeeds"""
        empty = os.path.join(self.dir, "empty")
        os.makedirs(empty, exist_ok=True)
        for name, arg, systemd_runs, _ in self.CASES:
            for where, path, status in (("no systemctl", empty, 0),
                                        ("systemctl fails", self.fake_bin, 1)):
                with self.subTest(where, scriptlet=name, arg=arg, systemd_runs=systemd_runs):
                    result, _, *err = self.run_scriptlet(name, arg, systemd_runs, path, status)
                    self.assertEqual(result, 0, err)


class Chroot:
    """A throw-away copy of a Debian tree (an overlay over a tmpfs) entered with chroot(8):
    a root where no systemd runs, as when an image is built."""

    def __init__(self, tree: str):
        self.top = tempfile.mkdtemp(prefix="orwen-rpm-chroot.")
        run("mount", "-t", "tmpfs", "tmpfs", self.top)
        for d in ("upper", "work", "root"):
            os.mkdir(os.path.join(self.top, d))
        self.root = os.path.join(self.top, "root")
        run("mount", "-t", "overlay", "overlay", "-o",
            f"lowerdir={tree},upperdir={self.top}/upper,workdir={self.top}/work", self.root)

    def run(self, *cmd: str, check: bool = True) -> subprocess.CompletedProcess:
        return run("chroot", self.root, *cmd, check=check)

    def path(self, name: str) -> str:
        return self.root + name

    def remove(self):
        if os.path.isdir(self.top):
            run("umount", self.root, check=False)
            run("umount", self.top, check=False)
            os.rmdir(self.top)


class RpmSteps:
    """Installing, upgrading and erasing with Debian's rpm in a root (a booted container or a
    chroot). Its rpm database knows nothing of what dpkg installed, /bin/sh included: hence
    --nodeps."""

    root = None  # Container or Chroot

    def rpm(self, *args: str):
        p = self.root.run("rpm", *args, check=False)
        self.assertEqual(p.returncode, 0, f"rpm {' '.join(args)}: {p.stdout}{p.stderr}")
        self.assertNotIn("scriptlet failed", p.stderr)

    def install(self, rpm: str, *options: str):
        name = os.path.basename(rpm)
        shutil.copy(rpm, self.root.path(f"/tmp/{name}"))
        self.rpm(*options, "--nodeps", f"/tmp/{name}")

    def installed_version(self) -> str:
        return self.root.run("rpm", "-q", "--qf", "%{VERSION}", "orwen-agent").stdout

    def read(self, name: str) -> str:
        with open(self.root.path(name), encoding="utf-8") as f:
            return f.read()

    def write(self, name: str, text: str, mode: int):
        os.makedirs(os.path.dirname(self.root.path(name)), exist_ok=True)
        with open(self.root.path(name), "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(self.root.path(name), mode)

    def exists(self, name: str) -> bool:
        return os.path.lexists(self.root.path(name))

    def check_upgrade_kept(self, conf: str, credential: str):
        """The edited agent.conf kept, the new example beside it, the credential untouched."""
        self.assertEqual(self.installed_version(), later_version(NATIVE.version, 2))
        self.assertEqual(self.read(CONF), conf)
        self.assertTrue(self.read(CONF + ".rpmnew").endswith(CHANGED_CONF_LINE))
        self.assertEqual(self.read(CREDENTIAL), credential)

    def check_erased(self, conf: str, credential: str):
        """The package's files and the unit's links gone; the edited agent.conf saved, the
        credential kept."""
        for gone in ("/usr/sbin/orwen-agent", UNIT_FILE, CONF, WANTS):
            with self.subTest(gone=gone):
                self.assertFalse(self.exists(gone))
        self.assertEqual(self.read(CONF + ".rpmsave"), conf)
        self.assertEqual(self.read(CREDENTIAL), credential)


def native_tree() -> str:
    if os.geteuid() != 0:
        raise unittest.SkipTest("chroot, mounts and systemd-nspawn need root")
    if NATIVE is None:
        raise unittest.SkipTest("no RPM of this machine's architecture was built")
    return tree_for(["rpm"], log=lambda text: print(text, file=sys.stderr))


class ChrootTest(RpmSteps, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        tree = native_tree()
        cls.root = Chroot(tree)
        _cleanups.append(cls.root.remove)
        cls.addClassCleanup(cls.root.remove)

    def test_install_upgrade_and_erase_without_systemd(self):
        """no systemd to talk to: every step succeeds, and erasing still removes the unit's
        links (systemctl edits them offline)"""
        self.assertFalse(self.exists("/run/systemd/system"))
        self.install(NATIVE.rpm, "-i")
        self.assertTrue(self.exists(UNIT_FILE))
        self.assertFalse(self.exists(WANTS))
        self.root.run("systemctl", "enable", UNIT)
        self.assertTrue(self.exists(WANTS))
        conf = "SERVER=wss://panel.example.com/agent\nTOKEN=chroot\n"
        self.write(CONF, conf, 0o640)
        self.write(CREDENTIAL, "agent-id.secret\n", 0o600)

        self.install(upgrades()["changed"], "-U")
        self.check_upgrade_kept(conf, "agent-id.secret\n")
        self.assertTrue(self.exists(WANTS), "the upgrade disabled the unit")

        self.rpm("-e", "orwen-agent")
        self.check_erased(conf, "agent-id.secret\n")

    def test_moves_the_credential_a_transient_user_left(self):
        """an earlier version's credential, in /var/lib/private/orwen-agent behind a link and
        owned by a user id that no longer exists, moves to the state directory and to the
        package's own user"""
        old = "/var/lib/private/orwen-agent"
        self.root.run("rm", "-rf", STATE, old)  # what another test's erase kept
        self.write(old + "/credential", "agent-old.secret\n", 0o600)
        os.chown(self.root.path(old), 61234, 61234)
        os.chown(self.root.path(old + "/credential"), 61234, 61234)
        os.symlink("private/orwen-agent", self.root.path(STATE))
        try:
            self.install(NATIVE.rpm, "-i")
            uid, gid = (int(f) for f in self.root.run(
                "getent", "passwd", "orwen-agent").stdout.split(":")[2:4])
            self.assertFalse(self.exists(old))
            self.assertFalse(os.path.islink(self.root.path(STATE)))
            self.assertEqual(self.read(CREDENTIAL), "agent-old.secret\n")
            for path, mode in ((STATE, 0o700), (CREDENTIAL, 0o600)):
                st = os.stat(self.root.path(path))
                self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o777), (uid, gid, mode))
            conf = os.stat(self.root.path(CONF))
            self.assertEqual((conf.st_uid, conf.st_gid), (0, gid))
        finally:
            self.rpm("-e", "orwen-agent")
            self.root.run("rm", "-rf", STATE, old)


class ServiceTest(RpmSteps, unittest.TestCase):
    """Debian 12 booted under systemd-nspawn, with Debian's rpm, and the test panel."""

    container: Container
    panel: Panel

    @classmethod
    def setUpClass(cls):
        tree = native_tree()
        upgrades()
        cls.panel = Panel().start()
        cls.addClassCleanup(cls.panel.stop)
        cls.container = cls.root = Container(tree, f"orwen-rpm-{os.getpid()}")
        _cleanups.append(cls.container.halt)
        cls.addClassCleanup(cls.container.halt)
        cls.container.boot()
        cls.install_first()

    @classmethod
    def install_first(cls):
        shutil.copy(NATIVE.rpm, cls.container.path("/tmp/first.rpm"))
        cls.container.run("rpm", "-i", "--nodeps", "/tmp/first.rpm")
        cls.after_install = cls.state()

    @classmethod
    def state(cls):
        return tuple(cls.container.run("systemctl", verb, UNIT, check=False).stdout.strip()
                     for verb in ("is-enabled", "is-active"))

    def systemctl(self, *args: str) -> str:
        return self.container.run("systemctl", *args).stdout.strip()

    def prop(self, name: str) -> str:
        return self.systemctl("show", "--value", f"--property={name}", UNIT)

    def agent_processes(self) -> List[str]:
        out = self.container.run("sh", "-c", "cat /proc/[0-9]*/comm 2>/dev/null",
                                 check=False).stdout
        return [c for c in out.split() if c == "orwen-agent"]

    def test_installation_neither_enables_nor_starts_the_agent(self):
        """installed: the unit is known to systemd, disabled and inactive"""
        self.assertEqual(self.after_install, ("disabled", "inactive"))

    def test_upgrades_and_erase(self):
        """an upgrade leaves a stopped agent stopped; one of a running agent rereads the unit,
        restarts the agent and keeps agent.conf, the credential and the enablement; erasing
        stops and disables the agent and keeps the credential"""
        self.install(upgrades()["same"], "-U")
        self.assertEqual(self.installed_version(), later_version(NATIVE.version, 1))
        self.assertEqual(self.state(), ("disabled", "inactive"))

        conf = (f"SERVER={self.panel.url}\nTOKEN={TOKEN}\nINTERVAL=3\nIFACE_EXCLUDE=\n")
        self.write(CONF, conf, 0o640)
        first = len(self.panel.snapshot())
        self.systemctl("enable", "--now", UNIT)
        self.panel.wait_for_messages(first, 1, timeout=20)
        deadline = time.monotonic() + 10
        while not self.exists(CREDENTIAL) and time.monotonic() < deadline:
            time.sleep(0.1)
        credential = self.read(CREDENTIAL)
        pid = self.prop("MainPID")

        self.install(upgrades()["changed"], "-U")
        self.check_upgrade_kept(conf, credential)
        self.assertEqual(self.state(), ("enabled", "active"))
        self.assertNotIn(self.prop("MainPID"), ("0", pid), "the upgrade did not restart it")
        self.assertEqual((self.prop("Description"), self.prop("NeedDaemonReload")),
                         (CHANGED_DESCRIPTION, "no"), "systemd did not reread the unit")
        again = self.panel.wait_for_connection(first + 1, timeout=20)
        self.assertEqual(again.authorization, [f"Bearer agent:{credential.strip()}"])

        self.rpm("-e", "orwen-agent")
        self.assertEqual(self.agent_processes(), [], "erasing did not stop the agent")
        self.assertEqual((self.prop("ActiveState"), self.prop("LoadState")),
                         ("inactive", "not-found"))
        self.check_erased(conf, credential)


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1].startswith("-"):
        sys.exit(__doc__)
    BUILD = os.path.abspath(sys.argv.pop(1))
    started = time.monotonic()
    result = unittest.main(verbosity=2, exit=False).result
    print(f"rpm test: {result.testsRun} checks, {len(result.failures)} failed, "
          f"{len(result.errors)} errors, {len(result.skipped)} skipped, "
          f"{time.monotonic() - started:.0f} s", file=sys.stderr)
    sys.exit(0 if result.wasSuccessful() else 1)
