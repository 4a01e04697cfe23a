"""End-to-end test of how the agent stores the credential it enrolled for: one enrollment
under strace, whose system calls must make the new file durable before it takes the place of
the old one, and the rename durable after.

A crash (or a power cut) at any moment must leave either the old credential or the complete
new one. That holds only in this order: the temporary file written in full, flushed to stable
storage, renamed onto "credential", then its directory flushed so that the rename itself
survives. A missing or misplaced flush passes every other test, since nothing crashes there.

Needs strace (scripts/deps installs it) and the right to trace a child; skipped, saying why,
where that is refused.

Run by ctest with ORWEN_AGENT set to the built binary.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
from typing import List, NamedTuple, Optional

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from support.agent import Agent  # noqa: E402
from support.testcase import INTERVAL, TOKEN, AgentTestCase  # noqa: E402

REGISTERED_LOG = "registered with the panel"
TRACED_CALLS = "openat,write,fsync,fdatasync,close,rename,renameat,renameat2"


class Call(NamedTuple):
    name: str
    args: str       # the argument text as strace prints it (-y: descriptors with their paths)
    result: Optional[int]


def parse_trace(text: str) -> List[Call]:
    """The calls of an `strace -f` log in the order they began; a call that another thread's
    call interrupted in the log is joined with its "resumed" part."""
    calls: List[Call] = []
    pieces: List[str] = []  # the text of each call, in the order the calls began
    open_call = {}          # pid -> index in pieces of that thread's unfinished call
    for line in text.splitlines():
        m = re.match(r"(\d+)\s+(.*)$", line)
        if not m:
            continue
        pid, rest = m.groups()
        resumed = re.match(r"<\.\.\. \w+ resumed>(.*)$", rest)
        if resumed:
            if pid in open_call:
                pieces[open_call.pop(pid)] += resumed.group(1)
            continue
        if rest.endswith("<unfinished ...>"):
            open_call[pid] = len(pieces)
            rest = rest[:-len("<unfinished ...>")].rstrip()
        pieces.append(rest)
    for text_of_call in pieces:
        m = re.match(r"(\w+)\((.*)\)\s+=\s+(-?\d+)", text_of_call)
        if m:
            calls.append(Call(m.group(1), m.group(2), int(m.group(3))))
        else:
            m = re.match(r"(\w+)\((.*)$", text_of_call)
            if m:
                calls.append(Call(m.group(1), m.group(2), None))
    return calls


def on_fd_of(call: Call, path: str) -> bool:
    """Whether the call's first argument is a descriptor of `path` (strace -y prints it as
    7</the/path>)."""
    return re.match(r"\d+<" + re.escape(path) + r">", call.args) is not None


def quoted_paths(call: Call) -> List[str]:
    return re.findall(r'"((?:[^"\\]|\\.)*)"', call.args)


class TracedAgent(Agent):
    """The agent under strace -f, its file calls written to `trace_path`. Signals go to the
    agent itself, and closing it kills the agent before its tracer, so that no untraced agent
    is left behind."""

    def __init__(self, *args, trace_path: str, **kwargs):
        super().__init__(*args, **kwargs)
        self.trace_path = trace_path

    def command(self) -> List[str]:
        return (["strace", "-f", "-qq", "-y", "-s", "0", "-o", self.trace_path,
                 "-e", f"trace={TRACED_CALLS}", "--"] + super().command())

    def agent_pid(self) -> Optional[int]:
        try:
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                children = f.read().split()
        except OSError:
            return None
        return int(children[0]) if children else None

    def send_signal(self, signum: int):
        pid = self.agent_pid()
        if pid is not None:
            os.kill(pid, signum)

    def kill(self):
        if self.running():
            self.send_signal(signal.SIGKILL)
        super().kill()


def tracing_refused() -> Optional[str]:
    """Why an agent cannot be traced here, or None when it can."""
    if not shutil.which("strace"):
        return "strace is missing (scripts/deps installs it)"
    try:
        probe = subprocess.run(["strace", "-qq", "-o", os.devnull, "true"],
                               capture_output=True, text=True, timeout=30, check=False)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"strace does not run: {e}"
    if probe.returncode != 0:
        return f"tracing is refused here: {probe.stderr.strip()}"
    return None


class TraceParserTest(unittest.TestCase):
    def test_a_call_interrupted_by_another_thread_is_joined_in_the_order_it_began(self):
        trace = "\n".join([
            '101 fsync(7</s/.credential-x> <unfinished ...>',
            '102 write(2<pipe:[1]>, ""..., 60) = 60',
            '101 <... fsync resumed>) = 0',
            '101 rename("/s/.credential-x", "/s/credential") = 0',
            '101 openat(AT_FDCWD</>, "/s/missing", O_RDONLY) = -1 ENOENT (No such file)',
            '101 +++ exited with 0 +++',
        ])
        self.assertEqual(parse_trace(trace), [
            Call("fsync", "7</s/.credential-x>", 0),
            Call("write", '2<pipe:[1]>, ""..., 60', 60),
            Call("rename", '"/s/.credential-x", "/s/credential"', 0),
            Call("openat", 'AT_FDCWD</>, "/s/missing", O_RDONLY', -1),
        ])


class CredentialDurabilityTest(AgentTestCase):
    def setUp(self):
        super().setUp()
        why = tracing_refused()
        if why:
            self.skipTest(why)
        self.panel = self.start_panel()
        self.tmp = tempfile.mkdtemp(prefix="orwen-trace-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_enrollment_flushes_the_file_then_renames_then_flushes_the_directory(self):
        agent = TracedAgent(self.panel.url, token=TOKEN, interval=INTERVAL,
                            trace_path=os.path.join(self.tmp, "trace"))
        self.secrets.append(TOKEN)
        self.addCleanup(agent.close)
        agent.start()
        agent.wait_for_log(REGISTERED_LOG, timeout=20)
        issued = self.panel.wait_for_connection(0).registered
        self.stop(agent)
        credential = f"{issued['agent_id']}.{issued['secret']}"
        self.assert_credential_file(agent.credential_path, credential)

        with open(agent.trace_path, encoding="utf-8", errors="replace") as f:
            calls = parse_trace(f.read())
        state_dir = os.path.realpath(agent.state_dir)
        target = os.path.join(state_dir, "credential")

        renames = [i for i, c in enumerate(calls)
                   if c.name.startswith("rename") and quoted_paths(c)[-1:] == [target]]
        self.assertEqual(len(renames), 1, f"one rename onto {target} for one enrollment")
        rename_at = renames[0]
        rename = calls[rename_at]
        self.assertEqual(rename.result, 0, f"the rename failed: {rename}")
        temp = quoted_paths(rename)[0]
        self.assertEqual(os.path.dirname(temp), state_dir,
                         "the temporary file must sit beside the credential (same file system)")

        def where(names, path, before=None, after=-1):
            """Indexes of the calls named `names` on a descriptor of `path`, strictly between
            `after` and `before`."""
            end = len(calls) if before is None else before
            return [i for i in range(after + 1, end)
                    if calls[i].name in names and on_fd_of(calls[i], path)]

        writes = where(("write",), temp, before=rename_at)
        self.assertTrue(writes, "no write of the temporary file before the rename")
        self.assertEqual(sum(calls[i].result or 0 for i in writes), len(credential) + 1,
                         "the whole line, newline included, is written before the rename")
        file_syncs = where(("fsync", "fdatasync"), temp, before=rename_at, after=writes[-1])
        on_temp = [calls[i] for i in where(("write", "fsync", "fdatasync", "close"), temp)]
        self.assertTrue(file_syncs, "the temporary file must be flushed after its last write"
                        f" and before the rename; calls on it: {on_temp}")
        self.assertEqual(calls[file_syncs[0]].result, 0, calls[file_syncs[0]])
        dir_syncs = where(("fsync", "fdatasync"), state_dir, after=rename_at)
        self.assertTrue(dir_syncs, f"the directory {state_dir} must be flushed after the rename")
        self.assertEqual(calls[dir_syncs[0]].result, 0, calls[dir_syncs[0]])


if __name__ == "__main__":
    unittest.main()
