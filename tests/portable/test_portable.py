"""The portable agent (`make portable`, scripts/portable) proved where it must work.

- ArtefactTest: the tarball, SBOM and debug file of each architecture built: a static
  executable, the tarball's entries (names, modes, owners, times), the SBOM's SPDX 2.3
  structure and what it names, the debug file's link to the binary.
- EmptyRootTest: the static agent in a root that holds nothing but itself, /proc, /etc/hosts,
  /etc/resolv.conf, its configuration, state directory and a trust store where one family of
  distributions keeps it; a root without any; and the files it touches, under strace.
- OlderDebianTest: the agent in a Debian 11 root made with debootstrap (cached under /tmp).
- Arm64Test: the arm64 agent under qemu-aarch64-static, both inside an empty root.
- ReproducibleTest: two builds of HEAD in worktrees of different directories, minutes apart,
  give the same bytes.

Each class runs alone (`-k EmptyRoot`) and skips, saying why, where it cannot run: no artefact,
not root, no Debian mirror, no qemu. Every class prints the time it took.

Usage: /usr/bin/python3 tests/portable/test_portable.py [BUILD_DIR] [unittest options]
(`make portable-test` builds both architectures first; BUILD_DIR defaults to build;
ORWEN_PORTABLE_ARCHES="amd64" checks only the artefacts of the architectures it names).
"""

import difflib
import gzip
import hashlib
import io
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import urllib.parse
import zlib
from dataclasses import dataclass
from typing import Dict, List, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
SOURCE = os.path.dirname(TESTS)
sys.path[:0] = [TESTS, HERE]

import elf  # noqa: E402
import roots  # noqa: E402
from support.ca import CertificateAuthority, server_context  # noqa: E402
from support.testcase import INTERVAL, TOKEN, AgentTestCase  # noqa: E402

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 and not sys.argv[1].startswith("-")
                        else os.path.join(SOURCE, "build"))
NATIVE = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                        check=False).stdout.strip()


@dataclass(frozen=True)
class Arch:
    machine: int   # ELF e_machine
    file_word: str  # how `file` names the processor
    uname: str     # the kernel's machine name: the host description's "arch"


ARCHES = {
    "amd64": Arch(elf.EM_X86_64, "x86-64", "x86_64"),
    "arm64": Arch(elf.EM_AARCH64, "ARM aarch64", "aarch64"),
}
QEMU = {"arm64": "qemu-aarch64-static"}

# A session: enrolment, the host description and this many samples, then SIGTERM.
SAMPLES = 2
# Emulation translates the program as it first runs: a slower start than the native agent's.
NATIVE_WAIT = INTERVAL + 10
EMULATED_WAIT = INTERVAL + 20


def run(*args, timeout=120, **kw) -> subprocess.CompletedProcess:
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, check=False,
                          stdin=subprocess.DEVNULL, **kw)


def git(*args) -> str:
    p = run("git", "-C", SOURCE, *args)
    if p.returncode != 0:
        raise RuntimeError(f"git {' '.join(args)}: {p.stderr.strip()}")
    return p.stdout


# ---- the artefacts -------------------------------------------------------------------------

@dataclass
class Artefact:
    arch: str
    version: str

    @property
    def name(self) -> str:
        return f"orwen-agent-{self.version}-linux-{self.arch}"

    def path(self, suffix: str) -> str:
        return os.path.join(BUILD, self.name + suffix)

    @property
    def tarball(self) -> str:
        return self.path(".tar.gz")

    @property
    def sbom(self) -> str:
        return self.path(".spdx.json")

    @property
    def debug(self) -> str:
        return self.path(".debug")

    def member(self, name: str) -> bytes:
        with tarfile.open(self.tarball) as tar:
            return tar.extractfile(name).read()

    def binary(self) -> str:
        """The agent out of the tarball (what ships), in a file of the module's own."""
        path = os.path.join(SCRATCH, f"orwen-agent-{self.arch}")
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(self.member("usr/sbin/orwen-agent"))
            os.chmod(path, 0o755)
        return path

    def commit(self) -> Optional[str]:
        """The commit it was built from: the hash in its version, else its release tag."""
        m = re.search(r"\+(?:\d+\.)?g([0-9a-f]{7,})$", self.version)
        rev = m[1] if m else f"v{self.version}"
        p = run("git", "-C", SOURCE, "rev-parse", "--verify", "-q", rev + "^{commit}")
        return p.stdout.strip() if p.returncode == 0 else None


def find_artefact(arch: str):
    """The artefact of this architecture in BUILD, or why there is none."""
    tree = os.path.join(BUILD, f"portable-{arch}")
    try:
        with open(os.path.join(tree, "package-version"), encoding="utf-8") as f:
            art = Artefact(arch, f.read().strip())
    except OSError:
        return f"no {arch} portable build in {BUILD}: make portable" + (
            "" if arch == NATIVE else f" ARCH={arch}")
    for path in (art.tarball, art.sbom, art.debug):
        if not os.path.exists(path):
            return f"{path} is missing: make portable" + ("" if arch == NATIVE else f" ARCH={arch}")
    return art


ARTEFACTS: Dict[str, object] = {}
SCRATCH = ""
TIMES: List[tuple] = []
STARTED = time.monotonic()


def setUpModule():
    global SCRATCH
    SCRATCH = tempfile.mkdtemp(prefix="orwen-portable.")
    # ORWEN_PORTABLE_ARCHES (e.g. "amd64") limits the checks to the architectures just built,
    # as `make test` does: older artefacts of another may lie in the build directory.
    wanted = os.environ.get("ORWEN_PORTABLE_ARCHES", "").split()
    for arch in ARCHES:
        ARTEFACTS[arch] = (find_artefact(arch) if not wanted or arch in wanted
                           else f"not checked here (ORWEN_PORTABLE_ARCHES={' '.join(wanted)})")


def tearDownModule():
    shutil.rmtree(SCRATCH, ignore_errors=True)
    TIMES.append(("whole file", time.monotonic() - STARTED))
    print("\ntimes:", file=sys.stderr)
    for name, seconds in TIMES:
        print(f"  {name:<20} {seconds:7.1f} s", file=sys.stderr)


def artefact_or_skip(arch: str) -> Artefact:
    art = ARTEFACTS.get(arch)
    if not isinstance(art, Artefact):
        raise unittest.SkipTest(art)
    return art


class Timed(unittest.TestCase):
    """Records how long the class took, set-up included (printed at the end)."""

    @classmethod
    def setUpClass(cls):
        cls._started = time.monotonic()
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        TIMES.append((cls.__name__, time.monotonic() - cls._started))


# ---- the artefact itself ---------------------------------------------------------------------

# The tarball, laid out for `tar -C / -xzf`: (entry, is a directory, mode).
TAR_ENTRIES = [
    ("etc/orwen-agent", True, 0o755),
    ("etc/orwen-agent/agent.conf", False, 0o640),
    ("usr/lib/systemd/system/orwen-agent.service", False, 0o644),
    ("usr/lib/sysusers.d/orwen-agent.conf", False, 0o644),
    ("usr/sbin/orwen-agent", False, 0o755),
    ("usr/share/doc/orwen-agent", True, 0o755),
    ("usr/share/doc/orwen-agent/orwen-agent.spdx.json", False, 0o644),
    ("usr/share/man/man8/orwen-agent.8.gz", False, 0o644),
]
# Directories every system has: an entry for one would reset its mode, owner and time when
# the tarball is extracted at /.
SHARED_DIRS = ["etc", "usr", "usr/sbin", "usr/lib", "usr/lib/systemd", "usr/lib/systemd/system",
               "usr/lib/sysusers.d", "usr/share", "usr/share/doc", "usr/share/man",
               "usr/share/man/man8"]
# Tarball entries that are files of the source tree (the man page gzipped).
FROM_SOURCE = {
    "etc/orwen-agent/agent.conf": "packaging/agent.conf",
    "usr/lib/systemd/system/orwen-agent.service": "packaging/orwen-agent.service",
    "usr/lib/sysusers.d/orwen-agent.conf": "packaging/orwen-agent.sysusers",
    "usr/share/man/man8/orwen-agent.8.gz": "man/orwen-agent.8",
}

# The libraries the agent carries, by the Debian package whose archive or headers hold them
# (for arm64, Debian's cross-toolchain packages hold the C and C++ libraries).
COMPONENTS = [
    ("OpenSSL", r"libssl-dev"),
    ("glibc", r"libc6-dev(-arm64-cross)?"),
    ("libstdc++", r"libstdc\+\+-\d+-dev(-arm64-cross)?"),
    ("Boost", r"libboost[a-z0-9.-]*-dev"),
    ("c-ares", r"libc-ares-dev"),
]
# Kernel headers define constants and structures only: no code of theirs is in the binary.
NO_CODE = r"linux-libc-dev(-\w+-cross)?"

SPDX_ID = re.compile(r"SPDXRef-[A-Za-z0-9.-]+")
SPDX_CREATED = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")
SPDX_CREATOR = re.compile(r"(Tool|Organization|Person): \S.*")
SPDX_ACTOR = re.compile(r"NOASSERTION|(Organization|Person): \S.*")
SPDX_CHECKSUM_LENGTH = {"SHA1": 40, "SHA256": 64, "SHA512": 128, "MD5": 32}
SPDX_REF_CATEGORIES = {"SECURITY", "PACKAGE-MANAGER", "PERSISTENT-ID", "OTHER"}
SPDX_PURPOSES = {"APPLICATION", "FRAMEWORK", "LIBRARY", "CONTAINER", "OPERATING-SYSTEM",
                 "DEVICE", "FIRMWARE", "SOURCE", "ARCHIVE", "FILE", "INSTALL", "OTHER"}
SPDX_RELATIONSHIPS = {"DESCRIBES", "DESCRIBED_BY", "CONTAINS", "CONTAINED_BY", "DEPENDS_ON",
                      "DEPENDENCY_OF", "STATIC_LINK", "DYNAMIC_LINK", "GENERATED_FROM",
                      "BUILD_DEPENDENCY_OF", "OTHER"}
PURL = re.compile(r"pkg:deb/debian/(?P<name>[^@/?]+)@(?P<version>[^?#]+)\?(?P<query>[^#]+)")


def dpkg_version(package: str, arch: str) -> Optional[str]:
    """The version of the package that dpkg has installed now for this architecture (or for
    all of them)."""
    for qualified in (f"{package}:{arch}", package):
        p = run("dpkg-query", "-W", "-f", "${Architecture} ${Version}\n", qualified)
        for line in p.stdout.splitlines():
            have_arch, version = line.split(" ", 1)
            if have_arch in (arch, "all"):
                return version
    return None


def gzip_header(data: bytes):
    """(flags, mtime) of a gzip member's header."""
    return data[3], int.from_bytes(data[4:8], "little")


class ArtefactTest(Timed):
    """The files `make portable` writes for each architecture, read as a user or a scanner
    would read them."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.present = [a for a in ARTEFACTS.values() if isinstance(a, Artefact)]
        if not cls.present:
            raise unittest.SkipTest("; ".join(map(str, ARTEFACTS.values())))

    def each(self):
        """Every artefact there is; one that is missing is a skipped subtest."""
        for arch in ARCHES:
            art = ARTEFACTS[arch]
            if not isinstance(art, Artefact):
                with self.subTest(arch=arch):
                    self.skipTest(art)
                continue
            yield art

    def test_binary_is_static(self):
        for art in self.each():
            with self.subTest(arch=art.arch):
                binary = art.binary()
                described = run("file", "-b", binary).stdout
                self.assertRegex(described, r"static-pie linked|statically linked")
                self.assertIn(ARCHES[art.arch].file_word, described)
                self.assertRegex(described, r"\bstripped", described)
                self.assertNotIn("not stripped", described)
                program = elf.Elf.read(binary)
                self.assertEqual(program.machine, ARCHES[art.arch].machine)
                self.assertNotIn(elf.PT_INTERP, program.segment_types(),
                                 "the binary names a program interpreter (dynamic loader)")
                self.assertEqual(program.needed(), [], "the binary asks for shared libraries")
                if art.arch == NATIVE:
                    p = run("ldd", binary)
                    shown = (p.stdout + p.stderr).strip()
                    self.assertNotIn("=>", shown, f"ldd found dependencies:\n{shown}")
                    self.assertNotRegex(shown, r"\.so\b", f"ldd found dependencies:\n{shown}")
                    self.assertRegex(shown, r"statically linked|not a dynamic executable")

    def test_tarball_entries(self):
        for art in self.each():
            with self.subTest(arch=art.arch):
                with tarfile.open(art.tarball) as tar:
                    members = tar.getmembers()
                have = [(m.name, m.isdir(), stat.S_IMODE(m.mode)) for m in members]
                self.assertEqual(have, TAR_ENTRIES, "entries (sorted), types and modes")
                names = [m.name for m in members]
                self.assertEqual([n for n in names if n in SHARED_DIRS], [],
                                 "entries for directories other packages share")
                for m in members:
                    self.assertEqual((m.uid, m.gid), (0, 0), f"owner of {m.name}")
                    self.assertIn(m.uname, ("", "root"), f"owner name of {m.name}")
                    self.assertIn(m.gname, ("", "root"), f"group name of {m.name}")
                commit = art.commit()
                if commit is None:
                    self.skipTest(f"the commit of {art.version} is not in this checkout")
                when = int(git("log", "-1", "--format=%ct", commit))
                self.assertEqual({m.name: m.mtime for m in members},
                                 {m.name: when for m in members},
                                 f"every entry's time is the commit's ({commit[:10]})")

    def test_tarball_contents(self):
        for art in self.each():
            with self.subTest(arch=art.arch):
                with open(art.tarball, "rb") as f:
                    flags, mtime = gzip_header(f.read(10))
                self.assertEqual((flags & 0x08, mtime), (0, 0),
                                 "the tarball's gzip header holds a name or a time")
                with open(art.sbom, "rb") as f:
                    self.assertEqual(art.member("usr/share/doc/orwen-agent/orwen-agent.spdx.json"),
                                     f.read(), "the SBOM in the tarball is not the one beside it")
                # The files of the tree it was built from (a developer's `make test` builds from
                # a tree that may hold changes not committed yet).
                for entry, source in FROM_SOURCE.items():
                    data = art.member(entry)
                    if entry.endswith(".gz"):
                        self.assertEqual(gzip_header(data), (0, 0),
                                         f"{entry}: gzip header holds a name or a time")
                        data = gzip.decompress(data)
                    with open(os.path.join(SOURCE, source), "rb") as f:
                        want = f.read()
                    self.assertEqual(data, want, f"{entry} is not {source}")

    def test_sbom_is_spdx_23(self):
        for art in self.each():
            with self.subTest(arch=art.arch):
                with open(art.sbom, encoding="utf-8") as f:
                    doc = json.load(f)
                self.assertEqual(
                    (doc.get("spdxVersion"), doc.get("dataLicense"), doc.get("SPDXID")),
                    ("SPDX-2.3", "CC0-1.0", "SPDXRef-DOCUMENT"))
                self.assertEqual(doc.get("name"), art.name)
                namespace = urllib.parse.urlsplit(doc.get("documentNamespace", ""))
                self.assertTrue(namespace.scheme and namespace.netloc and not namespace.fragment,
                                f"documentNamespace: {doc.get('documentNamespace')!r}")
                info = doc.get("creationInfo", {})
                self.assertRegex(info.get("created", ""), SPDX_CREATED)
                self.assertTrue(info.get("creators"), "creationInfo.creators is empty")
                for creator in info["creators"]:
                    self.assertRegex(creator, SPDX_CREATOR)

                ids = ["SPDXRef-DOCUMENT"]
                for pkg in doc.get("packages", []):
                    where = f"package {pkg.get('name')!r}"
                    for key in ("name", "SPDXID", "downloadLocation", "versionInfo"):
                        self.assertIsInstance(pkg.get(key), str, f"{where}: {key}")
                    self.assertRegex(pkg["SPDXID"], SPDX_ID)
                    ids.append(pkg["SPDXID"])
                    if pkg.get("filesAnalyzed", True):
                        self.assertIn("packageVerificationCode", pkg,
                                      f"{where}: files analysed without a verification code")
                    for key in ("supplier", "originator"):
                        if key in pkg:
                            self.assertRegex(pkg[key], SPDX_ACTOR, f"{where}: {key}")
                    for checksum in pkg.get("checksums", []):
                        length = SPDX_CHECKSUM_LENGTH.get(checksum["algorithm"])
                        self.assertIsNotNone(length, f"{where}: {checksum}")
                        self.assertRegex(checksum["checksumValue"], f"^[0-9a-f]{{{length}}}$")
                    for ref in pkg.get("externalRefs", []):
                        self.assertIn(ref.get("referenceCategory"), SPDX_REF_CATEGORIES, where)
                        self.assertTrue(ref.get("referenceType") and ref.get("referenceLocator"),
                                        f"{where}: {ref}")
                    if "primaryPackagePurpose" in pkg:
                        self.assertIn(pkg["primaryPackagePurpose"], SPDX_PURPOSES, where)
                self.assertEqual(len(ids), len(set(ids)), f"SPDX ids repeat: {ids}")

                described = []
                for rel in doc.get("relationships", []):
                    self.assertIn(rel["relationshipType"], SPDX_RELATIONSHIPS, rel)
                    self.assertIn(rel["spdxElementId"], ids, rel)
                    self.assertIn(rel["relatedSpdxElement"], ids, rel)
                    if rel["spdxElementId"] == "SPDXRef-DOCUMENT" and \
                            rel["relationshipType"] == "DESCRIBES":
                        described.append(rel["relatedSpdxElement"])
                agent = self.agent_package(doc)
                self.assertEqual(described, [agent["SPDXID"]], "what the document DESCRIBES")
                linked = {r["relatedSpdxElement"] for r in doc["relationships"]
                          if r["spdxElementId"] == agent["SPDXID"]}
                self.assertEqual(linked, set(ids) - {"SPDXRef-DOCUMENT", agent["SPDXID"]},
                                 "every library is related to the agent")

                commit = art.commit()
                if commit is not None:
                    when = int(git("log", "-1", "--format=%ct", commit))
                    self.assertEqual(info["created"],
                                     time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(when)),
                                     "created is not the commit's time")

    def agent_package(self, doc):
        agents = [p for p in doc["packages"] if p["name"] == "orwen-agent"]
        self.assertEqual(len(agents), 1, "the agent's own package")
        return agents[0]

    def test_sbom_names_what_is_linked_in(self):
        for art in self.each():
            with self.subTest(arch=art.arch):
                with open(art.sbom, encoding="utf-8") as f:
                    doc = json.load(f)
                agent = self.agent_package(doc)
                self.assertEqual(agent["versionInfo"], art.version)
                libraries = [p for p in doc["packages"] if p is not agent]
                names = [p["name"] for p in libraries]
                self.assertEqual(len(names), len(set(names)),
                                 f"a package is named twice (once per architecture?): {names}")
                self.assertEqual([n for n in names if re.fullmatch(NO_CODE, n)], [],
                                 "kernel headers hold no code")
                for what, pattern in COMPONENTS:
                    self.assertTrue([n for n in names if re.fullmatch(pattern, n)],
                                    f"{what} ({pattern}) is not named: {names}")
                for pkg in libraries:
                    purls = [r["referenceLocator"] for r in pkg.get("externalRefs", [])
                             if r.get("referenceType") == "purl"]
                    self.assertEqual(len(purls), 1, f"{pkg['name']}: one package URL")
                    m = PURL.fullmatch(purls[0])
                    self.assertIsNotNone(m, f"{pkg['name']}: {purls[0]}")
                    query = dict(urllib.parse.parse_qsl(m["query"]))
                    self.assertEqual((urllib.parse.unquote(m["name"]),
                                      urllib.parse.unquote(m["version"])),
                                     (pkg["name"], pkg["versionInfo"]), purls[0])
                    self.assertIn(query.get("arch"), (art.arch, "all"),
                                  f"{purls[0]}: a package of another architecture")
                    self.assertEqual(pkg["versionInfo"], dpkg_version(pkg["name"], query["arch"]),
                                     f"{pkg['name']}: not the version dpkg reports now "
                                     "(rebuild after an upgrade)")

    def test_sbom_checksum_is_the_shipped_binary(self):
        for art in self.each():
            with self.subTest(arch=art.arch):
                with open(art.sbom, encoding="utf-8") as f:
                    agent = self.agent_package(json.load(f))
                digest = hashlib.sha256(art.member("usr/sbin/orwen-agent")).hexdigest()
                self.assertEqual(agent["checksums"],
                                 [{"algorithm": "SHA256", "checksumValue": digest}])

    def test_debug_file_matches_the_binary(self):
        for art in self.each():
            with self.subTest(arch=art.arch):
                program = elf.Elf.read(art.binary())
                with open(art.debug, "rb") as f:
                    debug_bytes = f.read()
                debug = elf.Elf(debug_bytes)
                self.assertEqual(debug.build_id(), program.build_id(), "build ids differ")
                self.assertEqual(program.debuglink(),
                                 (os.path.basename(art.debug), zlib.crc32(debug_bytes)),
                                 ".gnu_debuglink: the debug file's name and CRC")
                for section in (".symtab", ".debug_info", ".debug_line"):
                    self.assertNotIn(section, program.sections, "the binary is not stripped")
                    self.assertIn(section, debug.sections, "the debug file lacks it")
                    self.assertGreater(len(debug.sections[section].data), 0, section)


# ---- the static agent in roots -----------------------------------------------------------

def looked_in() -> List[str]:
    """Every place the agent looks for trusted roots when none is found, in its order."""
    return ["/etc/ssl/certs", "/etc/pki/tls/certs",
            "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
            "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/ca-bundle.pem",
            "/etc/ssl/cert.pem"]


# Where families of distributions keep their trusted roots: (family, kind, place).
TRUST_PLACES = [
    ("RHEL", "bundle", "/etc/pki/tls/certs/ca-bundle.crt"),
    ("Alpine", "bundle", "/etc/ssl/cert.pem"),
    ("hashed directory only", "hashed", "/etc/ssl/certs"),
]


class RootedTestCase(Timed, AgentTestCase):
    """Sessions of an agent inside a root, with a wss:// panel reached by a name only the
    root's /etc/hosts knows and a certificate of the test CA."""
    arch = NATIVE

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        reason = roots.root_available()
        if reason:
            raise unittest.SkipTest(reason)
        cls.artefact = artefact_or_skip(cls.arch)
        cls.ca = CertificateAuthority()
        cls.pair = cls.ca.server_pair()

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "ca", None):
            cls.ca.close()
        super().tearDownClass()

    def tmpdir(self) -> str:
        path = tempfile.mkdtemp(prefix="orwen-root.", dir=SCRATCH)
        return path

    def empty_root(self, binary: Optional[str] = None) -> roots.EmptyRoot:
        root = roots.EmptyRoot(os.path.join(self.tmpdir(), "root"),
                               binary or self.artefact.binary())
        self.addCleanup(root.remove)
        return root

    def wss_panel(self):
        return self.start_panel(ssl_context=server_context(self.pair.cert, self.pair.key),
                                url_host=roots.PANEL_NAME)

    def start_rooted(self, root: str, panel, **kwargs) -> roots.RootedAgent:
        agent = roots.RootedAgent(root, panel.url, TOKEN, INTERVAL, **kwargs)
        self.secrets.append(TOKEN)
        self._agents.append(agent)
        self.addCleanup(agent.close)
        return agent.start()

    def assert_session(self, panel, agent: roots.RootedAgent, wait: float = NATIVE_WAIT,
                       machine: Optional[str] = None):
        """Enrolment, the host description and samples, then SIGTERM: exit 0, "stopped" last."""
        # The agent's log first: when no session comes, it says why (a handshake's error).
        rec = agent.wait_for_log("registered with the panel", timeout=wait)
        conn = panel.wait_for_connection(0, timeout=wait)
        self.assertEqual(conn.authorization, [f"Bearer enroll:{TOKEN}"])
        self.assertEqual(rec.attrs, {"agent_id": conn.registered["agent_id"]}, rec.raw)
        mode = stat.S_IMODE(os.stat(agent.credential_path).st_mode)
        self.assertEqual(mode, 0o600, "mode of the stored credential")
        messages = panel.wait_for_messages(0, 1 + SAMPLES, timeout=SAMPLES * INTERVAL + wait)
        host = self.assert_host_info(messages[0])
        self.assertEqual(host["arch"], machine or ARCHES[self.arch].uname)
        self.assertEqual(host["agent_version"], self.artefact.version)
        for message in messages[1:]:
            sample = self.assert_metrics(message)
            self.assertGreater(sample["mem_total"], 0, sample)
            self.assertGreater(sample["disk_total"], 0, sample)
        self.stop(agent)
        return host


class EmptyRootTest(RootedTestCase):
    """The static agent where nothing of a distribution is: no C library, no loader, no
    OpenSSL configuration, no name service, no locale."""

    def test_sessions_with_trust_where_distributions_keep_it(self):
        for family, kind, place in TRUST_PLACES:
            with self.subTest(family=family, place=place):
                root = self.empty_root()
                if kind == "bundle":
                    root.add_bundle(place, self.ca.cert)
                else:
                    root.add_hashed_dir(place, self.ca.cert)
                panel = self.wss_panel()
                agent = self.start_rooted(root.path, panel)
                self.assert_session(panel, agent)

    def test_no_trusted_roots(self):
        root = self.empty_root()
        panel = self.wss_panel()
        agent = self.start_rooted(root.path, panel)
        rec = self.assert_ended(agent, 0, timeout=NATIVE_WAIT)
        error = rec.attrs.get("error", "")
        self.assertIn("certificate verify failed", error)
        self.assertIn(f"no trusted roots found (looked in {', '.join(looked_in())})", error)
        self.assertEqual(panel.snapshot(), [], "an upgrade reached the panel")
        self.assert_alive(agent)
        self.stop(agent)

    def test_files_it_touches(self):
        """One session under strace: nothing of the host's C library, OpenSSL configuration,
        name service or locale is opened; under /usr only lsb_release is looked at (the host
        description looks for it by design)."""
        if not shutil.which("strace"):
            self.skipTest("strace is missing: scripts/deps --portable")
        root = self.empty_root()
        root.add_bundle("/etc/pki/tls/certs/ca-bundle.crt", self.ca.cert)
        trace = os.path.join(self.tmpdir(), "trace")
        panel = self.wss_panel()
        agent = self.start_rooted(root.path, panel,
                                  outer=["strace", "-qq", "-f", "-e", "trace=%file", "-o", trace])
        self.assert_session(panel, agent)
        calls = agent_file_calls(trace, roots.AGENT_PATH)
        touched = sorted({(path, call) for call, path, _ in calls})
        print(f"\nfiles the agent touched in an empty root ({len(calls)} calls):",
              file=sys.stderr)
        for path, call in touched:
            results = sorted({res for c, p, res in calls if (p, c) == (path, call)})
            print(f"  {call:<12} {path}  -> {', '.join(results)}", file=sys.stderr)

        allowed_usr = {"/usr/bin/lsb_release"}
        forbidden = [
            ("a file under /usr", lambda p: p.startswith("/usr/") and p not in allowed_usr),
            ("OpenSSL's configuration", lambda p: "openssl.cnf" in p or p.endswith(".cnf")),
            ("a shared object", lambda p: re.search(r"\.so(\.\d+)*$", p) or "ld.so" in p),
            ("a name service module", lambda p: "libnss_" in p),
            ("a locale file", lambda p: re.search(r"/locale|gconv|locale-archive", p)),
        ]
        for what, bad in forbidden:
            with self.subTest(what=what):
                self.assertEqual(sorted({p for _, p, _ in calls if bad(p)}), [],
                                 f"the agent touched {what}")
        programs = [p for c, p, _ in calls if c.startswith("execve")]
        self.assertEqual(programs, [roots.AGENT_PATH], "programs started")


STRACE_CALL = re.compile(r'^(?P<pid>\d+)\s+(?:<\.\.\. )?(?P<call>\w+)\((?P<args>.*?)\)?\s*'
                         r'(?:= (?P<result>-?\w+(?: \w+)?)|<unfinished \.\.\.>)')


def agent_file_calls(trace: str, program: str):
    """(call, path, result) of every file call in the trace after the agent's program was
    executed (the chroot command's own calls come before)."""
    calls = []
    started = False
    with open(trace, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = STRACE_CALL.match(line)
            if not m:
                continue
            paths = re.findall(r'"((?:[^"\\]|\\.)*)"', m["args"])
            path = next((p for p in paths if p.startswith("/")), paths[0] if paths else "")
            if not started:
                started = m["call"] == "execve" and path == program and m["result"] == "0"
            if started and path:
                result = m["result"] or "unfinished"
                calls.append((m["call"], path, "ok" if re.fullmatch(r"\d+", result) else result))
    if not started:
        raise AssertionError(f"the trace shows no execve of {program}")
    return calls


class OlderDebianTest(RootedTestCase):
    """The static agent on Debian 11: its C library and OpenSSL are older than the ones the
    agent was built with, and none of them is used. The tree is made once with debootstrap and
    cached; every run mounts an overlay on it, so what a run writes never reaches the cache."""
    suite = "bullseye"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not shutil.which("debootstrap"):
            raise unittest.SkipTest("debootstrap is missing: scripts/deps --portable")
        try:
            cls.tree = roots.debian_tree(cls.suite, ["ca-certificates"], log=cls.log,
                                         unreachable=roots.mirror_reason)
        except roots.Unreachable as e:
            raise unittest.SkipTest(str(e))

    @staticmethod
    def log(text):
        print(text, file=sys.stderr)

    def overlay(self):
        """(upper, merged, mount command): the run's changes go to `upper`."""
        top = self.tmpdir()
        upper, work, merged = (os.path.join(top, d) for d in ("upper", "work", "merged"))
        for d in (upper, work, merged):
            os.mkdir(d)
        mount = (f"mount -t overlay overlay -o lowerdir={self.tree},upperdir={upper},"
                 f'workdir={work} "$ROOT"')
        return upper, merged, mount

    def test_session_in_debian_11(self):
        upper, merged, mount = self.overlay()
        # The agent where the package puts it, the panel's name, and the test CA trusted the
        # Debian way: update-ca-certificates of Debian 11 adds it to /etc/ssl/certs.
        os.makedirs(os.path.join(upper, "usr/sbin"))
        shutil.copyfile(self.artefact.binary(), os.path.join(upper, "usr/sbin/orwen-agent"))
        os.chmod(os.path.join(upper, "usr/sbin/orwen-agent"), 0o755)
        os.makedirs(os.path.join(upper, "etc"), exist_ok=True)
        with open(os.path.join(upper, "etc/hosts"), "w", encoding="ascii") as f:
            f.write(f"127.0.0.1 localhost\n127.0.0.1 {roots.PANEL_NAME}\n")
        with open(os.path.join(upper, "etc/resolv.conf"), "w", encoding="ascii") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        local = os.path.join(upper, "usr/local/share/ca-certificates")
        os.makedirs(local)
        shutil.copyfile(self.ca.cert, os.path.join(local, "orwen-test-ca.crt"))
        script = f'set -e; ROOT="$1"; {mount}; exec chroot "$ROOT" update-ca-certificates'
        p = run("unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script, "sh",
                merged, timeout=300)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertIn("1 added", p.stdout)

        panel = self.wss_panel()
        agent = self.start_rooted(merged, panel, files_at=upper, setup=mount,
                                  agent_path="/usr/sbin/orwen-agent")
        host = self.assert_session(panel, agent)
        self.assertEqual((host["platform"], host["platform_version"].split(".")[0]),
                         ("debian", "11"), host)


class Arm64Test(RootedTestCase):
    """The arm64 agent under qemu-aarch64-static, run inside an empty root: qemu-user is
    static too, and the root holds no arm64 (nor any other) library for either to load. On the
    host that would prove nothing: qemu-user falls back on the host's own /lib when a file is
    not under its QEMU_LD_PREFIX, and the arm64 C library is installed there for the cross
    build."""
    arch = "arm64"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.qemu = shutil.which(QEMU[cls.arch])
        if not cls.qemu:
            raise unittest.SkipTest(f"{QEMU[cls.arch]} is missing: scripts/deps --arm64")
        if elf.PT_INTERP in elf.Elf.read(cls.qemu).segment_types():
            raise unittest.SkipTest(f"{cls.qemu} is not a static program")

    def emulated_root(self) -> roots.EmptyRoot:
        root = self.empty_root()
        root.add_file("/qemu", self.qemu, 0o755)
        return root

    def test_version_and_start_up_errors(self):
        root = self.emulated_root()
        with open(root.host("/bad.conf"), "w", encoding="ascii") as f:
            f.write("SERVER=wss://panel.example.com\nINTERVAL=90\n")
        cases = [
            (["-version"], 0, self.artefact.version + "\n", ""),
            (["-config", "/none.conf", "-state-dir", "/state"], 1, "",
             "orwen-agent: open /none.conf: no such file or directory\n"),
            (["-config", "/bad.conf", "-state-dir", "/state"], 1, "",
             "orwen-agent: /bad.conf: line 2: INTERVAL must be between 3 and 60 seconds, got 90\n"),
        ]
        for args, status, stdout, stderr in cases:
            with self.subTest(args=args):
                p = roots.run_in_root(root.path, [roots.AGENT_PATH, *args], inner=["/qemu"])
                self.assertEqual((p.returncode, p.stdout, p.stderr), (status, stdout, stderr))
        self.assertFalse(os.path.exists(root.host("/state")),
                         "a start-up error made the state directory")

    def test_session_with_the_panel(self):
        root = self.emulated_root()
        root.add_hashed_dir("/etc/ssl/certs", self.ca.cert)
        panel = self.wss_panel()
        agent = self.start_rooted(root.path, panel, inner=["/qemu"])
        self.assert_session(panel, agent, wait=EMULATED_WAIT)


# ---- reproducible builds ---------------------------------------------------------------------

# Two builds must start at least this far apart, so a time that reached the output shows.
REPRO_GAP = 61


def describe_difference(a: bytes, b: bytes, kind: str) -> str:
    """Where two files differ: ELF sections, tarball entries or text lines."""
    if a[:4] == b"\x7fELF" and b[:4] == b"\x7fELF":
        ea, eb = elf.Elf(a), elf.Elf(b)
        lines = []
        for name in sorted(set(ea.sections) | set(eb.sections)):
            sa, sb = ea.sections.get(name), eb.sections.get(name)
            if sa is None or sb is None or sa.data != sb.data or sa.size != sb.size:
                lines.append(f"section {name}: {sa.size if sa else '-'} / "
                             f"{sb.size if sb else '-'} bytes")
        return f"{kind}: sections differ:\n  " + "\n  ".join(lines or ["(headers only)"])
    if a[:2] == b"\x1f\x8b":
        ta, tb = (tarfile.open(fileobj=io.BytesIO(x)) for x in (a, b))
        ma, mb = ({m.name: m for m in t.getmembers()} for t in (ta, tb))
        lines = []
        for name in sorted(set(ma) | set(mb)):
            x, y = ma.get(name), mb.get(name)
            if x is None or y is None:
                lines.append(f"{name}: only in one")
                continue
            fields = [f for f in ("mode", "uid", "gid", "uname", "gname", "mtime", "size")
                      if getattr(x, f) != getattr(y, f)]
            if x.isfile() and ta.extractfile(x).read() != tb.extractfile(y).read():
                fields.append("content")
            if fields:
                lines.append(f"{name}: {', '.join(fields)}")
        return f"{kind}: entries differ:\n  " + "\n  ".join(lines or ["(compression only)"])
    diff = difflib.unified_diff(a.decode(errors="replace").splitlines(),
                                b.decode(errors="replace").splitlines(), lineterm="", n=1)
    return f"{kind}:\n" + "\n".join(list(diff)[:60])


class ReproducibleTest(Timed):
    """Two worktrees of HEAD in different directories, each built by scripts/portable into a
    build directory of another name, the second at least a minute after the first."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not os.path.isdir(os.path.join(SOURCE, ".git")):
            raise unittest.SkipTest(f"{SOURCE} is not a git checkout")
        if not shutil.which("git"):
            raise unittest.SkipTest("git is missing")

    def build(self, top: str, checkout: str, build_dir: str, head: str) -> Dict[str, bytes]:
        src = os.path.join(top, checkout)
        os.makedirs(os.path.dirname(src), exist_ok=True)
        # A worktree at the commit: HEAD may move on while the builds run.
        p = run("git", "-C", SOURCE, "worktree", "add", "-q", "--detach", src, head)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.addCleanup(run, "git", "-C", SOURCE, "worktree", "remove", "--force", src)
        env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
        build = os.path.join(top, build_dir)
        os.makedirs(os.path.dirname(build), exist_ok=True)
        log = build + ".log"
        with open(log, "w", encoding="utf-8") as out:
            p = subprocess.run(["bash", os.path.join(src, "scripts/portable"), build, "--no-rpm"],
                               stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                               env=env, timeout=1800, check=False)
        self.assertEqual(p.returncode, 0, f"scripts/portable failed, see {log}")
        with open(os.path.join(build, f"portable-{NATIVE}", "package-version"),
                  encoding="utf-8") as f:
            name = f"orwen-agent-{f.read().strip()}-linux-{NATIVE}"
        out = {}
        for suffix in (".tar.gz", ".spdx.json", ".debug"):
            with open(os.path.join(build, name + suffix), "rb") as f:
                out[suffix] = f.read()
        with tarfile.open(fileobj=io.BytesIO(out[".tar.gz"])) as tar:
            out["binary"] = tar.extractfile("usr/sbin/orwen-agent").read()
        return out

    def test_two_builds_are_identical(self):
        head = git("rev-parse", "HEAD").strip()
        top = tempfile.mkdtemp(prefix="orwen-repro.")
        self.addCleanup(shutil.rmtree, top, ignore_errors=True)
        first_at = time.monotonic()
        first = self.build(top, "one", "build", head)
        time.sleep(max(0.0, first_at + REPRO_GAP - time.monotonic()))
        second = self.build(top, "second-checkout/orwen-agent", "out/portable-build", head)
        differences = [describe_difference(first[k], second[k], k)
                       for k in ("binary", ".tar.gz", ".spdx.json", ".debug")
                       if first[k] != second[k]]
        self.assertEqual(differences, [], "\n\n".join(differences))


if __name__ == "__main__":
    unittest.main()
