"""Runs the agent binary for an end-to-end test and reads its log.

`Agent` writes a temporary agent.conf, starts the binary named by the
environment variable ORWEN_AGENT with -config and -state-dir, captures standard
error line by line and parses each line of the key=value log format. Proxy,
certificate and state-directory variables inherited from the caller are
removed so only what a test sets reaches the agent; HOST_* is left alone.
The process figures the fault tests compare (descriptors, resident memory) are
read here too.
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Tuple

# Variables that would change where the agent connects or what it trusts.
_SCRUBBED = ("HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "http_proxy", "https_proxy",
             "no_proxy", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR", "STATE_DIRECTORY")

# What the reconnect loop logs when a session ends and when it waits before the next one.
ENDED_LOG = "connection to the panel ended"
RECONNECT_LOG = "reconnecting to the panel"

_SIMPLE_ESCAPES = {"a": "\a", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t", "v": "\v",
                   "\\": "\\", '"': '"', "'": "'"}


def agent_binary() -> str:
    path = os.environ.get("ORWEN_AGENT")
    if not path:
        raise RuntimeError("ORWEN_AGENT must name the agent binary to test")
    # The agent runs in its own temp directory: a relative path (build/orwen-agent, by hand)
    # is taken from where the tests were started.
    return os.path.abspath(path) if os.sep in path else path


# ---- log line parsing ------------------------------------------------------------------------

def unquote(text: str, start: int) -> Tuple[str, int]:
    """Decodes the quoted string that begins at text[start] (a double quote).
    Returns the value and the index after the closing quote."""
    if text[start] != '"':
        raise ValueError(f"no quoted string at {start}: {text!r}")
    out = bytearray()
    i = start + 1
    while i < len(text):
        c = text[i]
        if c == '"':
            return out.decode("utf-8", errors="replace"), i + 1
        if c != "\\":
            out += c.encode("utf-8", errors="surrogateescape")
            i += 1
            continue
        if i + 1 >= len(text):
            break
        e = text[i + 1]
        if e in _SIMPLE_ESCAPES:
            out += _SIMPLE_ESCAPES[e].encode()
            i += 2
        elif e == "x":
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        elif e in "uU":
            width = 4 if e == "u" else 8
            out += chr(int(text[i + 2:i + 2 + width], 16)).encode("utf-8", "surrogatepass")
            i += 2 + width
        elif e in "01234567":
            out.append(int(text[i + 1:i + 4], 8))
            i += 4
        else:
            raise ValueError(f"unknown escape \\{e} in {text!r}")
    raise ValueError(f"unterminated quoted string in {text!r}")


def parse_log_line(line: str) -> List[Tuple[str, str]]:
    """Splits one key=value log line into its pairs, in order."""
    pairs = []
    i, n = 0, len(line)
    while i < n:
        if line[i] == " ":
            i += 1
            continue
        eq = line.find("=", i)
        if eq < 0:
            raise ValueError(f"no '=' after position {i} in {line!r}")
        key = line[i:eq]
        if not key or " " in key:
            raise ValueError(f"bad key {key!r} in {line!r}")
        if eq + 1 < n and line[eq + 1] == '"':
            value, i = unquote(line, eq + 1)
            if i < n and line[i] != " ":
                raise ValueError(f"text after a quoted value in {line!r}")
        else:
            end = line.find(" ", eq + 1)
            end = n if end < 0 else end
            value, i = line[eq + 1:end], end
        pairs.append((key, value))
    return pairs


@dataclass
class LogRecord:
    raw: str
    index: int
    at: float                      # time.monotonic() when the line was read
    time: Optional[str] = None
    level: Optional[str] = None
    msg: Optional[str] = None
    attrs: Dict[str, str] = field(default_factory=dict)

    @classmethod
    def parse(cls, raw: str, index: int, at: float) -> "LogRecord":
        rec = cls(raw=raw, index=index, at=at)
        try:
            pairs = parse_log_line(raw)
        except ValueError:
            return rec  # not a log record (start-up's error line, say); kept raw
        keys = [k for k, _ in pairs[:3]]
        if keys != ["time", "level", "msg"]:
            return rec
        rec.time, rec.level, rec.msg = (v for _, v in pairs[:3])
        rec.attrs = dict(pairs[3:])
        return rec

    def __str__(self):
        return self.raw


# ---- the agent process -----------------------------------------------------------------------

class Agent:
    """One agent process. Every instance owns a temp directory; close() kills
    the process if it still runs and removes the directory."""

    def __init__(self, server: str, token: Optional[str] = None, interval: int = 3,
                 state_dir: Optional[str] = None, env: Optional[Dict[str, str]] = None,
                 extra_config: str = "", workdir: Optional[str] = None):
        self._own_workdir = workdir is None
        self.workdir = workdir or tempfile.mkdtemp(prefix="orwen-e2e-")
        self.config_path = os.path.join(self.workdir, "agent.conf")
        self.state_dir = state_dir or os.path.join(self.workdir, "state")
        self.credential_path = os.path.join(self.state_dir, "credential")
        lines = [f"SERVER={server}"]
        if token is not None:
            lines.append(f"TOKEN={token}")
        lines.append(f"INTERVAL={interval}")
        with open(self.config_path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n" + extra_config)
        self.env = {k: v for k, v in os.environ.items() if k not in _SCRUBBED}
        self.env.update(env or {})
        self._init_process_state()

    def _init_process_state(self):
        self.proc: Optional[subprocess.Popen] = None
        self.records: List[LogRecord] = []
        self._cond = threading.Condition()
        self._reader: Optional[threading.Thread] = None
        self.started_at = 0.0

    def again(self) -> "Agent":
        """A new, not yet started process on the same configuration, state directory and
        environment; the directory stays owned by this instance."""
        other = Agent.__new__(Agent)
        other._own_workdir = False
        for name in ("workdir", "config_path", "state_dir", "credential_path"):
            setattr(other, name, getattr(self, name))
        other.env = dict(self.env)
        other._init_process_state()
        return other

    # ---- process control -------------------------------------------------------------------

    def command(self) -> List[str]:
        """What start() runs."""
        return [agent_binary(), "-config", self.config_path, "-state-dir", self.state_dir]

    def command_directory(self) -> str:
        """Where start() runs it."""
        return self.workdir

    def send_signal(self, signum: int):
        """Signals the agent's own process."""
        self.proc.send_signal(signum)

    def start(self) -> "Agent":
        self.proc = subprocess.Popen(
            self.command(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, env=self.env, cwd=self.command_directory(), umask=0o022)
        self.started_at = time.monotonic()
        self._reader = threading.Thread(target=self._read_stderr, daemon=True, name="agent-log")
        self._reader.start()
        return self

    def _read_stderr(self):
        for raw in iter(self.proc.stderr.readline, b""):
            line = raw.decode("utf-8", errors="replace").rstrip("\n")
            with self._cond:
                self.records.append(LogRecord.parse(line, len(self.records), time.monotonic()))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def running(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def terminate(self, timeout: float = 5.0,
                  signum: int = signal.SIGTERM) -> Tuple[Optional[int], float]:
        """Sends the signal (SIGTERM by default) and waits. Returns (exit status or
        None if it did not exit in time, seconds until it exited)."""
        if not self.running():
            return (self.proc.returncode if self.proc else None), 0.0
        sent = time.monotonic()
        self.send_signal(signum)
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None, time.monotonic() - sent
        elapsed = time.monotonic() - sent
        self._reader.join(2)
        return status, elapsed

    def kill(self):
        if self.running():
            self.proc.kill()
            self.proc.wait(5)
        if self._reader is not None:
            self._reader.join(2)

    def close(self):
        self.kill()
        if self.proc is not None and self.proc.stderr:
            self.proc.stderr.close()
        if self._own_workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    # ---- the log ---------------------------------------------------------------------------

    def mark(self) -> int:
        """The index of the next log line, for waits that should ignore older lines."""
        with self._cond:
            return len(self.records)

    def log(self) -> List[LogRecord]:
        with self._cond:
            return list(self.records)

    def stderr_text(self) -> str:
        with self._cond:
            return "\n".join(r.raw for r in self.records)

    def find(self, msg: str, since: int = 0, **attrs) -> List[LogRecord]:
        with self._cond:
            return [r for r in self.records[since:] if _matches(r, msg, attrs)]

    def wait_for(self, predicate: Callable[[LogRecord], bool], timeout: float, what: str,
                 since: int = 0) -> LogRecord:
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for r in self.records[since:]:
                    if predicate(r):
                        return r
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    state = ("still running" if self.proc.poll() is None
                             else f"exited with status {self.proc.returncode}")
                    tail = "\n  ".join(r.raw for r in self.records[-25:]) or "(nothing)"
                    raise AssertionError(
                        f"agent log: no {what} within {timeout:.1f}s (agent {state});"
                        f" log so far:\n  {tail}")
                self._cond.wait(min(left, 0.2))

    def wait_for_log(self, msg: str, timeout: float = 10.0, since: int = 0,
                     **attrs) -> LogRecord:
        """The first record at or after `since` with this message and these attribute
        values (an attribute value may also be a callable that tests the text)."""
        what = f"line msg={msg!r}" + (f" with {attrs}" if attrs else "")
        return self.wait_for(lambda r: _matches(r, msg, attrs), timeout, what, since)


def _matches(r: LogRecord, msg: str, attrs) -> bool:
    if r.msg != msg:
        return False
    for k, want in attrs.items():
        have = r.attrs.get(k)
        if have is None:
            return False
        if callable(want):
            if not want(have):
                return False
        elif have != want:
            return False
    return True


def write_credential(state_dir: str, value: str):
    """Stores a credential the way the agent does: one line, mode 0600."""
    os.makedirs(state_dir, mode=0o700, exist_ok=True)
    path = os.path.join(state_dir, "credential")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(value + "\n")
    return path


# ---- process figures -------------------------------------------------------------------------

def open_fds(pid):
    """Descriptor targets of a process, without the proc and sys files a probe may hold for an
    instant."""
    out = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if not target.startswith(("/proc/", "/sys/")):
            out.append(target)
    return sorted(out)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


_UNITS = {"ns": 1e-9, "us": 1e-6, "µs": 1e-6, "ms": 1e-3, "s": 1, "m": 60, "h": 3600}


def seconds_of(text):
    """A compact duration (850ms, 1.5s, 1m30s) in seconds."""
    parts = re.findall(r"([0-9.]+)(ns|us|µs|ms|s|m|h)", text)
    return sum(float(v) * _UNITS[u] for v, u in parts)


def idle_moment(agent, since, min_wait=0.4, timeout=30):
    """(descriptors, RSS) read while the reconnect loop waits out a back-off of at least
    `min_wait` seconds, when no session is open: at once when the agent's last line announced
    such a wait that still has time left, else as soon as the next one starts (after `since`)."""
    margin = 0.3
    records = agent.log()
    if records and records[-1].msg == RECONNECT_LOG:
        wait = seconds_of(records[-1].attrs.get("wait", ""))
        if wait >= min_wait and time.monotonic() + margin < records[-1].at + wait:
            return open_fds(agent.proc.pid), rss_kib(agent.proc.pid)
    agent.wait_for(lambda r: r.msg == RECONNECT_LOG and seconds_of(r.attrs.get("wait", "")) >=
                   min_wait, timeout, f"a back-off of at least {min_wait}s", since=since)
    return open_fds(agent.proc.pid), rss_kib(agent.proc.pid)
