"""End-to-end test of a path to the panel that dies without a word: the agent and the test
panel in a network namespace of their own, both on its loopback, and that loopback taken down
while a session streams (no FIN, no RST: packets just vanish). The session must end with the
kernel's reason within 45 s, and streaming must resume once the loopback is back.

The script runs itself again under `unshare -n`, so the panel (a thread of this process) and the
agent (a child) both live in the new namespace, which dies with the process. It needs root and
util-linux's unshare and iproute2's ip; where the namespace cannot be made the tests are skipped
and say why. The measured times (cut -> session ended, restore -> next sample) are printed to
standard error, which ctest keeps in Testing/Temporary/LastTest.log.
Run by ctest with ORWEN_AGENT set to the built binary; by hand:

    ORWEN_AGENT=build/orwen-agent /usr/bin/python3 tests/e2e/test_dead_path.py -v
"""

import errno
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from support.agent import ENDED_LOG, RECONNECT_LOG  # noqa: E402
from support.namespaces import main_in_namespaces, namespace_id, tool  # noqa: E402
from support.testcase import INTERVAL, TOKEN, AgentTestCase  # noqa: E402

# Set in the copy of this script that runs inside the new namespace: the namespace it was
# started from, which must never be the one whose loopback goes down.
OUTER_NETNS = "ORWEN_E2E_OUTER_NETNS"
# Why the namespace cannot be had here, when the outer run found out.
NO_NETNS = "ORWEN_E2E_NO_NETNS"

# The agent gives up on unacknowledged data after 30 s and sends every INTERVAL (3) s.
END_LIMIT = 45
# The back-off ceiling doubles from 1 s to 60 s; the wait is drawn below it.
RESUME_LIMIT = 90
# The kernel fails the connection with ETIMEDOUT; whatever the agent puts around its text, that
# must be the reason, not an end of stream, a reset or a time limit of the agent's own.
KERNEL_TIMEOUT = os.strerror(errno.ETIMEDOUT)
# A loss this long must be survived: the kernel retransmits, and the agent gives up only after
# 30 s without an acknowledgement; every timer of its own (write 5 s) is shorter than this.
SHORT_LOSS = 10


def _ip(*args: str):
    subprocess.run([tool("ip"), *args], check=True, stdin=subprocess.DEVNULL, timeout=10)


class DeadPathTest(AgentTestCase):
    def setUp(self):
        if os.environ.get(NO_NETNS):
            self.skipTest(os.environ[NO_NETNS])
        if not os.environ.get(OUTER_NETNS):
            self.skipTest("run this file as a program: it runs itself again in a network"
                          " namespace of its own")
        # Only this namespace's loopback may ever go down: it must differ from the one this
        # script was started in and from its parent's (ctest, or the shell by hand), where that
        # can be read.
        own = namespace_id("net")
        if own is None or own in (os.environ[OUTER_NETNS],
                                  namespace_id("net", os.getppid())):
            self.fail("not in a network namespace of its own; refusing to touch the loopback")
        # A new namespace may hold fallback tunnel devices (sit0, tunl0, ...), all down; nothing
        # but the loopback may lead anywhere.
        links = subprocess.run([tool("ip"), "-o", "link", "show"], check=True, text=True,
                               capture_output=True, timeout=10).stdout.splitlines()
        up = [line.split(":")[1].strip() for line in links
              if "UP" in re.search(r"<([^>]*)>", line).group(1).split(",")]
        self.assertIn(up, ([], ["lo"]), "no link but the loopback may be up in the namespace")
        _ip("link", "set", "lo", "up")
        super().setUp()

    def streaming(self):
        """A panel and an agent that enrolled and streams: the host description, then samples."""
        panel = self.start_panel(path="/")
        agent = self.start_agent(panel.url, token=TOKEN)  # ws://127.0.0.1:PORT/
        first = panel.wait_for_messages(0, 3, timeout=3 * INTERVAL + 5)
        self.assert_host_info(first[0])
        for m in first[1:]:
            self.assert_metrics(m)
        self.assertIsNotNone(panel.connections[0].registered, "the panel answered no enrolment")
        return panel, agent

    def test_short_loss_is_survived_and_no_sample_lost(self):
        panel, agent = self.streaming()
        mark = agent.mark()
        before = len(panel.connections[0].messages)
        cut = time.monotonic()
        _ip("link", "set", "lo", "down")
        # The outage itself is what is tested: nothing to wait for but its length.
        time.sleep(SHORT_LOSS)
        restore = time.monotonic()
        _ip("link", "set", "lo", "up")

        # The samples taken meanwhile sat in the send buffer; the next retransmission (backed
        # off to a few seconds by now) delivers them, then one taken after the restore.
        held = int((restore - cut) // INTERVAL)
        messages = panel.wait_for_messages(0, before + held + 1, timeout=30)
        first_after = next(m for m in messages if m.at >= restore)
        print(f"\nloss of {restore - cut:.1f} s survived; restore -> next message at the panel:"
              f" {first_after.at - restore:.1f} s", file=sys.stderr)
        self.assertEqual(agent.find(ENDED_LOG, since=mark), [], "the session must go on")
        self.assertEqual(len(panel.snapshot()), 1, "no new connection")
        self.assertFalse(panel.connections[0].closed, "the panel's side must stay open too")
        mono = [self.assert_metrics(m)["mono_ms"] for m in messages[1:]]
        gaps = [b - a for a, b in zip(mono, mono[1:])]
        self.assertTrue(all(0 < g <= 1500 * INTERVAL for g in gaps),
                        f"a sample went missing or out of order: steps of {gaps} ms")
        self.stop(agent)

    def test_dead_path_ends_the_session_and_streaming_resumes(self):
        panel, agent = self.streaming()
        registered = panel.connections[0].registered
        mark = agent.mark()
        cut = time.monotonic()
        _ip("link", "set", "lo", "down")
        # Samples keep "going out" into the send buffer; nothing tells the agent the path is dead
        # but the kernel giving up on it.
        ended = agent.wait_for_log(ENDED_LOG, timeout=END_LIMIT, since=mark)
        to_end = ended.at - cut
        reason = ended.attrs.get("error", "")
        print(f"\ncut -> session ended: {to_end:.1f} s, error={reason!r}", file=sys.stderr)
        self.assertEqual(ended.level, "WARN", ended.raw)
        self.assertIn(KERNEL_TIMEOUT, reason,
                      f"the session must end with the kernel's time-out: {ended.raw}")
        self.assert_alive(agent)
        self.assertEqual(len(panel.snapshot()), 1, "no connection may reach the panel yet")

        # The reconnect loop has taken over; its first attempt may already be on its way.
        agent.wait_for_log(RECONNECT_LOG, timeout=5, since=ended.index + 1)
        restore = time.monotonic()
        _ip("link", "set", "lo", "up")

        conn = panel.wait_for_connection(1, timeout=RESUME_LIMIT)
        self.assertEqual(conn.authorization,
                         [f"Bearer agent:{registered['agent_id']}.{registered['secret']}"],
                         "the next session presents the credential of the enrolment")
        host, sample = panel.wait_for_messages(1, 2, timeout=RESUME_LIMIT - (conn.at - restore))
        to_sample = sample.at - restore
        print(f"restore -> next sample: {to_sample:.1f} s (connection after"
              f" {conn.at - restore:.1f} s)", file=sys.stderr)
        self.assert_host_info(host)
        self.assert_metrics(sample)
        self.stop(agent)


def main():
    main_in_namespaces(["-n"], "a network namespace", "net", OUTER_NETNS, NO_NETNS)


if __name__ == "__main__":
    main()
