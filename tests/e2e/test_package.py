"""Install rules, the example configuration, the systemd unit and the Debian package."""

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
TIMEOUT = 120

# What `cmake --install` and the package put on a host: path, mode.
INSTALLED = {
    "usr/sbin/orwen-agent": 0o755,
    "etc/orwen-agent/agent.conf": 0o640,
    "lib/systemd/system/orwen-agent.service": 0o644,
}


def run(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=TIMEOUT, check=False,
                          **kw)


def read_unit(path):
    # systemd allows repeated keys and empty values; the hardening lines use neither twice.
    unit = configparser.ConfigParser(interpolation=None, strict=False, delimiters=("=",))
    unit.optionxform = str
    unit.read(path)
    return unit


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
        name, _, source = service["LoadCredential"].partition(":")
        self.assertEqual(source, "/etc/orwen-agent/agent.conf")
        self.assertEqual(service["ExecStart"], f"/usr/sbin/orwen-agent -config %d/{name}")
        self.assertEqual(service["StateDirectory"], "orwen-agent")
        self.assertEqual(service["DynamicUser"], "yes")


@unittest.skipUnless(AGENT, "ORWEN_AGENT is not set")
@unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is missing")
class UnitVerifyTest(unittest.TestCase):
    def test_systemd_accepts_the_unit(self):
        # verify checks that ExecStart exists, so point it at the built binary.
        with tempfile.TemporaryDirectory() as tmp:
            with open(UNIT, encoding="utf-8") as f:
                text = f.read()
            self.assertIn("ExecStart=/usr/sbin/orwen-agent ", text)
            path = os.path.join(tmp, "orwen-agent.service")
            with open(path, "w", encoding="utf-8") as f:
                f.write(text.replace("ExecStart=/usr/sbin/orwen-agent ", f"ExecStart={AGENT} "))
            p = run("systemd-analyze", "verify", path)
        # Unknown keys and bad values are only warnings: any output is a fault.
        self.assertEqual((p.returncode, p.stdout + p.stderr), (0, ""))


@unittest.skipUnless(AGENT and os.path.exists(os.path.join(BUILD, "CPackConfig.cmake")),
                     "ORWEN_AGENT is not set or its build directory has no CPack configuration")
@unittest.skipUnless(shutil.which("dpkg-deb"), "dpkg-deb is missing")
class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        p = run("cpack", "-G", "DEB", "-B", cls.tmp.name,
                "--config", os.path.join(BUILD, "CPackConfig.cmake"), cwd=BUILD)
        debs = [f for f in os.listdir(cls.tmp.name) if f.endswith(".deb")]
        assert p.returncode == 0 and len(debs) == 1, p.stdout + p.stderr
        cls.deb = os.path.join(cls.tmp.name, debs[0])
        cls.control = os.path.join(cls.tmp.name, "control")
        p = run("dpkg-deb", "-e", cls.deb, cls.control)
        assert p.returncode == 0, p.stderr

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_contents(self):
        p = run("dpkg-deb", "-c", self.deb)
        files = {}
        for line in p.stdout.splitlines():
            perms, owner, _, _, _, path = line.split(None, 5)
            if not perms.startswith("d"):
                files[path.removeprefix("./")] = (perms, owner)
        self.assertEqual(files, {
            "usr/sbin/orwen-agent": ("-rwxr-xr-x", "root/root"),
            "etc/orwen-agent/agent.conf": ("-rw-r-----", "root/root"),
            "lib/systemd/system/orwen-agent.service": ("-rw-r--r--", "root/root"),
        })

    def test_control_fields(self):
        version = run(AGENT, "-version").stdout.strip()
        fields = dict(re.findall(r"^([A-Za-z-]+): (.*)$",
                                 run("dpkg-deb", "-f", self.deb).stdout, re.M))
        self.assertEqual((fields["Package"], fields["Version"]), ("orwen-agent", version))
        self.assertIn("libc6", fields["Depends"])  # computed from the binary's libraries
        with open(os.path.join(self.control, "conffiles"), encoding="utf-8") as f:
            self.assertEqual(f.read().split(), ["/etc/orwen-agent/agent.conf"])

    def test_maintainer_scripts(self):
        for name in ("postinst", "prerm", "postrm"):
            with self.subTest(script=name):
                path = os.path.join(self.control, name)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o755)
                self.assertEqual(run("sh", "-n", path).returncode, 0)

    def test_prerm_disables_only_on_remove(self):
        with tempfile.TemporaryDirectory() as bin_dir:
            calls = os.path.join(bin_dir, "calls")
            fake = os.path.join(bin_dir, "systemctl")
            with open(fake, "w", encoding="utf-8") as f:
                f.write(f'#!/bin/sh\necho "$*" >> {calls}\n')
            os.chmod(fake, 0o755)
            env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"])
            systemd_running = os.path.isdir("/run/systemd/system")
            for action, want in [
                ("remove", (["stop orwen-agent.service"] if systemd_running else [])
                 + ["disable orwen-agent.service"]),
                ("upgrade", []),
            ]:
                with self.subTest(action=action):
                    if os.path.exists(calls):
                        os.remove(calls)
                    p = run(os.path.join(self.control, "prerm"), action, "0.1.0", env=env)
                    self.assertEqual(p.returncode, 0, p.stderr)
                    got = []
                    if os.path.exists(calls):
                        with open(calls, encoding="utf-8") as f:
                            got = f.read().splitlines()
                    self.assertEqual(got, want)


if __name__ == "__main__":
    unittest.main(verbosity=2)
