"""The Debian package and its unit under a real systemd: a Debian 12 container booted with
systemd-nspawn (see container.py) and the test panel on the host's 127.0.0.1, which the
container reaches over the host's network.

    make systemd-test        # builds the package first; needs root
    /usr/bin/python3 tests/e2e/systemd/test_service.py BUILD_DIR [-v] [unittest arguments]

BUILD_DIR holds the packages `make package` made; the same package rebuilt with a later version
serves as the upgrade.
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
STATE = "/var/lib/private/orwen-agent"
CREDENTIAL = STATE + "/credential"
CONF_COPY = "/run/credentials/orwen-agent.service/agent.conf"
WANTS = "/etc/systemd/system/multi-user.target.wants/orwen-agent.service"
TOKEN = "systemd-test-T0ken"
INTERVAL = 3
# systemd's range for dynamic users.
DYNAMIC_UIDS = range(61184, 65520)
# What `systemd-analyze security` may score the unit at most (0 best, 10 worst).
EXPOSURE_LIMIT = 1.2
RESTART_SEC = 5

BUILD = ""
PACKAGES = {}  # version -> path of the orwen-agent .deb; the first is the build tree's
_containers = []


def later_version(version):
    m = re.match(r"^(\d+)\.(\d+)\.(\d+)", version)
    return f"{m[1]}.{m[2]}.{int(m[3]) + 1}"


def setUpModule():
    with open(os.path.join(BUILD, "package-version"), encoding="utf-8") as f:
        version = f.read().strip()
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()
    deb = os.path.join(BUILD, f"orwen-agent_{version}_{arch}.deb")
    if not os.path.exists(deb):
        raise unittest.SkipTest(f"{deb} is missing: run `make package` first")
    PACKAGES[version] = deb
    later = later_version(version)
    out = tempfile.mkdtemp(prefix="orwen-systemd-test.")
    atexit.register(shutil.rmtree, out, ignore_errors=True)
    p = subprocess.run(["bash", os.path.join(ROOT, "scripts", "package"), BUILD,
                        "--version", later, "--out", out], capture_output=True, text=True,
                       check=False)
    if p.returncode != 0:
        raise RuntimeError(f"building the upgrade package failed: {p.stdout}{p.stderr}")
    PACKAGES[later] = os.path.join(out, f"orwen-agent_{later}_{arch}.deb")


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
        first = next(iter(PACKAGES.values()))
        tree = tree_for(depends_of(first), log=lambda text: print(text, file=sys.stderr))
        cls.panel = Panel().start()
        cls.addClassCleanup(cls.panel.stop)
        cls.container = Container(tree, f"orwen-{cls.__name__.lower()[:12]}-{os.getpid()}")
        _containers.append(cls.container)
        cls.addClassCleanup(cls.container.halt)
        cls.container.boot()
        cls.install(first)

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
        path = self.container.path(CONF)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, 0o640)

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
            self.container.run("rm", "-rf", STATE, "/var/lib/orwen-agent")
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
        self.assertEqual((oct(st.st_mode & 0o777), st.st_uid in DYNAMIC_UIDS),
                         ("0o600", True), f"credential owned by {st.st_uid}")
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
        """a dynamic user without capabilities; only the state directory writable; /run
        read-only"""
        self.start_enrolled()
        pid = self.main_pid()
        status = self.status_of(pid)
        uid = int(status["Uid"].split()[0])
        self.assertIn(uid, DYNAMIC_UIDS)
        self.assertEqual({k: status[k] for k in ("CapInh", "CapPrm", "CapEff", "CapBnd",
                                                 "CapAmb", "NoNewPrivs", "Seccomp")},
                         {"CapInh": "0" * 16, "CapPrm": "0" * 16, "CapEff": "0" * 16,
                          "CapBnd": "0" * 16, "CapAmb": "0" * 16, "NoNewPrivs": "1",
                          "Seccomp": "2"})
        # Every directory and file the agent's user may write, in the agent's own view of the
        # file system (/proc aside: it holds the process's own settings).
        probe = self.container.run(
            "nsenter", f"--target={pid}", "--mount", f"--setuid={uid}", f"--setgid={uid}",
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
             f"orwen-agent: {CONF_COPY}: line 3: INTERVAL must be between 3 and 60 seconds,"
             " got 1"),
            ("unedited example", "# SERVER is still commented out\n", "1",
             f"orwen-agent: {CONF_COPY}: missing required key SERVER"),
            ("missing agent.conf", None, "243", "Failed to set up credentials"),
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
        print(f"\n    systemd-analyze security {UNIT}: {score}", file=sys.stderr)
        self.assertLessEqual(score, EXPOSURE_LIMIT, out)


class PackageLifecycleTest(SystemdTestCase):
    def test_upgrade_remove_and_purge(self):
        """upgrade restarts the agent and keeps agent.conf and the credential; remove stops
        it and keeps both; purge deletes both"""
        (version, _), (later, later_deb) = PACKAGES.items()
        first = self.start_enrolled()
        self.systemctl("enable", UNIT)
        conf = self.panel_configuration()
        with open(self.container.path(CREDENTIAL), encoding="utf-8") as f:
            stored = f.read()
        pid = self.main_pid()
        cursor = self.journal_cursor()

        self.install(later_deb)
        self.assertEqual(self.container.run("dpkg-query", "-W", "-f=${Version}",
                                            "orwen-agent").stdout, later)
        self.assertEqual(self.systemctl("is-active", UNIT), "active")
        self.assertNotEqual(self.main_pid(), pid, "the upgrade did not restart the agent")
        self.assertIn(f"msg=starting version={later} ", self.journal(after=cursor))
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
        for gone in ("/etc/orwen-agent", STATE, "/var/lib/orwen-agent", WANTS):
            with self.subTest(path=gone):
                self.assertFalse(os.path.lexists(self.container.path(gone)))


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1].startswith("-"):
        sys.exit(__doc__)
    if os.geteuid() != 0:
        sys.exit("the systemd test needs root (nspawn, cgroups, nsenter)")
    BUILD = os.path.abspath(sys.argv.pop(1))
    started = time.monotonic()
    result = unittest.main(verbosity=2, exit=False).result
    print(f"systemd test: {result.testsRun} checks, {len(result.failures)} failed, "
          f"{len(result.errors)} errors, {time.monotonic() - started:.0f} s", file=sys.stderr)
    sys.exit(0 if result.wasSuccessful() else 1)
