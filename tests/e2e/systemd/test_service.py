"""The Debian package and its unit under a real systemd: a Debian container booted with
systemd-nspawn (see container.py) and the test panel on the host's 127.0.0.1, which the
container reaches over the host's network.

    make systemd-test        # builds the package first; needs root
    /usr/bin/python3 tests/e2e/systemd/test_service.py BUILD_DIR [--release CODENAME]
        [--static] [-v] [unittest arguments]

With ORWEN_PREVIOUS_DEB naming an earlier release's package, the upgrade from it is proven
too. BUILD_DIR holds the packages `make package` (the native one, orwen-agent_<v>-1+deb<N>) and
`make portable` (--static: the static one, orwen-agent_<v>-1) made; the same package packed
again with a later version serves as the upgrade. --release picks the container's Debian
(bookworm by default; bullseye and trixie too): the native package runs on its own release,
the static one on any.
"""

import atexit
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.dirname(os.path.dirname(HERE)))  # tests/: the support package
sys.path.insert(0, HERE)

from container import Container, depends_of, tree_for  # noqa: E402
from support.panel import Panel  # noqa: E402

UNIT = "orwen-agent.service"
CONF = "/etc/orwen-agent/agent.conf"
STATE = "/var/lib/orwen-agent"
CREDENTIAL = STATE + "/credential"
# Where earlier versions, which ran the agent as a transient user (DynamicUser=), kept it.
OLD_STATE = "/var/lib/private/orwen-agent"
WANTS = "/etc/systemd/system/multi-user.target.wants/orwen-agent.service"
USER = "orwen-agent"
TOKEN = "systemd-test-T0ken"
INTERVAL = 3
# What `systemd-analyze security` may score the unit at most (0 best, 10 worst): the score of
# the unit that ran the agent as a transient user, on systemd 252 and 257.
EXPOSURE_LIMIT = 1.2
RESTART_SEC = 5

# The Debian releases a container can be, and the number in their native packages' versions.
RELEASES = {"bullseye": "11", "bookworm": "12", "trixie": "13"}

BUILD = ""
RELEASE = "bookworm"
STATIC = False
# upstream version -> (package version, path of the orwen-agent .deb); the first is the build
# tree's.
PACKAGES = {}
_containers = []


def later_version(version):
    m = re.match(r"^(\d+)\.(\d+)\.(\d+)", version)
    return f"{m[1]}.{m[2]}.{int(m[3]) + 1}"


def package_version(path):
    return subprocess.run(["dpkg-deb", "-f", path, "Version"], capture_output=True, text=True,
                          check=True).stdout.strip()


def setUpModule():
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()
    tree = os.path.join(BUILD, f"portable-{arch}") if STATIC else BUILD
    with open(os.path.join(tree, "package-version"), encoding="utf-8") as f:
        version = f.read().strip()
    if STATIC:
        deb = os.path.join(BUILD, f"orwen-agent_{version}-1_{arch}.deb")
    else:
        number = RELEASES.get(RELEASE, "")
        found = [n for n in os.listdir(BUILD) if re.fullmatch(
            rf"orwen-agent_{re.escape(version)}-1\+deb{number}_{arch}\.deb", n)]
        deb = os.path.join(BUILD, found[0]) if len(found) == 1 else ""
    if not os.path.exists(deb):
        raise unittest.SkipTest(f"no package of {version} in {BUILD}: run `make "
                                f"{'portable' if STATIC else 'package'}` first")
    PACKAGES[version] = (package_version(deb), deb)
    later = later_version(version)
    out = tempfile.mkdtemp(prefix="orwen-systemd-test.")
    atexit.register(shutil.rmtree, out, ignore_errors=True)
    with open("/etc/os-release", encoding="utf-8") as f:
        here = re.search(r'^VERSION_ID="?(\d+)', f.read(), re.M)
    if STATIC:
        cmd = ["bash", os.path.join(ROOT, "scripts", "portable-deb"), "--tree", tree,
               "--version", later, "--arch", arch, "--out", out]
    elif not here or f"+deb{here[1]}_" not in deb:
        # Another release's package is rebuilt in a root of that release.
        cmd = ["bash", os.path.join(ROOT, "scripts", "package-in-root"), RELEASE, BUILD,
               "--version", later, "--out", out]
    else:
        cmd = ["bash", os.path.join(ROOT, "scripts", "package"), BUILD, "--version", later,
               "--out", out]
    p = subprocess.run(cmd, capture_output=True, text=True, check=False)
    if p.returncode != 0:
        raise RuntimeError(f"building the upgrade package failed: {p.stdout}{p.stderr}")
    later_deb = os.path.join(out, os.path.basename(deb).replace(f"_{version}-", f"_{later}-"))
    PACKAGES[later] = (package_version(later_deb), later_deb)


@atexit.register
def _halt_all():
    # Also after an interrupted run: no container or cgroup is left behind.
    for c in _containers:
        c.halt()


class SystemdTestCase(unittest.TestCase):
    """A booted container with the package's first version installed, and a panel."""

    container: Container
    panel: Panel

    @classmethod
    def setUpClass(cls):
        _, first = next(iter(PACKAGES.values()))
        tree = tree_for(depends_of(first), log=lambda text: print(text, file=sys.stderr),
                        release=RELEASE)
        cls.panel = Panel().start()
        cls.addClassCleanup(cls.panel.stop)
        cls.container = Container(tree, f"orwen-{cls.__name__.lower()[:12]}-{os.getpid()}")
        _containers.append(cls.container)
        cls.addClassCleanup(cls.container.halt)
        cls.container.boot()
        cls.prepare()
        cls.install(cls.first_package() or first)

    @classmethod
    def first_package(cls):
        """The package installed first, when not the build tree's."""
        return None

    @classmethod
    def prepare(cls):
        """What the container holds before the package is installed."""

    @classmethod
    def install(cls, deb):
        name = os.path.basename(deb)
        shutil.copy(deb, cls.container.path(f"/tmp/{name}"))
        cls.container.run("dpkg", "-i", f"/tmp/{name}")

    # ---- the container's systemd -----------------------------------------------------------

    def systemctl(self, *args, check=True):
        return self.container.run("systemctl", *args, check=check).stdout.strip()

    def prop(self, name):
        return self.systemctl("show", "--value", f"--property={name}", UNIT)

    def wait_for(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                self.fail(f"timed out after {timeout} s waiting for {what}")
            time.sleep(0.1)

    def journal_cursor(self):
        out = self.container.run("journalctl", "--show-cursor", "--lines=0", "--quiet").stdout
        return out.strip().removeprefix("-- cursor: ")

    def journal(self, after=None, unit=UNIT):
        args = ["journalctl", "--no-pager", "--output=cat"]
        if unit:
            args.append(f"--unit={unit}")
        if after:
            args.append(f"--after-cursor={after}")
        self.container.run("journalctl", "--sync")
        return self.container.run(*args).stdout

    def configure(self, text):
        """agent.conf as an administrator writes it: root's, readable by the agent's group."""
        path = self.container.path(CONF)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chown(path, 0, self.agent_ids()[1])
        os.chmod(path, 0o640)

    def agent_ids(self):
        """The uid and gid of the agent's user in the container."""
        entry = self.container.run("getent", "passwd", USER).stdout.split(":")
        return int(entry[2]), int(entry[3])

    def panel_configuration(self, **extra):
        settings = {"SERVER": self.panel.url, "TOKEN": TOKEN, "INTERVAL": str(INTERVAL),
                    "IFACE_EXCLUDE": ""}
        settings.update(extra)
        return "".join(f"{k}={v}\n" for k, v in settings.items())

    def reset(self, conf, forget_credential=False):
        """Stopped, no failure on record, this agent.conf; the credential gone if asked."""
        self.systemctl("stop", UNIT)
        self.systemctl("reset-failed", UNIT, check=False)
        if forget_credential:
            self.container.run("rm", "-rf", STATE, OLD_STATE)
        if conf is None:
            os.remove(self.container.path(CONF))
        else:
            self.configure(conf)

    def start_enrolled(self):
        """The agent running with a stored credential; its connection's index."""
        self.reset(self.panel_configuration())
        first = len(self.panel.snapshot())
        self.systemctl("start", UNIT)
        self.panel.wait_for_messages(first, 1, timeout=20)
        return first

    def main_pid(self):
        return int(self.prop("MainPID"))

    def status_of(self, pid):
        """The /proc/PID/status fields of a process of the container, by its PID there."""
        text = self.container.run("cat", f"/proc/{pid}/status").stdout
        return dict(re.findall(r"^(\w+):\s*(.*)$", text, re.M))


class ServiceTest(SystemdTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.after_install = (cls.container.run("systemctl", "is-enabled", UNIT,
                                               check=False).stdout.strip(),
                             cls.container.run("systemctl", "is-active", UNIT,
                                               check=False).stdout.strip())

    def test_installation_neither_enables_nor_starts_the_agent(self):
        """installed: the unit is disabled and inactive until agent.conf is edited"""
        self.assertEqual(self.after_install, ("disabled", "inactive"))

    def test_installation_makes_the_user_that_reads_agent_conf(self):
        """a system user and group orwen-agent; agent.conf root:orwen-agent 0640"""
        uid, gid = self.agent_ids()
        self.assertLess(uid, 1000, "not a system user")
        group = self.container.run("getent", "group", USER).stdout.split(":")
        self.assertEqual(int(group[2]), gid)
        shell = self.container.run("getent", "passwd", USER).stdout.strip().split(":")[-1]
        self.assertIn(shell, ("/usr/sbin/nologin", "/sbin/nologin"))
        st = os.stat(self.container.path(CONF))
        self.assertEqual((st.st_uid, st.st_gid, oct(st.st_mode & 0o777)), (0, gid, "0o640"))

    def test_enrolls_streams_and_reuses_the_stored_credential(self):
        """enrolment, samples every INTERVAL, the credential kept across a restart, no secret
        in the journal"""
        self.reset(self.panel_configuration(), forget_credential=True)
        cursor = self.journal_cursor()
        first = len(self.panel.snapshot())
        self.systemctl("enable", "--now", UNIT)
        self.assertEqual(self.systemctl("is-active", UNIT), "active")

        conn = self.panel.wait_for_connection(first, timeout=20)
        self.assertEqual(conn.authorization, [f"Bearer enroll:{TOKEN}"])
        messages = self.panel.wait_for_messages(first, 5, timeout=30)
        host_info = messages[0].json()
        self.assertEqual((host_info["type"], host_info["agent_version"]),
                         ("host_info", next(iter(PACKAGES))))
        samples = [m for m in messages[1:]]
        self.assertEqual([m.json()["type"] for m in samples], ["metrics"] * 4)
        gaps = [b.at - a.at for a, b in zip(samples, samples[1:])]
        for gap in gaps:
            self.assertAlmostEqual(gap, INTERVAL, delta=1.0, msg=f"sample gaps {gaps}")
        # What the sandbox must still let the agent read: /proc/meminfo, statfs("/") and
        # /proc/net/dev (lo, since IFACE_EXCLUDE is empty).
        sample = samples[-1].json()
        self.assertGreater(sample.get("mem_total", 0), 0, sample)
        self.assertGreater(sample.get("disk_total", 0), 0, sample)
        self.assertIn('"lo"', samples[-1].data, sample)

        registered = self.wait_for(lambda: self.panel.snapshot()[first].registered, 5,
                                   "the registration")
        stored = f"{registered['agent_id']}.{registered['secret']}"
        credential = self.container.path(CREDENTIAL)
        st = os.stat(credential)
        self.assertEqual((oct(st.st_mode & 0o777), st.st_uid), ("0o600", self.agent_ids()[0]))
        with open(credential, encoding="utf-8") as f:
            self.assertEqual(f.read().strip(), stored)

        self.systemctl("restart", UNIT)
        again = self.panel.wait_for_connection(first + 1, timeout=20)
        self.assertEqual(again.authorization, [f"Bearer agent:{stored}"])
        with open(credential, encoding="utf-8") as f:
            self.assertEqual(f.read().strip(), stored)

        log = self.journal(after=cursor)
        for msg in ("msg=starting", "msg=\"registered with the panel\"", "msg=stopped"):
            self.assertIn(msg, log)
        everything = self.journal(unit=None)
        for secret in [TOKEN] + self.panel.issued_secrets:
            self.assertNotIn(secret, everything)

    def test_runs_confined(self):
        """the package's own user without capabilities; only the state directory writable;
        /run read-only"""
        self.start_enrolled()
        pid = self.main_pid()
        status = self.status_of(pid)
        uid, gid = self.agent_ids()
        self.assertEqual((int(status["Uid"].split()[0]), int(status["Gid"].split()[0])),
                         (uid, gid))
        self.assertEqual({k: status[k] for k in ("CapInh", "CapPrm", "CapEff", "CapBnd",
                                                 "CapAmb", "NoNewPrivs", "Seccomp")},
                         {"CapInh": "0" * 16, "CapPrm": "0" * 16, "CapEff": "0" * 16,
                          "CapBnd": "0" * 16, "CapAmb": "0" * 16, "NoNewPrivs": "1",
                          "Seccomp": "2"})
        # Every directory and file the agent's user may write, in the agent's own view of the
        # file system (/proc aside: it holds the process's own settings).
        probe = self.container.run(
            "nsenter", f"--target={pid}", "--mount", f"--setuid={uid}", f"--setgid={gid}",
            "find", "/", "-path", "/proc", "-prune", "-o", "(", "-type", "d", "-o", "-type",
            "f", ")", "-writable", "-print", check=False)
        writable = probe.stdout.split()
        self.assertIn(STATE, writable, probe.stderr[-2000:])
        self.assertEqual([p for p in writable if p != STATE and not p.startswith(STATE + "/")],
                         [], "writable outside the state directory")
        mounts = self.container.run("cat", f"/proc/{pid}/mountinfo").stdout
        for mount_point in ("/run", "/run/lock", "/"):
            options = [line.split()[5] for line in mounts.splitlines()
                       if line.split()[4] == mount_point]
            with self.subTest(mount=mount_point):
                self.assertTrue(options, f"no {mount_point} mount in the agent's namespace")
                self.assertTrue(options[-1].startswith("ro"), f"{mount_point}: {options}")

    def test_stop_ends_the_agent_within_seconds(self):
        """systemctl stop: the agent logs stopped and exits 0 within a few seconds"""
        self.start_enrolled()
        cursor = self.journal_cursor()
        started = time.monotonic()
        self.systemctl("stop", UNIT)
        elapsed = time.monotonic() - started
        self.assertLess(elapsed, 3.0)
        self.assertEqual((self.prop("ActiveState"), self.prop("Result"),
                          self.prop("ExecMainStatus")), ("inactive", "success", "0"))
        self.assertIn("msg=stopped", self.journal(after=cursor))

    def test_killed_agent_is_restarted(self):
        """SIGKILL: systemd starts the agent again after RestartSec"""
        self.start_enrolled()
        pid = self.main_pid()
        restarts = int(self.prop("NRestarts"))
        self.container.run("sh", "-c", f"kill -KILL {pid}")
        started = time.monotonic()
        new_pid = self.wait_for(
            lambda: self.prop("ActiveState") == "active" and self.main_pid() not in (0, pid)
            and self.main_pid(), RESTART_SEC + 10, "the restarted agent")
        self.assertGreaterEqual(time.monotonic() - started, RESTART_SEC - 1)
        self.assertNotEqual(new_pid, pid)
        self.assertEqual(int(self.prop("NRestarts")), restarts + 1)

    def test_start_up_errors_fail_the_unit_without_a_restart_loop(self):
        """an invalid agent.conf or a missing one: the unit fails once and stays failed"""
        cases = [
            ("invalid INTERVAL", self.panel_configuration(INTERVAL="1"), "1",
             f"orwen-agent: {CONF}: line 3: INTERVAL must be between 3 and 60 seconds,"
             " got 1"),
            ("unedited example", "# SERVER is still commented out\n", "1",
             f"orwen-agent: {CONF}: missing required key SERVER"),
            ("missing agent.conf", None, "1", f"orwen-agent: open {CONF}: no such file or directory"),
        ]
        try:
            for name, conf, status, logged in cases:
                with self.subTest(name):
                    self.reset(conf)
                    cursor = self.journal_cursor()
                    self.systemctl("start", UNIT, check=False)
                    self.wait_for(lambda: self.prop("ActiveState") == "failed", 10,
                                  "the unit to fail")
                    # Longer than RestartSec: a restart would have happened by now.
                    time.sleep(RESTART_SEC + 2)
                    self.assertEqual((self.prop("ActiveState"), self.prop("NRestarts"),
                                      self.prop("ExecMainStatus")), ("failed", "0", status))
                    self.assertIn(logged, self.journal(after=cursor))
        finally:
            self.reset(self.panel_configuration())

    def test_security_exposure(self):
        """systemd-analyze security: the unit's exposure score"""
        out = self.container.run("systemd-analyze", "security", "--no-pager", UNIT).stdout
        score = float(re.search(r"Overall exposure level for \S+: ([0-9.]+)", out)[1])
        version = self.container.run("systemctl", "--version").stdout.split()[1]
        print(f"\n    systemd {version}: systemd-analyze security {UNIT}: {score}",
              file=sys.stderr)
        self.assertLessEqual(score, EXPOSURE_LIMIT, out)


class UpgradeFromTransientUserTest(SystemdTestCase):
    """A host where an earlier version ran the agent as a transient user: its credential in
    /var/lib/private/orwen-agent, owned by a user id that no longer exists, behind a link."""

    STORED = "agent-before-upgrade.S3cret"

    @classmethod
    def prepare(cls):
        old = cls.container.path(OLD_STATE)
        os.makedirs(old, mode=0o700)
        os.chmod(os.path.dirname(old), 0o700)
        with open(os.path.join(old, "credential"), "w", encoding="utf-8") as f:
            f.write(cls.STORED + "\n")
        os.chmod(os.path.join(old, "credential"), 0o600)
        for path in (old, os.path.join(old, "credential")):
            os.chown(path, 61234, 61234)
        os.symlink("private/orwen-agent", cls.container.path(STATE))

    def test_the_agent_keeps_its_credential(self):
        """the credential moves to the state directory, owned by the agent's user, and the
        agent reconnects with it instead of enrolling again"""
        uid, gid = self.agent_ids()
        self.assertFalse(os.path.lexists(self.container.path(OLD_STATE)))
        self.assertFalse(os.path.islink(self.container.path(STATE)))
        st = os.stat(self.container.path(CREDENTIAL))
        self.assertEqual((st.st_uid, st.st_gid, oct(st.st_mode & 0o777)), (uid, gid, "0o600"))
        self.configure(self.panel_configuration())
        first = len(self.panel.snapshot())
        self.systemctl("start", UNIT)
        conn = self.panel.wait_for_connection(first, timeout=20)
        self.assertEqual(conn.authorization, [f"Bearer agent:{self.STORED}"])


@unittest.skipUnless(os.environ.get("ORWEN_PREVIOUS_DEB"),
                     "ORWEN_PREVIOUS_DEB names no earlier release's package")
class UpgradeFromPreviousReleaseTest(SystemdTestCase):
    """An earlier release's package (ORWEN_PREVIOUS_DEB, e.g. one that ran the agent as a
    transient user) with an enrolled, running agent, upgraded to this one."""

    @classmethod
    def first_package(cls):
        return os.environ["ORWEN_PREVIOUS_DEB"]

    def test_the_running_agent_comes_back_with_its_credential(self):
        """the agent restarts as the package's own user and reconnects with the credential it
        had, wherever the earlier release kept it"""
        path = self.container.path(CONF)
        with open(path, "w", encoding="utf-8") as f:
            f.write(self.panel_configuration())
        first = len(self.panel.snapshot())
        self.systemctl("enable", "--now", UNIT)
        self.panel.wait_for_messages(first, 1, timeout=20)
        registered = self.wait_for(lambda: self.panel.snapshot()[first].registered, 5,
                                   "the registration")
        stored = f"{registered['agent_id']}.{registered['secret']}"
        pid = self.main_pid()

        self.install(next(iter(PACKAGES.values()))[1])
        self.assertEqual(self.systemctl("is-active", UNIT), "active")
        self.assertNotEqual(self.main_pid(), pid)
        again = self.panel.wait_for_connection(first + 1, timeout=20)
        self.assertEqual(again.authorization, [f"Bearer agent:{stored}"])
        uid, gid = self.agent_ids()
        self.assertEqual(int(self.status_of(self.main_pid())["Uid"].split()[0]), uid)
        st = os.stat(self.container.path(CREDENTIAL))
        self.assertEqual((st.st_uid, st.st_gid, oct(st.st_mode & 0o777)), (uid, gid, "0o600"))
        self.assertFalse(os.path.islink(self.container.path(STATE)))


class PackageLifecycleTest(SystemdTestCase):
    def test_upgrade_remove_and_purge(self):
        """upgrade restarts the agent and keeps agent.conf and the credential; remove stops
        it and keeps both; purge deletes both"""
        (version, _), (later, (later_package, later_deb)) = PACKAGES.items()
        first = self.start_enrolled()
        self.systemctl("enable", UNIT)
        conf = self.panel_configuration()
        with open(self.container.path(CREDENTIAL), encoding="utf-8") as f:
            stored = f.read()
        pid = self.main_pid()
        cursor = self.journal_cursor()

        self.install(later_deb)
        self.assertEqual(self.container.run("dpkg-query", "-W", "-f=${Version}",
                                            "orwen-agent").stdout, later_package)
        self.assertEqual(self.systemctl("is-active", UNIT), "active")
        self.assertNotEqual(self.main_pid(), pid, "the upgrade did not restart the agent")
        # The static upgrade packs the same agent again; a native one is built at its version.
        started = version if STATIC else later
        self.assertIn(f"msg=starting version={started} ", self.journal(after=cursor))
        again = self.panel.wait_for_connection(first + 1, timeout=20)
        self.assertEqual(again.authorization, [f"Bearer agent:{stored.strip()}"])
        with open(self.container.path(CONF), encoding="utf-8") as f:
            self.assertEqual(f.read(), conf)
        with open(self.container.path(CREDENTIAL), encoding="utf-8") as f:
            self.assertEqual(f.read(), stored)
        self.assertEqual(self.systemctl("is-enabled", UNIT), "enabled")
        self.assertNotEqual(version, later)

        self.container.run("dpkg", "--remove", "orwen-agent")
        self.assertEqual(self.systemctl("is-active", UNIT, check=False), "inactive")
        self.assertFalse(os.path.exists(self.container.path("/usr/sbin/orwen-agent")))
        with open(self.container.path(CONF), encoding="utf-8") as f:
            self.assertEqual(f.read(), conf)
        with open(self.container.path(CREDENTIAL), encoding="utf-8") as f:
            self.assertEqual(f.read(), stored)

        self.container.run("dpkg", "--purge", "orwen-agent")
        for gone in ("/etc/orwen-agent", STATE, OLD_STATE, WANTS):
            with self.subTest(path=gone):
                self.assertFalse(os.path.lexists(self.container.path(gone)))


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1].startswith("-"):
        sys.exit(__doc__)
    if os.geteuid() != 0:
        sys.exit("the systemd test needs root (nspawn, cgroups, nsenter)")
    BUILD = os.path.abspath(sys.argv.pop(1))
    while len(sys.argv) > 1 and sys.argv[1] in ("--release", "--static"):
        if sys.argv.pop(1) == "--static":
            STATIC = True
        else:
            RELEASE = sys.argv.pop(1)
    started = time.monotonic()
    result = unittest.main(verbosity=2, exit=False).result
    print(f"systemd test: {result.testsRun} checks, {len(result.failures)} failed, "
          f"{len(result.errors)} errors, {time.monotonic() - started:.0f} s", file=sys.stderr)
    sys.exit(0 if result.wasSuccessful() else 1)
