"""Start-up behaviour of the real orwen-agent binary (path in env ORWEN_AGENT)."""

import os
import re
import select
import signal
import subprocess
import tempfile
import time
import unittest

AGENT = os.environ.get("ORWEN_AGENT", "")
TIMEOUT = 10  # seconds for anything that should take milliseconds

USAGE = (
    "Usage of orwen-agent:\n"
    "  -config string\n"
    '    \tpath to agent.conf (default "/etc/orwen-agent/agent.conf")\n'
    "  -state-dir string\n"
    "    \tstate directory (default $STATE_DIRECTORY, else /var/lib/orwen-agent)\n"
    "  -version\n"
    "    \tprint the version and exit\n"
)


@unittest.skipUnless(AGENT, "ORWEN_AGENT is not set")
class StartupTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.state = os.path.join(self.tmp.name, "state")

    def write_config(self, text):
        path = os.path.join(self.tmp.name, "agent.conf")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def run_agent(self, *args):
        env = {k: v for k, v in os.environ.items() if k != "STATE_DIRECTORY"}
        return subprocess.run([AGENT, *args], capture_output=True, text=True,
                              timeout=TIMEOUT, env=env, check=False)

    def test_version_ignores_a_missing_configuration(self):
        p = self.run_agent("-version", "-config", os.path.join(self.tmp.name, "none.conf"))
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, os.environ["ORWEN_VERSION"] + "\n", ""))

    def test_start_up_errors(self):
        missing = os.path.join(self.tmp.name, "none.conf")
        bad = self.write_config("SERVER=wss://panel.example.com\nINTERVAL=90\n")
        cases = [
            (["-h"], USAGE + "orwen-agent: flag: help requested\n"),
            (["--bogus"], "flag provided but not defined: -bogus\n" + USAGE
             + "orwen-agent: flag provided but not defined: -bogus\n"),
            (["-config", missing],
             f"orwen-agent: open {missing}: no such file or directory\n"),
            # Nothing is logged: the error line is all there is.
            (["-config", bad], f"orwen-agent: {bad}: line 2: INTERVAL must be between "
                               "3 and 60 seconds, got 90\n"),
        ]
        for args, stderr in cases:
            with self.subTest(args=args):
                p = self.run_agent(*args, "-state-dir", self.state)
                self.assertEqual((p.returncode, p.stdout, p.stderr), (1, "", stderr))

    def start(self):
        path = self.write_config("SERVER=ws://127.0.0.1:9/x\nTOKEN=s3cret-token\n")
        proc = subprocess.Popen([AGENT, "-config", path, "-state-dir", self.state],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self.reap, proc)
        first = self.read_line(proc)
        self.assertRegex(first, r"^time=\S+ level=INFO msg=starting version=" +
                         re.escape(os.environ["ORWEN_VERSION"]) +
                         r" server=ws://127\.0\.0\.1:9/x interval=5s\n$")
        return proc, first

    @staticmethod
    def reap(proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()

    def read_line(self, proc):
        line = b""
        deadline = time.monotonic() + TIMEOUT
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            ready, _, _ = select.select([proc.stderr], [], [], max(left, 0))
            if not ready:
                self.fail(f"no log line within {TIMEOUT}s, got {line!r}")
            b = os.read(proc.stderr.fileno(), 1)
            if not b:
                self.fail(f"standard error closed, got {line!r}")
            line += b
        return line.decode()

    def finish(self, proc, first):
        rest = proc.stderr.read().decode()
        code = proc.wait(timeout=TIMEOUT)
        self.assertEqual(code, 0, first + rest)
        lines = rest.splitlines()
        self.assertTrue(lines, "nothing logged after starting")
        self.assertRegex(lines[-1], r"^time=\S+ level=INFO msg=stopped$")
        self.assertNotIn("s3cret-token", first + rest)
        self.assertEqual(proc.stdout.read(), b"")

    def test_runs_until_a_stop_signal(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                proc, first = self.start()
                proc.send_signal(sig)
                self.finish(proc, first)

    def test_further_signals_are_absorbed(self):
        proc, first = self.start()
        # Held stopped, the process receives both signals before it can react to the first;
        # the second must not end it by the default reaction.
        proc.send_signal(signal.SIGSTOP)
        proc.send_signal(signal.SIGTERM)
        proc.send_signal(signal.SIGINT)
        proc.send_signal(signal.SIGCONT)
        self.finish(proc, first)


if __name__ == "__main__":
    unittest.main()
