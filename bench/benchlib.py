"""Shared pieces of bench/compare and bench/profile.

A throwaway certificate authority, trusted beside the system's roots,
a local wss:// panel with permessage-deflate that enrols the agent and notes when each sample
arrives (and does the same, apart, for the job floor, bench/job_floor.c), the agent and
node_exporter started with what they need, readers for the per-thread figures under /proc, and
the clean-up of every process and file a run creates.
Run with /usr/bin/python3 (python3-websockets is installed for it by scripts/deps).
"""
import asyncio
import json
import os
import pathlib
import platform
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass

ROOT = pathlib.Path(__file__).resolve().parent.parent
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
NODE_EXPORTER = "/usr/bin/prometheus-node-exporter"
PROTOCOL = "orwen.v1"
PROG = "bench"


def die(message):
    sys.exit(f"{PROG}: {message}")


def need_tool(name, package):
    if shutil.which(name) is None:
        die(f"`{name}` is missing; install the Debian package {package}")


def websockets_module():
    try:
        import websockets
        import websockets.exceptions
    except ImportError:
        die("the Python module websockets is missing: run scripts/deps (python3-websockets) "
            "and use /usr/bin/python3")
    return websockets


def apt_install(package):
    print(f"{PROG}: installing {package}", file=sys.stderr)
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    done = subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends",
                                  package], env=env, stdout=subprocess.DEVNULL)
    if done.returncode != 0:
        die(f"installing {package} with apt-get failed")


def ensure_node_exporter():
    if not os.path.exists(NODE_EXPORTER):
        apt_install("prometheus-node-exporter")
    if not os.path.exists(NODE_EXPORTER):
        die(f"{NODE_EXPORTER} is still missing after installing prometheus-node-exporter")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(t):
    """Sleeps until time.monotonic() reaches t."""
    while True:
        left = t - time.monotonic()
        if left <= 0:
            return
        time.sleep(min(left, 0.5))


# ---- the run's processes and files -------------------------------------------------------


class Run:
    """A temporary directory and the processes started in it; close() ends and removes all.

    SIGTERM and SIGHUP are turned into SystemExit while a Run is open, so a `with Run()` block
    cleans up when the script is interrupted (Ctrl-C raises KeyboardInterrupt already)."""

    def __init__(self, prefix="orwen-bench-", keep=False):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
        self.keep = keep
        self.procs = []
        self._old = {}
        for sig in (signal.SIGTERM, signal.SIGHUP):
            self._old[sig] = signal.signal(sig, self._on_signal)

    @staticmethod
    def _on_signal(signum, _frame):
        raise SystemExit(f"{PROG}: stopped by signal {signum}")

    def start(self, argv, name, **kwargs):
        """Starts a process with standard error going to DIR/NAME.log."""
        log = open(self.dir / f"{name}.log", "w")
        try:
            p = subprocess.Popen(argv, stderr=log, **kwargs)
        except OSError as e:
            die(f"cannot start {argv[0]}: {e}")
        finally:
            log.close()
        p.bench_name = name
        self.procs.append(p)
        return p

    def log_tail(self, name, lines=5):
        try:
            text = (self.dir / f"{name}.log").read_text(errors="replace").splitlines()
        except OSError:
            return ""
        return "\n".join(text[-lines:])

    def stop(self, p, grace=5):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(grace)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if p in self.procs:
            self.procs.remove(p)

    def close(self):
        for p in list(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in list(self.procs):
            self.stop(p)
        for sig, old in self._old.items():
            signal.signal(sig, old)
        self._old = {}
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---- TLS ---------------------------------------------------------------------------------


def _openssl(*args, cwd):
    done = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        die(f"openssl {' '.join(args)} failed: {done.stderr.strip()}")


# How the agent is told to trust the test CA beside the system's roots: "dir" (the default)
# sets SSL_CERT_DIR to a hashed directory holding the CA followed by the system's hashed
# directory, as a host that adds a private CA with update-ca-certificates would have it;
# "bundle" sets SSL_CERT_FILE to the system bundle followed by the CA.
TRUST = os.environ.get("BENCH_TRUST", "dir")
SYSTEM_CERT_DIR = "/etc/ssl/certs"


@dataclass
class Tls:
    bundle: str  # the system bundle followed by the test CA
    hashed_dir: str  # the test CA alone, in a hashed directory
    cert: str    # the panel's certificate, valid for 127.0.0.1 and localhost
    key: str
    system_certs: int  # certificates in the system bundle

    def server_context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, self.key)
        return ctx


def make_tls(directory):
    """A test CA, a server certificate from it, and a trust bundle holding the whole system
    trust store plus the test CA (so the agent keeps the system store loaded)."""
    need_tool("openssl", "openssl")
    if not os.path.isfile(SYSTEM_BUNDLE):
        die(f"{SYSTEM_BUNDLE} is missing; install the Debian package ca-certificates")
    d = pathlib.Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
             "-subj", "/CN=orwen bench CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    (d / "server.ext").write_text(
        "basicConstraints=critical,CA:FALSE\n"
        "keyUsage=critical,digitalSignature,keyEncipherment\n"
        "extendedKeyUsage=serverAuth\n"
        "authorityKeyIdentifier=keyid\n"
        "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost", cwd=d)
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-set_serial", "1001", "-days", "2", "-extfile", "server.ext",
             "-out", "server.pem", cwd=d)
    system = pathlib.Path(SYSTEM_BUNDLE).read_text()
    bundle = d / "bundle.pem"
    bundle.write_text(system.rstrip("\n") + "\n" + (d / "ca.pem").read_text())
    hashed = d / "hashed"
    hashed.mkdir(exist_ok=True)
    (hashed / "ca.pem").write_text((d / "ca.pem").read_text())
    _openssl("rehash", str(hashed), cwd=d)
    return Tls(bundle=str(bundle), hashed_dir=str(hashed), cert=str(d / "server.pem"),
               key=str(d / "server.key"), system_certs=system.count("BEGIN CERTIFICATE"))


def trust_env(tls):
    """The environment that makes the agent trust the test CA beside the system's roots."""
    if TRUST == "bundle":
        return {"SSL_CERT_FILE": tls.bundle}
    if TRUST != "dir":
        die(f"BENCH_TRUST must be dir or bundle, not {TRUST!r}")
    return {"SSL_CERT_DIR": f"{tls.hashed_dir}:{SYSTEM_CERT_DIR}"}


def trust_description(tls):
    if TRUST == "bundle":
        return f"SSL_CERT_FILE = the system bundle ({tls.system_certs} certificates) + a test CA"
    return f"SSL_CERT_DIR = a hashed directory with a test CA, then {SYSTEM_CERT_DIR}"


# ---- the panel ---------------------------------------------------------------------------

# The enrolment token of the agent measured (other agents run beside it enrol with tokens of
# their own).
DEFAULT_TOKEN = "bench-token"

# The job floor (bench/job_floor.c) presents this fixed credential instead of enrolling; the
# panel keeps its messages apart from the agent's.
JOB_FLOOR_TOKEN = "bench-job-floor-0123456789abcdef"

# The members of a "metrics" message and the JSON types they have (cpu_percent is missing from
# a sender's first message: it needs two readings of the processor times).
_METRICS_MEMBERS = {"type": str, "ts": int, "mono_ms": int, "cpu_percent": (int, float),
                    "mem_total": int, "mem_used": int, "swap_total": int, "swap_used": int,
                    "load1": (int, float), "load5": (int, float), "load15": (int, float),
                    "disk_total": int, "disk_used": int, "disk_free": int, "net": dict,
                    "uptime": int}


def metrics_problem(text):
    """What is wrong with a text that should be one "metrics" message, or None: it must parse
    as a JSON object with type "metrics", only known members of the right types, and
    {"rx": n, "tx": n} for each interface under "net"."""
    try:
        m = json.loads(text)
    except ValueError as e:
        return f"not JSON: {e}"
    if not isinstance(m, dict) or m.get("type") != "metrics":
        return "not a metrics object"
    for key, value in m.items():
        kind = _METRICS_MEMBERS.get(key)
        if kind is None:
            return f"unknown member {key!r}"
        if isinstance(value, bool) or not isinstance(value, kind):
            return f"{key!r} has the wrong type"
    for name, c in m.get("net", {}).items():
        if not (isinstance(c, dict) and set(c) == {"rx", "tx"} and
                all(isinstance(v, int) and v >= 0 for v in c.values())):
            return f"net[{name!r}] is not {{rx, tx}}"
    missing = set(_METRICS_MEMBERS) - {"cpu_percent", "net"} - set(m)
    return f"missing {', '.join(sorted(missing))}" if missing else None


class ConnectionLog:
    """What the panel notes of one sender's connections: the arrival time (time.monotonic()) of
    each good "metrics" message, its size, and what the last connection negotiated."""

    def __init__(self, cond):
        self.cond = cond
        self.arrivals = []        # one time per metrics message, in order
        self.sizes = []           # size of each metrics message, decompressed
        self.last_message = None  # the text of the last metrics message
        self.connections = 0
        self.deflate = None       # whether the last connection negotiated permessage-deflate
        self.subprotocol = None

    def connected(self, ws, deflate_type):
        """Notes a new connection (called with cond held)."""
        self.connections += 1
        self.deflate = any(isinstance(e, deflate_type) for e in ws.extensions)
        self.subprotocol = ws.subprotocol

    def metrics(self, at, msg):
        """Notes a good metrics message (called with cond held)."""
        self.arrivals.append(at)
        self.sizes.append(len(msg))
        self.last_message = msg

    def arrival(self, k, timeout, alive=lambda: True):
        """The arrival time of the k-th sample (1-based); None when it did not come in time or
        alive() turned false."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.arrivals) < k:
                left = deadline - time.monotonic()
                if left <= 0 or not alive():
                    return None
                self.cond.wait(min(left, 0.5))
            return self.arrivals[k - 1]


class JobFloorLog(ConnectionLog):
    """The job floor's connection: its messages are each checked, and those that do not decode
    are noted apart."""

    def __init__(self, cond):
        super().__init__(cond)
        self.problems = []  # (message number, what is wrong) for messages that did not decode


class AgentLog(ConnectionLog):
    """One agent's connections. The agent is known by its enrolment token, and afterwards by
    the secret it was given; when its first message of any kind came is noted too."""

    def __init__(self, cond, token):
        super().__init__(cond)
        self.token = token
        self.agent_id = f"bench-{token}"
        self.secret = f"{token}-secret-0123456789abcdef"
        self.first_message = None  # time.monotonic() of the first message (the host description)


class Panel:
    """A wss:// panel with permessage-deflate: it answers an enrolment, notes the arrival time
    (time.monotonic()) of each "metrics" message, and ignores everything else. Agents are kept
    apart by their enrolment tokens (agent(token) is the log of one; the panel's own arrival,
    connections, deflate... are those of DEFAULT_TOKEN's agent). A connection that presents
    JOB_FLOOR_TOKEN is the job floor's: noted apart, in self.job_floor, with each message
    checked (metrics_problem)."""

    def __init__(self, tls):
        websockets = websockets_module()
        from websockets.extensions.permessage_deflate import PerMessageDeflate
        self._deflate_type = PerMessageDeflate
        self._ws = websockets
        self.port = free_port()
        self.url = f"wss://127.0.0.1:{self.port}/agent"
        self.cond = threading.Condition()
        self._agents = {}
        self.job_floor = JobFloorLog(self.cond)
        self._ssl = tls.server_context()
        self._error = None
        self._loop = asyncio.new_event_loop()
        ready = threading.Event()
        threading.Thread(target=self._run, args=(ready,), daemon=True, name="panel").start()
        if not ready.wait(10):
            die("the local panel did not start")
        if self._error:
            die(f"the local panel did not start: {self._error}")

    def agent(self, token=None):
        """The log of the agent enrolling with token (made on first use)."""
        token = token or DEFAULT_TOKEN
        with self.cond:
            if token not in self._agents:
                self._agents[token] = AgentLog(self.cond, token)
            return self._agents[token]

    def _agent_of(self, authorization):
        """The log an Authorization header belongs to, and whether it is an enrolment."""
        prefix = "Bearer enroll:"
        if authorization.startswith(prefix):
            return self.agent(authorization[len(prefix):]), True
        with self.cond:
            for log in self._agents.values():
                if log.secret in authorization:
                    return log, False
        return None, False

    def _run(self, ready):
        asyncio.set_event_loop(self._loop)
        ws_mod = self._ws

        async def job_floor(ws):
            log = self.job_floor
            with self.cond:
                log.connected(ws, self._deflate_type)
            try:
                async for msg in ws:
                    now = time.monotonic()
                    problem = metrics_problem(msg) if isinstance(msg, str) else "a binary message"
                    with self.cond:
                        if problem:
                            log.problems.append((len(log.arrivals) + len(log.problems) + 1,
                                                 problem))
                        else:
                            log.metrics(now, msg)
                        self.cond.notify_all()
            except ws_mod.exceptions.ConnectionClosed:
                pass

        async def handler(ws, _path=None):
            authorization = ws.request_headers.get("Authorization", "")
            if authorization == f"Bearer {JOB_FLOOR_TOKEN}":
                await job_floor(ws)
                return
            log, enrolling = self._agent_of(authorization)
            if log is None:
                await ws.close(4001, "unknown credential")
                return
            with self.cond:
                log.connected(ws, self._deflate_type)
            if enrolling:
                await ws.send(json.dumps({"type": "registered", "agent_id": log.agent_id,
                                          "secret": log.secret}))
            try:
                async for msg in ws:
                    now = time.monotonic()
                    try:
                        kind = json.loads(msg).get("type")
                    except (ValueError, AttributeError):
                        kind = None
                    with self.cond:
                        if log.first_message is None:
                            log.first_message = now
                        if kind == "metrics":
                            log.metrics(now, msg)
                        self.cond.notify_all()
            except ws_mod.exceptions.ConnectionClosed:
                pass  # the agent stopped at the end of the run

        async def main():
            try:
                server = await ws_mod.serve(handler, "127.0.0.1", self.port, ssl=self._ssl,
                                            subprotocols=[PROTOCOL], compression="deflate",
                                            ping_interval=None)
            except OSError as e:
                self._error = str(e)
                ready.set()
                return
            ready.set()
            async with server:
                await asyncio.Future()

        self._loop.run_until_complete(main())

    # The default agent's figures, for the scripts that run one agent.
    @property
    def connections(self):
        return self.agent().connections

    @property
    def deflate(self):
        return self.agent().deflate

    @property
    def sizes(self):
        return self.agent().sizes

    @property
    def last_message(self):
        return self.agent().last_message

    def count(self):
        with self.cond:
            return len(self.agent().arrivals)

    def arrival(self, k, timeout, alive=lambda: True):
        return self.agent().arrival(k, timeout, alive)


# ---- starting the subjects ---------------------------------------------------------------

_DROPPED_ENV = ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                "no_proxy", "ALL_PROXY", "all_proxy", "SSL_CERT_DIR", "SSL_CERT_FILE",
                "STATE_DIRECTORY", "HOST_PROC", "HOST_SYS", "HOST_ETC", "HOST_ROOT")


def agent_binary(build):
    """BENCH_AGENT if set, else BUILD/orwen-agent; exits with a message when it is missing."""
    path = os.environ.get("BENCH_AGENT") or str(pathlib.Path(build) / "orwen-agent")
    path = str(pathlib.Path(path).resolve())
    if not os.access(path, os.X_OK):
        hint = "" if os.environ.get("BENCH_AGENT") else " (run `make build`, or set BENCH_AGENT)"
        die(f"no agent binary at {path}{hint}")
    return path


def agent_version(binary):
    try:
        out = subprocess.run([binary, "-version"], capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired) as e:
        die(f"{binary} -version failed: {e}")
    return out.stdout.strip() or "?"


def agent_setup(run, panel, tls, interval, name="agent", token=None):
    """The configuration file, state directory and environment of an agent streaming to panel,
    enrolling with token (the panel's DEFAULT_TOKEN by default)."""
    conf = run.dir / f"{name}.conf"
    conf.write_text(f"SERVER={panel.url}\nTOKEN={token or DEFAULT_TOKEN}\nINTERVAL={interval}\n")
    state = run.dir / f"{name}-state"
    state.mkdir(exist_ok=True)
    env = {k: v for k, v in os.environ.items() if k not in _DROPPED_ENV}
    env.update(trust_env(tls))
    return ["-config", str(conf), "-state-dir", str(state)], env


def start_agent(run, binary, panel, tls, interval, wrapper=(), name="agent", token=None):
    """Starts an agent; the process's `started` is the time.monotonic() just before."""
    # A binary linked moments ago still has pages waiting to be written back, and those count
    # as the process's private dirty memory until they are: write them out first.
    os.sync()
    args, env = agent_setup(run, panel, tls, interval, name, token)
    started = time.monotonic()
    p = run.start([*wrapper, binary, *args], name, env=env, stdout=subprocess.DEVNULL)
    p.started = started
    return p


def node_exporter_argv(port):
    return [NODE_EXPORTER, f"--web.listen-address=127.0.0.1:{port}",
            "--collector.disable-defaults", "--collector.cpu", "--collector.meminfo",
            "--collector.loadavg", "--collector.netdev", "--collector.filesystem",
            "--collector.filesystem.mount-points-exclude=^/.+"]


# ---- /proc -------------------------------------------------------------------------------

# x86-64 system call numbers a thread at rest is usually blocked in.
_SYSCALLS_X86_64 = {0: "read", 1: "write", 7: "poll", 23: "select", 35: "nanosleep",
                    45: "recvfrom", 47: "recvmsg", 61: "wait4", 202: "futex",
                    230: "clock_nanosleep", 232: "epoll_wait", 270: "pselect6", 271: "ppoll",
                    281: "epoll_pwait", 441: "epoll_pwait2", 128: "rt_sigtimedwait",
                    34: "pause", 130: "rt_sigsuspend", 43: "accept", 288: "accept4",
                    17: "pread64", 19: "readv", 295: "preadv"}


def _read(path):
    with open(path) as f:
        return f.read()


def _blocked_in(task):
    """The system call a thread sits in ("running" when it is on a CPU), or "?"."""
    try:
        text = _read(task / "syscall").split()
    except OSError:
        text = []
    if text:
        if text[0] == "running":
            return "running"
        try:
            nr = int(text[0])
        except ValueError:
            return "?"
        if nr < 0:
            return "-"
        if platform.machine() == "x86_64":
            return _SYSCALLS_X86_64.get(nr, f"syscall {nr}")
        return f"syscall {nr}"
    try:
        w = _read(task / "wchan").strip()
        return w if w and w != "0" else "?"
    except OSError:
        return "?"


@dataclass
class ThreadState:
    tid: int
    comm: str
    run_ns: int      # /proc/PID/task/TID/schedstat, first field: time on a CPU
    voluntary: int   # voluntary_ctxt_switches: the thread went to sleep (waited, blocked)
    involuntary: int
    blocked_in: str


@dataclass
class Snapshot:
    at: float
    threads: dict    # tid -> ThreadState

    @property
    def run_ns(self):
        return sum(t.run_ns for t in self.threads.values())

    @property
    def voluntary(self):
        return sum(t.voluntary for t in self.threads.values())


def snapshot(pid):
    """Every thread of a process; raises ProcessLookupError when the process is gone."""
    base = pathlib.Path(f"/proc/{pid}/task")
    at = time.monotonic()
    threads = {}
    try:
        tids = [int(t) for t in os.listdir(base)]
    except FileNotFoundError:
        raise ProcessLookupError(pid)
    for tid in tids:
        task = base / str(tid)
        try:
            run_ns = int(_read(task / "schedstat").split()[0])
            comm = _read(task / "comm").strip()
            vol = invol = 0
            for line in _read(task / "status").splitlines():
                if line.startswith("voluntary_ctxt_switches:"):
                    vol = int(line.split()[1])
                elif line.startswith("nonvoluntary_ctxt_switches:"):
                    invol = int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            continue  # the thread ended while being read
        threads[tid] = ThreadState(tid, comm, run_ns, vol, invol, _blocked_in(task))
    if not threads:
        raise ProcessLookupError(pid)
    return Snapshot(at, threads)


def memory_kib(pid):
    """(VmRSS, Private_Dirty) in KiB."""
    rss = dirty = None
    for line in _read(f"/proc/{pid}/status").splitlines():
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1])
    try:
        for line in _read(f"/proc/{pid}/smaps_rollup").splitlines():
            if line.startswith("Private_Dirty:"):
                dirty = int(line.split()[1])
    except OSError:
        pass
    return rss, dirty


def rss_by_mapping(pid):
    """[(mapped file or "[heap]" / "[anon]" / ..., Rss KiB, Private_Dirty KiB)], largest first:
    which of a process's resident pages are its own and which are pages of shared files."""
    rss, dirty, cur = {}, {}, None
    for line in _read(f"/proc/{pid}/smaps").splitlines():
        parts = line.split()
        if not parts[0].endswith(":"):  # a mapping's header: address range, ..., [path]
            cur = parts[5] if len(parts) > 5 else "[anon]"
            rss.setdefault(cur, 0)
            dirty.setdefault(cur, 0)
        elif parts[0] == "Rss:":
            rss[cur] += int(parts[1])
        elif parts[0] == "Private_Dirty:":
            dirty[cur] += int(parts[1])
    return sorted(((k, rss[k], dirty[k]) for k in rss if rss[k]), key=lambda t: -t[1])


def loadavg():
    return " ".join(_read("/proc/loadavg").split()[:3])


def cpu_ticks():
    """(busy, total) clock ticks of the whole machine, from /proc/stat."""
    fields = [int(x) for x in _read("/proc/stat").splitlines()[0].split()[1:]]
    idle = fields[3] + (fields[4] if len(fields) > 4 else 0)
    total = sum(fields[:8])
    return total - idle, total


def build_floor(out_dir):
    """Compiles bench/floor.c with `cc -O2` into out_dir; returns the program's path."""
    need_tool("cc", "gcc")
    exe = pathlib.Path(out_dir) / "floor"
    src = ROOT / "bench" / "floor.c"
    done = subprocess.run(["cc", "-O2", "-o", str(exe), str(src)], capture_output=True,
                          text=True)
    if done.returncode != 0:
        die(f"compiling {src} failed:\n{done.stderr}")
    return exe


def build_job_floor(out_dir):
    """Compiles bench/job_floor.c with `cc -O2 -Wall -Wextra` against OpenSSL and zlib into
    out_dir; returns the program's path. Warnings are passed on to standard error."""
    need_tool("cc", "gcc")
    for header, package in (("openssl/ssl.h", "libssl-dev"), ("zlib.h", "zlib1g-dev")):
        if not os.path.exists(f"/usr/include/{header}"):
            die(f"/usr/include/{header} is missing: run scripts/deps ({package})")
    exe = pathlib.Path(out_dir) / "job_floor"
    src = ROOT / "bench" / "job_floor.c"
    done = subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-o", str(exe), str(src), "-lssl",
                           "-lcrypto", "-lz"], capture_output=True, text=True)
    if done.returncode != 0:
        die(f"compiling {src} failed:\n{done.stderr}")
    if done.stderr.strip():
        print(f"{PROG}: warnings compiling {src}:\n{done.stderr}", file=sys.stderr)
    return exe


def start_job_floor(run, exe, panel, tls, interval):
    """The job floor streaming to panel: it trusts only the run's test CA."""
    ca = str(pathlib.Path(tls.hashed_dir) / "ca.pem")
    return run.start([str(exe), str(interval), "127.0.0.1", str(panel.port), ca,
                      JOB_FLOOR_TOKEN], "job_floor", stdout=subprocess.DEVNULL)


# ---- what each thread is -----------------------------------------------------------------


def _function_name(text):
    """The function name of a gdb frame text, without its argument list."""
    depth = 0
    for i, c in enumerate(text):
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif c == "(" and depth == 0 and not text.startswith("(anonymous", i):
            return text[:i]
    return text


def short_name(name):
    """orwen::collect::probe<orwen::collect::memStat>::work -> probe<memStat>::work."""
    name = name.replace("(anonymous namespace)::", "")
    name = re.sub(r"std::vector<([\w:]+), std::allocator<\1> >", r"vector<\1>", name)
    name = re.sub(r"orwen::\w+::", "", name)
    name = re.sub(r"orwen::", "", name)
    return name


def _role(frames):
    for f in frames:
        m = re.search(r"posix_thread::func<boost::asio::detail::(\w+)", f)
        if m:
            return "Asio " + m.group(1).replace("_service_base", "") + " thread"
    for f in frames:
        if f.startswith("orwen::") and not f.startswith("orwen::platform::Context::Wait"):
            return short_name(_function_name(f))
    for f in frames:
        if f.startswith("std::thread::_State_impl"):
            m = re.search(r"(orwen::[^<>{}]*?)::\{lambda", f)
            if m:
                name = m.group(1).replace("(anonymous namespace)::", "")
                name = short_name(re.sub(r"\([^()]*\)", "", name))
                parts = name.split("::")
                if len(parts) >= 2 and parts[-1] == parts[-2]:  # a constructor: the class
                    name = "::".join(parts[:-1])
                return name + " (its thread)"
    for f in frames:
        if f == "main" or f.startswith("main("):
            return "main"
    return "?"


def thread_roles(pid, timeout=60):
    """tid -> what the thread runs, from one `gdb -batch` backtrace of every thread (the
    process stops for that moment). Empty when gdb is missing or fails."""
    if shutil.which("gdb") is None:
        return {}
    try:
        out = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex",
                              "thread apply all bt"], capture_output=True, text=True,
                             timeout=timeout).stdout
    except (OSError, subprocess.TimeoutExpired):
        return {}
    roles = {}
    tid = None
    frames = []
    for line in out.splitlines() + ["Thread end"]:
        if line.startswith("Thread "):
            if tid is not None:
                roles[tid] = _role(frames)
            m = re.search(r"\(LWP (\d+)\)", line)
            tid = int(m.group(1)) if m else None
            frames = []
        elif line.startswith("#") and tid is not None:
            m = re.match(r"#\d+\s+(?:0x[0-9a-f]+ in )?(.*)$", line)
            if m:
                frames.append(m.group(1))
    return roles
