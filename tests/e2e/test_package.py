"""Install rules, the example configuration, the manual page, the systemd unit and the Debian
package: its contents, lintian's verdict, and install, upgrade, remove and purge with dpkg in a
throw-away root."""

import atexit
import configparser
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

AGENT = os.environ.get("ORWEN_AGENT", "")
BUILD = os.path.dirname(AGENT)
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
UNIT = os.path.join(ROOT, "packaging", "orwen-agent.service")
MAN_PAGE = os.path.join(ROOT, "man", "orwen-agent.8")
TIMEOUT = 120
# Building the package compiles the agent once more, with Debian's flags; at low priority,
# since the other end-to-end tests running beside it measure time.
PACKAGE_TIMEOUT = 1200

# What `cmake --install` puts on a host: path, mode.
INSTALLED = {
    "usr/sbin/orwen-agent": 0o755,
    "etc/orwen-agent/agent.conf": 0o640,
    "lib/systemd/system/orwen-agent.service": 0o644,
    "usr/lib/sysusers.d/orwen-agent.conf": 0o644,
    "usr/share/man/man8/orwen-agent.8": 0o644,
}


def debian_release():
    with open("/etc/os-release", encoding="utf-8") as f:
        release = re.search(r'^VERSION_ID="?(\d+)', f.read(), re.M)
    return int(release[1]) if release else 0


# Where the package puts the unit: Debian 13 and later keep every file under /usr.
PACKAGED_UNIT = (("usr/" if debian_release() >= 13 else "")
                 + "lib/systemd/system/orwen-agent.service")

# The files of the orwen-agent package, for every architecture: path, (mode, owner).
PACKAGE_FILES = {
    "usr/sbin/orwen-agent": ("-rwxr-xr-x", "root/root"),
    "etc/orwen-agent/agent.conf": ("-rw-r-----", "root/root"),
    PACKAGED_UNIT: ("-rw-r--r--", "root/root"),
    "usr/lib/sysusers.d/orwen-agent.conf": ("-rw-r--r--", "root/root"),
    "usr/share/man/man8/orwen-agent.8.gz": ("-rw-r--r--", "root/root"),
    "usr/share/doc/orwen-agent/changelog.Debian.gz": ("-rw-r--r--", "root/root"),
    "usr/share/doc/orwen-agent/copyright": ("-rw-r--r--", "root/root"),
    "usr/share/lintian/overrides/orwen-agent": ("-rw-r--r--", "root/root"),
}

# All that `lintian --show-overrides` may print for the packages: the one override, with its
# reason (agent.conf is not world-readable on purpose). Anything else is a finding.
LINTIAN_SHOWN = [
    "N: agent.conf holds the enrolment token: only root and the agent's group may",
    "N: read it.",
    "O: orwen-agent: non-standard-file-perm 0640 != 0644 [etc/orwen-agent/agent.conf]",
]


def run(*args, timeout=TIMEOUT, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, check=False,
                          stdin=subprocess.DEVNULL, **kw)


ARCH = run("dpkg", "--print-architecture").stdout.strip() if shutil.which("dpkg") else ""


def debian_revision():
    """What the package version adds to the agent's for this Debian release: -1+deb12."""
    return f"-1+deb{debian_release()}"


def read_unit(path):
    # systemd allows repeated keys and empty values; the keys read here appear once.
    unit = configparser.ConfigParser(interpolation=None, strict=False, delimiters=("=",))
    unit.optionxform = str
    unit.read(path)
    return unit


_PACKAGES = {}


def packages():
    """The packages `make package` builds from this build tree, and the same rebuilt with a
    later version, built once for all the tests here: [(version, {name: path of its .deb})]."""
    if not _PACKAGES:
        tmp = tempfile.mkdtemp(prefix="orwen-package-test.")
        atexit.register(shutil.rmtree, tmp, ignore_errors=True)
        version = run(AGENT, "-version").stdout.strip()
        for v, wanted in ((version, None), (later_version(version), later_version(version))):
            out = os.path.join(tmp, v)
            os.mkdir(out)
            _PACKAGES[v] = build_package(out, wanted)
    return list(_PACKAGES.items())


def build_package(out_dir, version=None):
    """scripts/package into out_dir; returns {package name: path of its .deb}."""
    cmd = ["nice", "-n", "10", "bash", os.path.join(ROOT, "scripts", "package"), BUILD,
           "--out", out_dir]
    if version:
        cmd += ["--version", version]
    p = run(*cmd, timeout=PACKAGE_TIMEOUT)
    assert p.returncode == 0, p.stdout + p.stderr
    debs = {}
    for name in os.listdir(out_dir):
        if name.endswith(".deb"):
            debs[name.split("_")[0]] = os.path.join(out_dir, name)
    return debs


def deb_fields(deb):
    return dict(re.findall(r"^([A-Za-z-]+): (.*)$", run("dpkg-deb", "-f", deb).stdout, re.M))


def package_files(deb):
    """The files (not directories) of a package: path, (mode, owner)."""
    files = {}
    for line in run("dpkg-deb", "-c", deb).stdout.splitlines():
        perms, owner, _, _, _, path = line.split(None, 5)
        if not perms.startswith("d"):
            files[path.removeprefix("./")] = (perms, owner)
    return files


def later_version(version):
    """The version of a rebuilt package that must upgrade `version`: the next patch release."""
    m = re.match(r"^(\d+)\.(\d+)\.(\d+)", version)
    assert m, version
    return f"{m[1]}.{m[2]}.{int(m[3]) + 1}"


@unittest.skipUnless(AGENT, "ORWEN_AGENT is not set")
class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dest = os.path.join(cls.tmp.name, "dest")
        p = run("cmake", "--install", BUILD, "--prefix", "/usr",
                env=dict(os.environ, DESTDIR=cls.dest))
        assert p.returncode == 0, p.stdout + p.stderr

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_files_and_modes_under_destdir(self):
        found = {}
        for top, _, files in os.walk(self.dest):
            for name in files:
                path = os.path.join(top, name)
                found[os.path.relpath(path, self.dest)] = stat.S_IMODE(os.lstat(path).st_mode)
        self.assertEqual(found, INSTALLED)

    def test_example_configuration_needs_editing_and_then_loads(self):
        example = os.path.join(self.dest, "etc/orwen-agent/agent.conf")
        env = {k: v for k, v in os.environ.items() if k != "STATE_DIRECTORY"}
        state = os.path.join(self.tmp.name, "state")
        p = run(AGENT, "-config", example, "-state-dir", state, env=env)
        self.assertEqual((p.returncode, p.stderr),
                         (1, f"orwen-agent: {example}: missing required key SERVER\n"))
        # Every commented setting must be valid once uncommented (SERVER aimed at loopback).
        with open(example, encoding="utf-8") as f:
            text = f.read()
        edited = re.sub(r"^#([A-Z_]+=)", r"\1", text, flags=re.M)
        self.assertEqual(sorted(re.findall(r"^([A-Z_]+)=", edited, re.M)),
                         ["IFACE_EXCLUDE", "INTERVAL", "SERVER", "TOKEN"])
        edited = re.sub(r"^SERVER=.*$", "SERVER=ws://127.0.0.1:9/agent", edited, flags=re.M)
        conf = os.path.join(self.tmp.name, "edited.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(edited)
        proc = subprocess.Popen([AGENT, "-config", conf, "-state-dir", state], env=env,
                                stderr=subprocess.PIPE, text=True)
        try:
            first = proc.stderr.readline()
        finally:
            proc.terminate()
            proc.wait(TIMEOUT)
            proc.stderr.close()
        self.assertRegex(first, r"level=INFO msg=starting .* interval=5s$")

    def test_unit_matches_the_installed_files(self):
        unit = read_unit(os.path.join(self.dest, "lib/systemd/system/orwen-agent.service"))
        service = unit["Service"]
        self.assertEqual(service["ExecStart"],
                         "/usr/sbin/orwen-agent -config /etc/orwen-agent/agent.conf")
        self.assertEqual(service["StateDirectory"], "orwen-agent")
        self.assertEqual((service["User"], service["Group"]), ("orwen-agent", "orwen-agent"))
        with open(os.path.join(self.dest, "usr/lib/sysusers.d/orwen-agent.conf"),
                  encoding="utf-8") as f:
            declared = [line.split() for line in f if line.strip() and line[0] != "#"]
        self.assertEqual([d[:3] for d in declared], [["u", "orwen-agent", "-"]])
        self.assertEqual(unit["Unit"]["Documentation"], "man:orwen-agent(8)")


@unittest.skipUnless(AGENT, "ORWEN_AGENT is not set")
@unittest.skipUnless(shutil.which("man"), "man is missing")
class ManualPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(MAN_PAGE, encoding="utf-8") as f:
            cls.source = f.read()

    def section(self, title):
        m = re.search(rf'^\.SH "?{title}"?\n(.*?)(?=^\.SH |\Z)', self.source, re.M | re.S)
        self.assertIsNotNone(m, f"no section {title}")
        return m[1]

    def test_renders_without_warnings(self):
        # At the width lintian uses, and at a wider one.
        for width in ("80", "120"):
            with self.subTest(width=width):
                p = run("man", "--warnings", "-E", "UTF-8", "-l", MAN_PAGE,
                        env=dict(os.environ, MANWIDTH=width, LC_ALL="C.UTF-8"))
                self.assertEqual((p.returncode, p.stderr), (0, ""))
                self.assertIn("orwen-agent - stream host metrics", p.stdout)

    def test_documents_every_flag_of_the_program(self):
        # The program's own usage text lists its flags.
        usage = run(AGENT, "-h").stderr
        flags = re.findall(r"^  -([a-z-]+)", usage, re.M)
        self.assertEqual(sorted(flags), ["config", "state-dir", "version"])
        options = self.section("OPTIONS")
        for flag in flags:
            with self.subTest(flag=flag):
                self.assertRegex(options, r"\.BI? \\-" + re.escape(flag.replace("-", r"\-")))

    def test_documents_every_configuration_key_and_its_default(self):
        with open(os.path.join(ROOT, "packaging", "agent.conf"), encoding="utf-8") as f:
            keys = re.findall(r"^#([A-Z_]+)=", f.read(), re.M)
        configuration = self.section("CONFIGURATION")
        for key in keys:
            with self.subTest(key=key):
                self.assertRegex(configuration, rf"(?m)^\.BI {key}= ", f"{key} is not described")
        self.assertRegex(configuration, r"Default: 5\.")
        self.assertIn("from 3 to 60", configuration)

    def test_names_the_files_the_package_installs(self):
        files = self.section("FILES")
        for path in ("/etc/orwen\\-agent/agent.conf", "/var/lib/orwen\\-agent/credential",
                     "/usr/lib/sysusers.d/orwen\\-agent.conf",
                     "/lib/systemd/system/orwen\\-agent.service"):
            with self.subTest(path=path):
                self.assertIn(path, files)


@unittest.skipUnless(AGENT, "ORWEN_AGENT is not set")
@unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is missing")
class UnitVerifyTest(unittest.TestCase):
    def test_systemd_accepts_the_unit(self):
        # verify checks that ExecStart exists, so point it at the built binary, and that the
        # Documentation= manual page is found, so give man the page from the tree.
        with tempfile.TemporaryDirectory() as tmp:
            with open(UNIT, encoding="utf-8") as f:
                text = f.read()
            self.assertIn("ExecStart=/usr/sbin/orwen-agent ", text)
            path = os.path.join(tmp, "orwen-agent.service")
            with open(path, "w", encoding="utf-8") as f:
                f.write(text.replace("ExecStart=/usr/sbin/orwen-agent ", f"ExecStart={AGENT} "))
            os.mkdir(os.path.join(tmp, "man8"))
            shutil.copy(MAN_PAGE, os.path.join(tmp, "man8"))
            p = run("systemd-analyze", "verify", path, env=dict(os.environ, MANPATH=tmp))
        # Unknown keys and bad values are only warnings: any output is a fault.
        self.assertEqual((p.returncode, p.stdout + p.stderr), (0, ""))


@unittest.skipUnless(AGENT, "ORWEN_AGENT is not set")
@unittest.skipUnless(shutil.which("dpkg-buildpackage") and shutil.which("dh"),
                     "dpkg-dev or debhelper is missing")
class DebianPackageTest(unittest.TestCase):
    """The package `make package` builds from this build tree, and the same package rebuilt
    with a later version, as an upgrade."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        (cls.version, cls.debs), (cls.later_version, cls.later_debs) = packages()
        cls.deb = cls.debs.get("orwen-agent")
        cls.control = os.path.join(cls.tmp.name, "control")
        cls.tree = os.path.join(cls.tmp.name, "tree")
        for cmd in (("dpkg-deb", "-e", cls.deb, cls.control),
                    ("dpkg-deb", "-x", cls.deb, cls.tree)):
            p = run(*cmd)
            assert p.returncode == 0, p.stderr

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_packages_and_versions(self):
        self.assertNotIn("-test", self.version)
        for debs, version in ((self.debs, self.version), (self.later_debs, self.later_version)):
            with self.subTest(version=version):
                self.assertEqual(sorted(debs), ["orwen-agent", "orwen-agent-dbgsym"])
                for name, deb in debs.items():
                    revision = debian_revision()
                    self.assertEqual(os.path.basename(deb),
                                     f"{name}_{version}{revision}_{ARCH}.deb")
                    self.assertEqual(deb_fields(deb)["Version"], version + revision)
        p = run("dpkg", "--compare-versions", self.later_version, "gt", self.version)
        self.assertEqual(p.returncode, 0, f"{self.later_version} does not upgrade {self.version}")

    def test_packaged_agent_reports_the_package_version(self):
        for deb, version in ((self.deb, self.version),
                             (self.later_debs["orwen-agent"], self.later_version)):
            with self.subTest(version=version), tempfile.TemporaryDirectory() as tree:
                self.assertEqual(run("dpkg-deb", "-x", deb, tree).returncode, 0)
                p = run(os.path.join(tree, "usr/sbin/orwen-agent"), "-version")
                self.assertEqual((p.returncode, p.stdout), (0, version + "\n"))

    def test_contents(self):
        self.assertEqual(package_files(self.deb), PACKAGE_FILES)
        for name in ("etc/orwen-agent/agent.conf", PACKAGED_UNIT):
            with self.subTest(file=name), open(os.path.join(ROOT, "packaging",
                                                           os.path.basename(name)), "rb") as f:
                with open(os.path.join(self.tree, name), "rb") as packaged:
                    self.assertEqual(packaged.read(), f.read())

    def test_control_fields(self):
        fields = deb_fields(self.deb)
        self.assertEqual(fields["Package"], "orwen-agent")
        self.assertIn("libc6", fields["Depends"])  # computed from the binary's libraries
        with open(os.path.join(self.control, "conffiles"), encoding="utf-8") as f:
            self.assertEqual(f.read().split(), ["/etc/orwen-agent/agent.conf"])

    def test_debug_symbols_match_the_stripped_agent(self):
        agent = os.path.join(self.tree, "usr/sbin/orwen-agent")
        notes = run("readelf", "--notes", "--sections", agent).stdout
        self.assertNotIn(".symtab", notes, "the packaged agent is not stripped")
        build_id = re.search(r"Build ID: ([0-9a-f]+)", notes)[1]
        listing = run("dpkg-deb", "-c", self.debs["orwen-agent-dbgsym"]).stdout
        self.assertIn(f"./usr/lib/debug/.build-id/{build_id[:2]}/{build_id[2:]}.debug",
                      listing)

    @unittest.skipUnless(shutil.which("lintian"), "lintian is missing")
    def test_lintian_finds_nothing(self):
        debs = list(self.debs.values())
        # Errors and warnings are shown, and overridden ones with --show-overrides.
        p = run("lintian", "--allow-root", "--show-overrides", *debs, timeout=600)
        shown = [line for line in p.stdout.splitlines() if line]
        self.assertEqual(shown, LINTIAN_SHOWN, p.stdout + p.stderr)


@unittest.skipUnless(AGENT, "ORWEN_AGENT is not set")
@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare") and shutil.which("nsenter"),
                     "needs root, unshare and nsenter for a throw-away root")
@unittest.skipUnless(shutil.which("dpkg-buildpackage") and shutil.which("dh"),
                     "dpkg-dev or debhelper is missing")
class PackageLifecycleTest(unittest.TestCase):
    """dpkg installs, upgrades, removes and purges the package in a throw-away copy of this
    machine: an overlay over its root file system in a mount namespace of its own, so the
    agent's libraries are there and nothing reaches the real system."""

    CONF = "/etc/orwen-agent/agent.conf"
    STATE = "/var/lib/orwen-agent"
    CREDENTIAL = "/var/lib/orwen-agent/credential"
    WANTS = "/etc/systemd/system/multi-user.target.wants/orwen-agent.service"

    def setUp(self):
        self.debs = [(version, debs["orwen-agent"]) for version, debs in packages()]
        work = tempfile.mkdtemp(prefix="orwen-dpkg-root.")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        self.merged = os.path.join(work, "root")
        for d in ("upper", "work", "root"):
            os.mkdir(os.path.join(work, d))
        script = (f"mount -t overlay overlay -o lowerdir=/,upperdir={work}/upper,"
                  f"workdir={work}/work {self.merged} && mount -t proc proc {self.merged}/proc"
                  f" && mount -t tmpfs tmpfs {self.merged}/run && echo ready && exec sleep 3600")
        self.holder = subprocess.Popen(["unshare", "--mount", "--propagation", "private",
                                        "sh", "-c", script], stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.holder.wait, TIMEOUT)
        self.addCleanup(self.holder.kill)
        self.addCleanup(self.holder.stdout.close)
        if self.holder.stdout.readline().strip() != "ready":
            self.skipTest("an overlay of / cannot be mounted here")
        for deb in self.debs:
            shutil.copy(deb[1], os.path.join(self.path("/tmp"), os.path.basename(deb[1])))

    def path(self, name):
        """Where a file of the throw-away root is seen from here."""
        return f"/proc/{self.holder.pid}/root{self.merged}{name}"

    def chroot(self, *cmd):
        p = run("nsenter", "--target", str(self.holder.pid), "--mount", "chroot", self.merged,
                *cmd, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        self.assertEqual(p.returncode, 0, f"{cmd}: {p.stdout}{p.stderr}")
        return p.stdout

    def dpkg(self, *args):
        return self.chroot("dpkg", "--force-confdef", "--force-confold", *args)

    def installed_version(self):
        """"VERSION STATUS", or "" once dpkg has forgotten the package."""
        p = run("nsenter", "--target", str(self.holder.pid), "--mount", "chroot", self.merged,
                "dpkg-query", "-W", "-f=${Version} ${db:Status-Status}", "orwen-agent")
        return p.stdout.strip()

    def read(self, name):
        with open(self.path(name), encoding="utf-8") as f:
            return f.read()

    def test_upgrade_keeps_the_configuration_and_credential_and_purge_removes_them(self):
        (version, deb), (later, later_deb) = self.debs
        self.dpkg("-i", f"/tmp/{os.path.basename(deb)}")
        self.assertEqual(self.installed_version(), f"{version}{debian_revision()} installed")
        # The package's own user reads agent.conf through its group.
        group = self.chroot("getent", "group", "orwen-agent").split(":")
        self.assertIn("orwen-agent:", self.chroot("getent", "passwd", "orwen-agent"))
        st = os.stat(self.path(self.CONF))
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid),
                         (0o640, 0, int(group[2])))
        self.assertFalse(os.path.lexists(self.path(self.WANTS)), "enabled on installation")
        self.assertEqual(self.chroot("man", "-w", "orwen-agent"),
                         "/usr/share/man/man8/orwen-agent.8.gz\n")

        # The administrator edits agent.conf and enables the unit; the agent enrolls and
        # stores its credential in its state directory.
        edited = "SERVER=wss://panel.example.com/agent\nTOKEN=edited-token\n"
        with open(self.path(self.CONF), "w", encoding="utf-8") as f:
            f.write(edited)
        self.chroot("systemctl", "enable", "orwen-agent.service")
        os.makedirs(self.path(self.STATE), mode=0o700)
        with open(self.path(self.CREDENTIAL), "w", encoding="utf-8") as f:
            f.write("agent-1.secret\n")
        os.chmod(self.path(self.CREDENTIAL), 0o600)

        self.dpkg("-i", f"/tmp/{os.path.basename(later_deb)}")
        self.assertEqual(self.installed_version(), f"{later}{debian_revision()} installed")
        self.assertEqual(self.chroot("/usr/sbin/orwen-agent", "-version"), later + "\n")
        self.assertEqual(self.read(self.CONF), edited)
        self.assertEqual(self.read(self.CREDENTIAL), "agent-1.secret\n")
        self.assertTrue(os.path.lexists(self.path(self.WANTS)), "upgrade disabled the unit")

        self.dpkg("--remove", "orwen-agent")
        self.assertFalse(os.path.exists(self.path("/usr/sbin/orwen-agent")))
        self.assertFalse(os.path.exists(self.path("/" + PACKAGED_UNIT)))
        self.assertEqual(self.read(self.CONF), edited)
        self.assertEqual(self.read(self.CREDENTIAL), "agent-1.secret\n")

        self.dpkg("--purge", "orwen-agent")
        self.assertEqual(self.installed_version(), "")
        for gone in ("/etc/orwen-agent", self.STATE, self.WANTS):
            with self.subTest(path=gone):
                self.assertFalse(os.path.lexists(self.path(gone)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
