"""The static agent's Debian package (scripts/portable-deb): what it holds and depends on, how
its version sorts against the native packages, lintian's verdict, and install, upgrade, remove
and purge with dpkg in Debian 11 and Debian 13 roots where no systemd runs (as when an image is
built; the unit under a real systemd is tests/e2e/systemd/test_service.py --static).

    make portable            # the static agent and its packages
    /usr/bin/python3 tests/portable/test_deb.py BUILD_DIR [-v] [unittest arguments]

BUILD_DIR is where `make portable` wrote: portable-<arch>/ and orwen-agent_<version>-1_<arch>.deb
beside it. The upgrade is the same build packed again at a later version. The roots (debootstrap
minbase, cached under /tmp/orwen-portable-test, an overlay per run) need root.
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
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

import roots  # noqa: E402

SCRIPT = os.path.join(ROOT, "scripts", "portable-deb")
CONF = "/etc/orwen-agent/agent.conf"
STATE = "/var/lib/orwen-agent"
CREDENTIAL = STATE + "/credential"
UNIT_FILE = "/usr/lib/systemd/system/orwen-agent.service"

# The package's files: path, (mode, owner). Those of the native package, with the unit under
# /usr and the software bill of materials beside the copyright.
FILES = {
    "etc/orwen-agent/agent.conf": ("-rw-r-----", "root/root"),
    "usr/lib/systemd/system/orwen-agent.service": ("-rw-r--r--", "root/root"),
    "usr/lib/sysusers.d/orwen-agent.conf": ("-rw-r--r--", "root/root"),
    "usr/sbin/orwen-agent": ("-rwxr-xr-x", "root/root"),
    "usr/share/doc/orwen-agent/changelog.Debian.gz": ("-rw-r--r--", "root/root"),
    "usr/share/doc/orwen-agent/copyright": ("-rw-r--r--", "root/root"),
    "usr/share/doc/orwen-agent/orwen-agent.spdx.json": ("-rw-r--r--", "root/root"),
    "usr/share/lintian/overrides/orwen-agent": ("-rw-r--r--", "root/root"),
    "usr/share/man/man8/orwen-agent.8.gz": ("-rw-r--r--", "root/root"),
}

BUILD = ""
ARCH = ""
VERSION = ""
DEB = ""
_later = {}


def run(*cmd, check=True, **kw) -> subprocess.CompletedProcess:
    p = subprocess.run(list(cmd), capture_output=True, text=True, check=False,
                       stdin=subprocess.DEVNULL, **kw)
    if check and p.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} exited {p.returncode}: {p.stdout}{p.stderr}")
    return p


def setUpModule():
    global ARCH, VERSION, DEB
    ARCH = run("dpkg", "--print-architecture").stdout.strip()
    tree = os.path.join(BUILD, f"portable-{ARCH}")
    with open(os.path.join(tree, "package-version"), encoding="utf-8") as f:
        VERSION = f.read().strip()
    DEB = os.path.join(BUILD, f"orwen-agent_{VERSION}-1_{ARCH}.deb")
    if not os.path.exists(DEB):
        raise RuntimeError(f"{DEB} is missing: run `make portable`")


def later_deb() -> str:
    """The same build packed again at the next patch version, made once."""
    if not _later:
        m = re.match(r"^(\d+)\.(\d+)\.(\d+)", VERSION)
        version = f"{m[1]}.{m[2]}.{int(m[3]) + 1}"
        out = tempfile.mkdtemp(prefix="orwen-deb-upgrade.")
        atexit.register(shutil.rmtree, out, ignore_errors=True)
        p = run("bash", SCRIPT, "--tree", os.path.join(BUILD, f"portable-{ARCH}"), "--version",
                version, "--arch", ARCH, "--out", out)
        _later["deb"] = p.stdout.strip().splitlines()[-1]
        _later["version"] = version
    return _later["deb"]


class ContentTest(unittest.TestCase):
    def test_files_modes_and_owners(self):
        files = {}
        for line in run("dpkg-deb", "-c", DEB).stdout.splitlines():
            perms, owner, _, _, _, path = line.split(None, 5)
            if not perms.startswith("d"):
                files[path.removeprefix("./")] = (perms, owner)
        self.assertEqual(files, FILES)

    def test_the_static_agent_and_no_library_dependency(self):
        """the staged, stripped static binary; no Depends or Pre-Depends; agent.conf the one
        conffile"""
        fields = run("dpkg-deb", "-f", DEB).stdout
        self.assertNotRegex(fields, r"(?m)^(Pre-)?Depends:")
        with tempfile.TemporaryDirectory() as tree:
            run("dpkg-deb", "-x", DEB, tree)
            with open(os.path.join(tree, "usr/sbin/orwen-agent"), "rb") as packed, \
                    open(os.path.join(BUILD, f"portable-{ARCH}/stage/usr/sbin/orwen-agent"),
                         "rb") as staged:
                self.assertEqual(packed.read(), staged.read())
            with tempfile.TemporaryDirectory() as control:
                run("dpkg-deb", "-e", DEB, control)
                with open(os.path.join(control, "conffiles"), encoding="utf-8") as f:
                    self.assertEqual(f.read().split(), [CONF])
                # The native package's own maintainer scripts, debhelper's part after them.
                for script in ("postinst", "postrm"):
                    with self.subTest(script=script):
                        with open(os.path.join(ROOT, "packaging", "debian",
                                               f"orwen-agent.{script}"), encoding="utf-8") as f:
                            ours = f.read().split("#DEBHELPER#")[0]
                        with open(os.path.join(control, script), encoding="utf-8") as f:
                            self.assertTrue(f.read().startswith(ours))

    def test_version_sorts_below_the_native_packages(self):
        """<v>-1 < <v>-1+deb12 < <v>-1+deb13 < a later version's static package"""
        self.assertEqual(run("dpkg-deb", "-f", DEB, "Version").stdout.strip(), f"{VERSION}-1")
        chain = [f"{VERSION}-1", f"{VERSION}-1+deb12", f"{VERSION}-1+deb13", "9999-1"]
        for lower, higher in zip(chain, chain[1:]):
            with self.subTest(lower=lower, higher=higher):
                run("dpkg", "--compare-versions", lower, "lt", higher)

    @unittest.skipUnless(shutil.which("lintian"), "lintian is missing")
    def test_lintian_finds_nothing_but_overrides_with_reasons(self):
        p = run("lintian", "--pedantic", "--show-overrides", DEB, check=False)
        findings = [line for line in p.stdout.splitlines() if re.match(r"^[EWIPX]: ", line)]
        self.assertEqual(findings, [], p.stdout)
        overrides = [line for line in p.stdout.splitlines() if line.startswith("O: ")]
        self.assertTrue(overrides, p.stdout)
        print("\n    lintian " + os.path.basename(DEB) + ":\n"
              + "".join(f"      {line}\n" for line in overrides), file=sys.stderr)
        with open(os.path.join(ROOT, "packaging", "debian-static",
                               "orwen-agent.lintian-overrides"), encoding="utf-8") as f:
            lines = [line.strip() for line in f if line.strip()]
        for i, line in enumerate(lines):
            if not line.startswith("#"):
                with self.subTest(override=line):
                    self.assertTrue(i > 0 and lines[i - 1].startswith("#"), "no reason given")


class DpkgInRoot:
    """dpkg in a throw-away overlay of a cached Debian tree, entered with chroot(8) from a
    mount namespace of its own: no systemd runs there."""

    suite = ""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("chroot and mounts need root")
        if not shutil.which("debootstrap"):
            raise unittest.SkipTest("debootstrap is missing: scripts/deps --portable")
        try:
            tree = roots.debian_tree(cls.suite, [], log=lambda t: print(t, file=sys.stderr))
        except roots.Unreachable as e:
            raise unittest.SkipTest(str(e))
        later_deb()
        cls.top = tempfile.mkdtemp(prefix="orwen-deb-root.")
        cls.addClassCleanup(shutil.rmtree, cls.top, ignore_errors=True)
        cls.merged = os.path.join(cls.top, "root")
        for d in ("upper", "work", "root"):
            os.mkdir(os.path.join(cls.top, d))
        script = (f"mount -t overlay overlay -o lowerdir={tree},upperdir={cls.top}/upper,"
                  f"workdir={cls.top}/work {cls.merged} && mount -t proc proc {cls.merged}/proc"
                  " && echo ready && exec sleep 3600")
        cls.holder = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh",
                                       "-c", script], stdout=subprocess.PIPE, text=True)
        cls.addClassCleanup(cls.holder.wait, 30)
        cls.addClassCleanup(cls.holder.kill)
        cls.addClassCleanup(cls.holder.stdout.close)
        if cls.holder.stdout.readline().strip() != "ready":
            raise unittest.SkipTest("an overlay cannot be mounted here")

    def path(self, name):
        return f"/proc/{self.holder.pid}/root{self.merged}{name}"

    def chroot(self, *cmd, check=True):
        return run("nsenter", "--target", str(self.holder.pid), "--mount", "chroot",
                   self.merged, *cmd, check=check,
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))

    def dpkg(self, *args):
        return self.chroot("dpkg", "--force-confold", *args)

    def read(self, name):
        with open(self.path(name), encoding="utf-8") as f:
            return f.read()

    def install(self, deb):
        shutil.copy(deb, self.path("/tmp/" + os.path.basename(deb)))
        self.dpkg("-i", "/tmp/" + os.path.basename(deb))

    def test_install_upgrade_remove_and_purge(self):
        """installed: the user made (no systemd-sysusers here: useradd), agent.conf its
        group's, nothing enabled; an upgrade keeps the edited agent.conf and the credential;
        remove keeps both; purge deletes both"""
        self.assertFalse(os.path.exists(self.path("/usr/bin/systemd-sysusers")))
        self.install(DEB)
        passwd = self.chroot("getent", "passwd", "orwen-agent").stdout.strip().split(":")
        group = self.chroot("getent", "group", "orwen-agent").stdout.strip().split(":")
        self.assertLess(int(passwd[2]), 1000)
        self.assertEqual((passwd[3], passwd[5], passwd[6]),
                         (group[2], STATE, "/usr/sbin/nologin"))
        st = os.stat(self.path(CONF))
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o777), (0, int(group[2]), 0o640))
        self.assertFalse(os.path.lexists(
            self.path("/etc/systemd/system/multi-user.target.wants/orwen-agent.service")))
        self.assertEqual(self.chroot("/usr/sbin/orwen-agent", "-version").stdout.strip(),
                         VERSION)

        edited = "SERVER=wss://panel.example.com/agent\nTOKEN=edited-token\n"
        with open(self.path(CONF), "w", encoding="utf-8") as f:
            f.write(edited)
        os.makedirs(self.path(STATE), mode=0o700)
        with open(self.path(CREDENTIAL), "w", encoding="utf-8") as f:
            f.write("agent-1.secret\n")
        os.chmod(self.path(CREDENTIAL), 0o600)
        os.chown(self.path(CREDENTIAL), int(passwd[2]), int(passwd[3]))

        self.install(later_deb())
        self.assertEqual(self.chroot("dpkg-query", "-W", "-f=${Version}",
                                     "orwen-agent").stdout, f"{_later['version']}-1")
        self.assertEqual(self.read(CONF), edited)
        self.assertEqual(self.read(CREDENTIAL), "agent-1.secret\n")
        st = os.stat(self.path(CREDENTIAL))
        self.assertEqual((st.st_uid, st.st_mode & 0o777), (int(passwd[2]), 0o600))

        self.dpkg("--remove", "orwen-agent")
        for gone in ("/usr/sbin/orwen-agent", UNIT_FILE):
            self.assertFalse(os.path.exists(self.path(gone)), gone)
        self.assertEqual(self.read(CONF), edited)
        self.assertEqual(self.read(CREDENTIAL), "agent-1.secret\n")

        self.dpkg("--purge", "orwen-agent")
        for gone in ("/etc/orwen-agent", STATE):
            self.assertFalse(os.path.lexists(self.path(gone)), gone)
        self.assertEqual(self.chroot("dpkg-query", "-W", "orwen-agent", check=False).returncode,
                         1)


class Debian11Test(DpkgInRoot, unittest.TestCase):
    suite = "bullseye"


class Debian13Test(DpkgInRoot, unittest.TestCase):
    suite = "trixie"


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1].startswith("-"):
        sys.exit(__doc__)
    BUILD = os.path.abspath(sys.argv.pop(1))
    started = time.monotonic()
    result = unittest.main(verbosity=2, exit=False).result
    print(f"static .deb test: {result.testsRun} checks, {len(result.failures)} failed, "
          f"{len(result.errors)} errors, {len(result.skipped)} skipped, "
          f"{time.monotonic() - started:.0f} s", file=sys.stderr)
    sys.exit(0 if result.wasSuccessful() else 1)
