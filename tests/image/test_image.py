"""The agent's container image (scripts/image) under rootful podman.

  /usr/bin/python3 tests/image/test_image.py [BUILD_DIR] [-k NAME]   (root; `make image` first)

- RecipeTest: `podman run` as the README's recipe says, against the test panel over wss: the
  host description and samples are the host's, the agent runs as its own user on a read-only
  root, `podman stop` ends it with exit 0, and a second container on the same state volume
  presents the stored credential. Prints the figures: the image's size, the time to the host
  description and to the first sample, memory after SAMPLES_FOR_FIGURES samples.
- DaemonSetTest: the DaemonSet's pod template played as a Pod by `podman kube play`, its init
  step handing a host path made by root to the agent's user.
- BuildTest: the index names both architectures, the arm64 image's agent prints its version
  under qemu-user, and a second build gives the same digests.
- QuickTest: what `make test` runs (this machine's image only, seconds): the recipe's session
  up to the first sample, as the agent's user, and the stop.

podman's storage is a directory of the test's own (vfs driver), and its configuration a
containers.conf of its own (CONTAINERS_CONF): runc, cgroupfs and resource limits no higher than
this machine's, because the sandbox the tests may run in refuses to raise a limit.
"""

import glob
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
SOURCE = os.path.dirname(TESTS)
sys.path.insert(0, TESTS)

import yaml  # noqa: E402

from support.ca import CertificateAuthority, server_context  # noqa: E402
from support.testcase import INTERVAL, TOKEN, AgentTestCase  # noqa: E402

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 and not sys.argv[1].startswith("-")
                        else os.path.join(SOURCE, "build"))
NATIVE = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                        check=False).stdout.strip()
MANIFEST = os.path.join(SOURCE, "packaging", "kubernetes", "orwen-agent.yaml")

# The image's user and group (scripts/image).
AGENT_UID = 65200
# A container's start, the session and its first sample: seconds, with room for a slow machine.
FIRST_SAMPLE_WAIT = INTERVAL + 20
# Each play waits about 20 s for the init container's exit before the agent starts.
PLAY_WAIT = FIRST_SAMPLE_WAIT + 40
# The DaemonSet's grace: `podman stop` must end the agent well within it.
GRACE = 10
SAMPLES_FOR_FIGURES = 20

CONTAINERS_CONF = """\
[containers]
default_ulimits = ["nofile=1024:1024", "nproc=1000:1000"]
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
"""


def run(*args, timeout=120, check=True, **kw) -> subprocess.CompletedProcess:
    p = subprocess.run(args, capture_output=True, text=True, timeout=timeout, check=False,
                       stdin=subprocess.DEVNULL, **kw)
    if check and p.returncode != 0:
        raise AssertionError(f"{' '.join(args)} exited {p.returncode}:\n{p.stderr}{p.stdout}")
    return p


def archive(arch=None) -> str:
    suffix = f"-image-{arch}.oci.tar" if arch else "-image.oci.tar"
    found = sorted(glob.glob(os.path.join(BUILD, "orwen-agent-*" + suffix)),
                   key=os.path.getmtime)
    if not found:
        raise unittest.SkipTest(f"no orwen-agent-*{suffix} in {BUILD}: run `make image`")
    return found[-1]


def host_interfaces():
    with open("/proc/net/dev", encoding="ascii") as f:
        return sorted(line.split(":")[0].strip() for line in f.readlines()[2:])


def host_mem_total():
    with open("/proc/meminfo", encoding="ascii") as f:
        kib = re.search(r"^MemTotal:\s+(\d+) kB$", f.read(), re.M).group(1)
    return int(kib) * 1024


def host_release():
    with open("/etc/os-release", encoding="utf-8") as f:
        fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    return fields["ID"].strip('"')


def proc_status(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def private_dirty_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup", encoding="ascii") as f:
        return int(re.search(r"^Private_Dirty:\s+(\d+) kB$", f.read(), re.M).group(1))


class Podman:
    """Rootful podman on storage and a configuration of its own; remove() drops them."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="orwen-podman-")
        conf = os.path.join(self.dir, "containers.conf")
        with open(conf, "w", encoding="ascii") as f:
            f.write(CONTAINERS_CONF)
        self.env = dict(os.environ, CONTAINERS_CONF=conf)
        self.base = ["podman", "--root", os.path.join(self.dir, "root"), "--runroot",
                     os.path.join(self.dir, "run"), "--storage-driver", "vfs"]

    def __call__(self, *args, timeout=120, check=True) -> subprocess.CompletedProcess:
        return run(*self.base, *args, timeout=timeout, check=check, env=self.env)

    def load(self, path) -> str:
        """Loads an archive; the image's name."""
        out = self("load", "-i", path).stdout
        return re.search(r"Loaded image(?:\(s\))?: (\S+)", out).group(1)

    def inspect(self, what, name):
        return json.loads(self(what, "inspect", name).stdout)[0]

    def remove(self):
        self("rm", "--all", "--force", "--time", "0", check=False)
        self("pod", "rm", "--all", "--force", check=False)
        self("volume", "prune", "--force", check=False)
        self("rmi", "--all", "--force", check=False)
        shutil.rmtree(self.dir, ignore_errors=True)


@unittest.skipUnless(os.geteuid() == 0, "rootful podman needs root")
@unittest.skipUnless(shutil.which("podman"), "podman is not installed (scripts/deps --image)")
class ImageTestCase(AgentTestCase):
    # What is loaded: the multi-architecture index (podman takes this machine's image of it).
    source = None

    @classmethod
    def setUpClass(cls):
        path = archive(cls.source)
        cls.podman = Podman()
        cls.image = cls.podman.load(path)
        cls.ca = CertificateAuthority()
        cls.pair = cls.ca.server_pair()

    @classmethod
    def tearDownClass(cls):
        cls.podman.remove()
        cls.ca.close()

    def setUp(self):
        super().setUp()
        self.panel = self.start_panel(ssl_context=server_context(self.pair.cert, self.pair.key))
        self.files = tempfile.mkdtemp(prefix="orwen-image-")
        os.chmod(self.files, 0o755)
        self.addCleanup(shutil.rmtree, self.files, True)
        # The test CA, trusted through SSL_CERT_FILE (a certificate is public: 0644).
        self.ca_cert = os.path.join(self.files, "panel-ca.pem")
        shutil.copyfile(self.ca.cert, self.ca_cert)
        os.chmod(self.ca_cert, 0o644)

    def config_text(self):
        # No interface left out, so the list the agent sends is /proc/net/dev's whole.
        return f"SERVER={self.panel.url}\nTOKEN={TOKEN}\nINTERVAL={INTERVAL}\nIFACE_EXCLUDE=\n"

    def write_config(self, path, mode):
        """agent.conf as an administrator gives it to the image's group: root's, group-readable."""
        with open(path, "w", encoding="ascii") as f:
            f.write(self.config_text())
        os.chown(path, 0, AGENT_UID)
        os.chmod(path, mode)
        self.secrets.append(TOKEN)
        return path

    def recipe(self, name, volume, *extra):
        """The README's `podman run`, with the test CA trusted."""
        config = self.write_config(os.path.join(self.files, "agent.conf"), 0o640)
        return ["run", "-d", "--name", name, "--network", "host", "--read-only",
                "--cap-drop", "ALL", "--security-opt", "no-new-privileges",
                "-v", "/proc:/host/proc:ro", "-v", "/etc:/host/etc:ro",
                "-e", "HOST_PROC=/host/proc", "-e", "HOST_ETC=/host/etc",
                "-v", f"{config}:/etc/orwen-agent/agent.conf:ro",
                "-v", f"{volume}:/var/lib/orwen-agent",
                "-v", f"{self.ca_cert}:/etc/orwen-agent/panel-ca.pem:ro",
                "-e", "SSL_CERT_FILE=/etc/orwen-agent/panel-ca.pem",
                *extra, self.image]

    def start_container(self, *args):
        """Runs a container; its name and when `podman run` was started."""
        name = "orwen-test-" + uuid.uuid4().hex[:8]
        started = time.monotonic()
        self.podman(*self.recipe(name, *args))
        self.addCleanup(self.podman, "rm", "--force", "--time", "0", name, check=False)
        return name, started

    def logs(self, name):
        p = self.podman("logs", name, check=False)
        return p.stdout + p.stderr

    def assert_hosts_session(self, index, hostname, wait=FIRST_SAMPLE_WAIT, what=""):
        """The description and first sample of connection `index` are this host's."""
        host_msg, sample_msg = self.panel.wait_for_messages(index, 2, timeout=wait)
        host = self.assert_host_info(host_msg)
        self.assertEqual(host["hostname"], hostname, what)
        self.assertEqual(host["platform"], host_release(), "the distribution comes from HOST_ETC")
        self.assertEqual(host["arch"], os.uname().machine)
        sample = self.assert_metrics(sample_msg)
        self.assertEqual(sample["mem_total"], host_mem_total())
        self.assertEqual(sorted(sample["net"]), host_interfaces(), "the host's network")
        return sample_msg

    def assert_agent_user(self, name):
        pid = self.podman.inspect("container", name)["State"]["Pid"]
        status = proc_status(pid)
        self.assertEqual(status["Uid"].split(), [str(AGENT_UID)] * 4)
        self.assertEqual(status["Gid"].split(), [str(AGENT_UID)] * 4)
        self.assertEqual(status["CapEff"], "0000000000000000")
        return pid

    def assert_stops(self, name):
        """`podman stop` (SIGTERM) ends the agent with exit 0 well within the grace."""
        began = time.monotonic()
        self.podman("stop", "--time", str(GRACE), name, timeout=GRACE + 30)
        took = time.monotonic() - began
        state = self.podman.inspect("container", name)["State"]
        self.assertEqual(state["ExitCode"], 0, self.logs(name))
        self.assertLess(took, GRACE / 2, f"the stop took {took:.1f}s")
        self.assertTrue(self.logs(name).splitlines()[-1].endswith(" level=INFO msg=stopped"),
                        self.logs(name))


class QuickTest(ImageTestCase):
    # `make test` builds this machine's image alone: no index.
    source = NATIVE

    def test_recipe_session_and_stop(self):
        volume = "orwen-state-" + uuid.uuid4().hex[:8]
        name, _ = self.start_container(volume)
        self.assertEqual(self.panel.wait_for_connection(0, timeout=FIRST_SAMPLE_WAIT).authorization,
                         [f"Bearer enroll:{TOKEN}"])
        self.assert_hosts_session(0, socket.gethostname())
        self.assert_agent_user(name)
        self.assert_stops(name)


class RecipeTest(ImageTestCase):
    def test_recipe_then_a_second_container_on_the_same_volume(self):
        volume = "orwen-state-" + uuid.uuid4().hex[:8]
        name, started = self.start_container(volume)
        conn = self.panel.wait_for_connection(0, timeout=FIRST_SAMPLE_WAIT)
        self.assertEqual(conn.authorization, [f"Bearer enroll:{TOKEN}"])
        first = self.assert_hosts_session(0, socket.gethostname(),
                                          what="host network: the host's name")
        to_first_sample = first.at - started
        to_host_info = self.panel.wait_for_messages(0, 1)[0].at - started
        config = self.podman.inspect("container", name)
        self.assertTrue(config["HostConfig"]["ReadonlyRootfs"])
        self.assertEqual(config["Config"]["User"], f"{AGENT_UID}:{AGENT_UID}")
        pid = self.assert_agent_user(name)

        # The figures: memory once SAMPLES_FOR_FIGURES samples are sent.
        self.panel.wait_for_messages(0, 1 + SAMPLES_FOR_FIGURES,
                                     timeout=SAMPLES_FOR_FIGURES * INTERVAL + 20)
        # The binary was written to podman's storage moments ago: until the page cache writes
        # it back, its mapped pages count as the process's dirty memory.
        os.sync()
        rss = int(proc_status(pid)["VmRSS"].split()[0])
        dirty = private_dirty_kib(pid)
        size = self.podman.inspect("image", self.image)["Size"]
        print(f"\nfigures: image {size} bytes ({NATIVE}); podman run to the host description"
              f" {to_host_info:.2f} s, to the first sample {to_first_sample:.2f} s; after"
              f" {SAMPLES_FOR_FIGURES} samples RSS {rss} KiB, Private_Dirty {dirty} KiB",
              file=sys.stderr)
        self.assert_stops(name)

        # The credential is on the volume: the next container presents it.
        credential = f"{conn.registered['agent_id']}.{conn.registered['secret']}"
        again, _ = self.start_container(volume)
        self.assertEqual(self.panel.wait_for_connection(1, timeout=FIRST_SAMPLE_WAIT).authorization,
                         [f"Bearer agent:{credential}"])
        self.assert_hosts_session(1, socket.gethostname())
        self.assert_stops(again)
        self.assertEqual([c.enrolling for c in self.panel.snapshot()], [True, False])


class DaemonSetTest(ImageTestCase):
    def pod_from_manifest(self, state):
        """The DaemonSet's pod template as a Pod podman plays. podman 4.3 does not fill a
        Secret volume, so the files a kubelet would write (agent.conf, root's and group 65200's
        as fsGroup makes it, mode 0440) are mounted as a host path instead."""
        with open(MANIFEST, encoding="utf-8") as f:
            daemonset = yaml.safe_load(f)
        self.assertEqual(daemonset["kind"], "DaemonSet")
        template = daemonset["spec"]["template"]
        pod = template["spec"]  # the Kubernetes field that holds a pod's settings
        # What podman does not show: the node's namespaces, and the agent kept from privilege.
        self.assertEqual((pod["hostNetwork"], pod["hostPID"]), (True, True))
        self.assertEqual(pod["tolerations"], [{"operator": "Exists"}], "runs on every node")
        for c in pod["containers"]:
            ctx = c["securityContext"]
            self.assertEqual((ctx["readOnlyRootFilesystem"], ctx["allowPrivilegeEscalation"],
                              ctx["capabilities"]), (True, False, {"drop": ["ALL"]}), c["name"])
        secret_dir = os.path.join(self.files, "secret")
        os.mkdir(secret_dir, 0o755)
        volume = next(v for v in pod["volumes"] if "secret" in v)
        self.write_config(os.path.join(secret_dir, "agent.conf"), volume["secret"]["defaultMode"])
        volume.pop("secret")
        volume["hostPath"] = {"path": secret_dir, "type": "Directory"}
        ca_dir = os.path.join(self.files, "ca")
        os.mkdir(ca_dir, 0o755)
        shutil.copy(self.ca_cert, ca_dir)
        pod["volumes"].append({"name": "panel-ca", "hostPath": {"path": ca_dir}})
        for v in pod["volumes"]:
            if v["name"] == "state":
                v["hostPath"]["path"] = state
        for c in pod["initContainers"] + pod["containers"]:
            c["image"] = self.image
        agent = pod["containers"][0]
        agent["env"].append({"name": "SSL_CERT_FILE", "value": "/etc/panel-ca/panel-ca.pem"})
        agent["volumeMounts"].append({"name": "panel-ca", "mountPath": "/etc/panel-ca",
                                      "readOnly": True})
        return {"apiVersion": "v1", "kind": "Pod",
                "metadata": {"name": "orwen-agent-" + uuid.uuid4().hex[:6],
                             "labels": template["metadata"]["labels"],
                             "annotations": template["metadata"]["annotations"]},
                "spec": pod}

    def test_pod_template_played_as_a_pod(self):
        # The host path does not exist yet: podman makes it as root, mode 0755, as a kubelet.
        state = os.path.join(self.files, "var-lib-orwen-agent")
        pod = self.pod_from_manifest(state)
        path = os.path.join(self.files, "pod.yaml")
        with open(path, "w", encoding="utf-8") as f:
            yaml.safe_dump(pod, f)
        self.addCleanup(self.podman, "kube", "down", path, check=False)
        self.podman("kube", "play", path, timeout=PLAY_WAIT + 30)

        conn = self.panel.wait_for_connection(0, timeout=PLAY_WAIT)
        self.assertEqual(conn.authorization, [f"Bearer enroll:{TOKEN}"])
        # podman names a host-network pod's host after the pod.
        self.assert_hosts_session(0, pod["metadata"]["name"])
        name = f"{pod['metadata']['name']}-orwen-agent"
        config = self.podman.inspect("container", name)
        self.assertTrue(config["HostConfig"]["ReadonlyRootfs"])
        # podman 4.3 plays hostPID as a pid namespace of the pod's own; the figures come from
        # HOST_PROC all the same. The manifest asks for the node's (checked where it is read).
        self.assert_agent_user(name)
        st = os.stat(state)
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o777), (AGENT_UID, AGENT_UID, 0o700),
                         "the init step hands the state directory to the agent's user")
        credential = f"{conn.registered['agent_id']}.{conn.registered['secret']}"
        self.assert_credential_file(os.path.join(state, "credential"), credential)
        self.assert_stops(name)

        # A replaced pod: the init step runs again on a directory that is the agent's already,
        # and the agent presents the stored credential.
        self.podman("kube", "down", path)
        self.podman("kube", "play", path, timeout=PLAY_WAIT + 30)
        self.assertEqual(self.panel.wait_for_connection(1, timeout=PLAY_WAIT).authorization,
                         [f"Bearer agent:{credential}"])
        self.assert_hosts_session(1, pod["metadata"]["name"])
        self.assert_stops(name)
        self.assertEqual([c.enrolling for c in self.panel.snapshot()], [True, False])


@unittest.skipUnless(os.geteuid() == 0, "buildah and podman need root")
class BuildTest(unittest.TestCase):
    def setUp(self):
        self.podman = Podman()
        self.addCleanup(self.podman.remove)

    def test_index_names_both_architectures_and_copies_whole(self):
        index = json.loads(run("skopeo", "inspect", "--raw", f"oci-archive:{archive()}").stdout)
        self.assertEqual(index["mediaType"], "application/vnd.oci.image.index.v1+json")
        platforms = sorted((m["platform"]["os"], m["platform"]["architecture"])
                           for m in index["manifests"])
        self.assertEqual(platforms, [("linux", "amd64"), ("linux", "arm64")])
        # skopeo takes the index whole, as it would to a registry.
        layout = os.path.join(self.podman.dir, "copy")
        run("skopeo", "copy", "--quiet", "--all", f"oci-archive:{archive()}", f"oci:{layout}:x")
        copied = json.loads(run("skopeo", "inspect", "--raw", f"oci:{layout}:x").stdout)
        self.assertEqual(copied, index)

    def test_image_holds_the_agent_its_user_and_the_bundle(self):
        image = self.podman.load(archive(NATIVE))
        info = self.podman.inspect("image", image)
        self.assertLess(info["Size"], 10_000_000, "the image is the agent and the CA bundle")
        root = self.podman("image", "mount", image).stdout.strip()
        self.addCleanup(self.podman, "image", "unmount", image, check=False)

        def entry(rel):
            st = os.lstat(os.path.join(root, rel))
            return st.st_uid, st.st_gid, oct(st.st_mode & 0o7777)

        self.assertEqual(entry("var/lib/orwen-agent"), (AGENT_UID, AGENT_UID, "0o700"))
        self.assertEqual(entry("etc/orwen-agent/agent.conf"), (0, AGENT_UID, "0o640"))
        with open(os.path.join(root, "etc/passwd"), encoding="ascii") as f:
            self.assertIn(f"orwen-agent:x:{AGENT_UID}:{AGENT_UID}:", f.read())
        with open(os.path.join(root, "etc/group"), encoding="ascii") as f:
            self.assertIn(f"orwen-agent:x:{AGENT_UID}:", f.read())

        # The SBOM: the tarball's packages, the CA bundle with its version, the helper.
        with open(os.path.join(root, "usr/share/doc/orwen-agent/orwen-agent.spdx.json"),
                  encoding="utf-8") as f:
            sbom = json.load(f)
        version = info["Labels"]["org.opencontainers.image.version"]
        with open(os.path.join(BUILD, f"orwen-agent-{version}-linux-{NATIVE}.spdx.json"),
                  encoding="utf-8") as f:
            tarball = json.load(f)
        names = [p["name"] for p in sbom["packages"]]
        for p in tarball["packages"]:
            self.assertIn(p["name"], names)
        bundle = next(p for p in sbom["packages"] if p["name"] == "ca-certificates")
        installed = run("dpkg-query", "-W", "-f", "${Version}", "ca-certificates").stdout
        self.assertEqual(bundle["versionInfo"], installed)
        with open(os.path.join(root, "etc/ssl/certs/ca-certificates.crt"), "rb") as f:
            self.assertIn(hashlib.sha256(f.read()).hexdigest(), bundle["comment"])
        self.assertIn("prepare-state", names)

    def test_arm64_agent_prints_its_version_under_emulation(self):
        image = self.podman.load(archive("arm64"))
        self.assertEqual(self.podman.inspect("image", image)["Architecture"], "arm64")
        root = self.podman("image", "mount", image).stdout.strip()
        self.addCleanup(self.podman, "image", "unmount", image, check=False)
        p = run("qemu-aarch64-static", os.path.join(root, "usr/sbin/orwen-agent"), "-version")
        version = self.podman.inspect("image", image)["Labels"]["org.opencontainers.image.version"]
        self.assertEqual(p.stdout, version + "\n")

    def test_a_second_build_gives_the_same_digests(self):
        def digests():
            paths = [archive("amd64"), archive("arm64"), archive()]
            return [run("skopeo", "inspect", "--format", "{{.Digest}}",
                        f"oci-archive:{p}").stdout for p in paths[:2]] + [
                run("sha256sum", p).stdout.split()[0] for p in paths]

        # Both builds here: the archives `make image` wrote may be of an earlier commit.
        build = ["bash", os.path.join(SOURCE, "scripts", "image"), BUILD, "amd64", "arm64"]
        run(*build, timeout=600)
        before = digests()
        run(*build, timeout=600)
        self.assertEqual(digests(), before)


if __name__ == "__main__":
    unittest.main()
