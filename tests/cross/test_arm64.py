"""The arm64 package that `make package ARCH=arm64` cross-builds, and its agent run on this
machine under qemu-user: the package's files, dependencies and lintian's verdict like the
native package's, then -version, start-up errors and a whole session with the test panel on
loopback (enrolment, the host description, samples, SIGTERM).

The agent is the one the package ships, taken out of the .deb. qemu-aarch64-static runs it
directly, so binfmt_misc is not needed; its loader and libraries are the arm64 builds that
`scripts/deps --arm64` installs beside the machine's own (/lib/ld-linux-aarch64.so.1,
/usr/lib/aarch64-linux-gnu).

Usage: /usr/bin/python3 tests/cross/test_arm64.py [BUILD_DIR] [unittest options]
(`make cross-test` builds the package first; BUILD_DIR defaults to build).
"""

import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, TESTS)
sys.path.insert(0, os.path.join(TESTS, "e2e"))

from support.testcase import INTERVAL, TOKEN, AgentTestCase  # noqa: E402
from test_package import (LINTIAN_SHOWN, PACKAGE_FILES, deb_fields,  # noqa: E402
                          package_files, run)

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 and not sys.argv[1].startswith("-")
                        else os.path.join(os.path.dirname(TESTS), "build"))
ARCH = "arm64"
QEMU = shutil.which("qemu-aarch64-static") or shutil.which("qemu-aarch64")
# The host description's "arch" is the kernel's machine name (uname), which an arm64 kernel
# gives as aarch64; qemu-user answers uname with the processor it emulates.
MACHINE = "aarch64"
# ELF e_machine of a 64-bit ARM program.
EM_AARCH64 = 183


def debian_release() -> int:
    with open("/etc/os-release", encoding="utf-8") as f:
        found = re.search(r'^VERSION_ID="?(\d+)', f.read(), re.M)
    return int(found[1]) if found else 0


# The libraries the agent links, by the packages that hold them: the same on every
# architecture (dpkg-shlibdeps finds them among the arm64 builds), but named by release: Debian
# 13 has Boost 1.83 and renamed OpenSSL's and c-ares's library packages (libssl3t64, libcares2).
DEPENDS = sorted(["libc6", "libgcc-s1", "libstdc++6"] + (
    ["libboost-json1.81.0", "libboost-url1.81.0", "libc-ares2", "libssl3"]
    if debian_release() <= 12 else
    ["libboost-json1.83.0", "libboost-url1.83.0", "libcares2", "libssl3t64"]))
# Emulation translates the program as it first runs: a slower start than the native agent's.
SAMPLE_WAIT = INTERVAL + 10

version = ""
debs = {}
revision = ""
tree = ""
agent = ""


def setUpModule():
    global version, revision, tree, agent
    with open(os.path.join(BUILD, "package-version"), encoding="utf-8") as f:
        version = f.read().strip()
    # The native package's version carries this Debian release: <version>-1+deb12.
    revision = f"-1+deb{debian_release()}" if debian_release() else ""
    for name in ("orwen-agent", "orwen-agent-dbgsym"):
        debs[name] = os.path.join(BUILD, f"{name}_{version}{revision}_{ARCH}.deb")
        if not os.path.exists(debs[name]):
            raise unittest.SkipTest(f"{debs[name]} is missing: make package ARCH={ARCH}")
    if not QEMU:
        raise unittest.SkipTest("qemu-aarch64-static is missing: scripts/deps --arm64")
    tmp = tempfile.mkdtemp(prefix="orwen-arm64.")
    unittest.addModuleCleanup(shutil.rmtree, tmp, ignore_errors=True)
    tree = os.path.join(tmp, "tree")
    p = run("dpkg-deb", "-x", debs["orwen-agent"], tree)
    assert p.returncode == 0, p.stderr
    # The end-to-end support starts whatever ORWEN_AGENT names with the agent's arguments;
    # exec hands qemu the process, so the test's signals reach the agent.
    agent = os.path.join(tmp, "orwen-agent")
    with open(agent, "w", encoding="utf-8") as f:
        f.write(f'#!/bin/sh\nexec {QEMU} {tree}/usr/sbin/orwen-agent "$@"\n')
    os.chmod(agent, 0o755)
    os.environ["ORWEN_AGENT"] = agent


class PackageTest(unittest.TestCase):
    def test_same_files_and_dependencies_as_the_native_package(self):
        for name, deb in debs.items():
            with self.subTest(package=name):
                fields = deb_fields(deb)
                self.assertEqual((fields["Package"], fields["Version"], fields["Architecture"]),
                                 (name, version + revision, ARCH))
        self.assertEqual(package_files(debs["orwen-agent"]), PACKAGE_FILES)
        depends = deb_fields(debs["orwen-agent"])["Depends"]
        self.assertEqual(sorted(re.findall(r"(?:^|, )([a-z0-9.+-]+)", depends)), DEPENDS,
                         depends)

    def test_agent_is_a_stripped_arm64_program_with_its_debug_symbols(self):
        path = os.path.join(tree, "usr/sbin/orwen-agent")
        with open(path, "rb") as f:
            header = f.read(20)
        self.assertEqual(header[:5], b"\x7fELF\x02", "not a 64-bit ELF program")
        self.assertEqual(int.from_bytes(header[18:20], "little"), EM_AARCH64)
        notes = run("readelf", "--notes", "--sections", path).stdout
        self.assertNotIn(".symtab", notes, "the packaged agent is not stripped")
        build_id = re.search(r"Build ID: ([0-9a-f]+)", notes)[1]
        listing = run("dpkg-deb", "-c", debs["orwen-agent-dbgsym"]).stdout
        self.assertIn(f"./usr/lib/debug/.build-id/{build_id[:2]}/{build_id[2:]}.debug",
                      listing)

    @unittest.skipUnless(shutil.which("lintian"), "lintian is missing")
    def test_lintian_finds_nothing(self):
        p = run("lintian", "--allow-root", "--show-overrides", *debs.values(), timeout=600)
        shown = [line for line in p.stdout.splitlines() if line]
        self.assertEqual(shown, LINTIAN_SHOWN, p.stdout + p.stderr)


class EmulatedAgentTest(AgentTestCase):
    def test_version_and_start_up_errors(self):
        with tempfile.TemporaryDirectory() as tmp:
            missing = os.path.join(tmp, "none.conf")
            bad = os.path.join(tmp, "bad.conf")
            with open(bad, "w", encoding="utf-8") as f:
                f.write("SERVER=wss://panel.example.com\nINTERVAL=90\n")
            state = os.path.join(tmp, "state")
            cases = [
                (["-version"], 0, version + "\n", ""),
                (["-config", missing, "-state-dir", state], 1, "",
                 f"orwen-agent: open {missing}: no such file or directory\n"),
                (["-config", bad, "-state-dir", state], 1, "",
                 f"orwen-agent: {bad}: line 2: INTERVAL must be between 3 and 60 seconds,"
                 " got 90\n"),
            ]
            env = {k: v for k, v in os.environ.items() if k != "STATE_DIRECTORY"}
            for args, status, stdout, stderr in cases:
                with self.subTest(args=args):
                    p = subprocess.run([agent, *args], capture_output=True, text=True,
                                       timeout=30, env=env, check=False)
                    self.assertEqual((p.returncode, p.stdout, p.stderr),
                                     (status, stdout, stderr))
            self.assertFalse(os.path.exists(state), "a start-up error made the state directory")

    def test_session_with_the_panel(self):
        panel = self.start_panel()
        agent = self.start_agent(panel.url, token=TOKEN)

        conn = panel.wait_for_connection(0, timeout=SAMPLE_WAIT)
        self.assertEqual(conn.authorization, [f"Bearer enroll:{TOKEN}"])
        rec = agent.wait_for_log("registered with the panel", timeout=SAMPLE_WAIT)
        self.assertEqual(rec.attrs, {"agent_id": conn.registered["agent_id"]}, rec.raw)
        mode = stat.S_IMODE(os.stat(agent.credential_path).st_mode)
        self.assertEqual(mode, 0o600, "mode of the stored credential")

        # The host description, then three samples a sample interval apart.
        messages = panel.wait_for_messages(0, 4, timeout=3 * INTERVAL + SAMPLE_WAIT)
        host = self.assert_host_info(messages[0])
        self.assertEqual(host["arch"], MACHINE)
        self.assertEqual(host["agent_version"], version)
        samples = [self.assert_metrics(m) for m in messages[1:]]
        self.assertNotIn("cpu_percent", samples[0], "the first sample has no earlier one")
        for sample in samples[1:]:
            self.assertGreaterEqual(sample["cpu_percent"], 0)
            self.assertLessEqual(sample["cpu_percent"], 100)
        for earlier, later in zip(samples, samples[1:]):
            self.assertAlmostEqual((later["mono_ms"] - earlier["mono_ms"]) / 1000, INTERVAL,
                                   delta=0.5, msg=f"{earlier} then {later}")
        for sample in samples:
            self.assertGreater(sample["mem_total"], 0, sample)
            self.assertGreater(sample["disk_total"], 0, sample)
        self.stop(agent)


if __name__ == "__main__":
    unittest.main()
