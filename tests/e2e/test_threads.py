"""End-to-end test of the agent's threads: the event loop and the source worker, and none for a
name lookup (they run on the event loop).

- At rest after a lookup: SERVER=ws://localhost:PORT/agent, a name the agent looks up (in
  /etc/hosts); once a few samples have arrived, /proc/PID/task must hold two threads: the loop
  (waiting in epoll) and the worker (parked on a futex), at most with a parked spare besides.
- While a lookup is in flight: the lookup must be made slow, so the script runs itself again
  under `unshare -m -n` (as test_dead_path.py does) and, in that private mount and network
  namespace, binds its own hosts, resolv.conf (nameserver 127.0.0.1) and nsswitch.conf over
  /etc and answers DNS on 127.0.0.1:53 itself. The panel is wss://panel.test:PORT (a name only
  that DNS server knows, on the test CA's certificate). Once the agent streams, the DNS server
  holds back its answers and the panel drops the connection: while the agent's next lookup
  waits, it must still have those two threads; when the server answers again the agent comes
  back.
  This needs root, util-linux's unshare and mount and iproute2's ip; where the namespace cannot
  be made the test is skipped and says why.

Run by ctest with ORWEN_AGENT set to the built binary; by hand:

    ORWEN_AGENT=build/orwen-agent /usr/bin/python3 tests/e2e/test_threads.py -v
"""

import os
import subprocess
import sys
import time
from typing import List

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from support.ca import CertificateAuthority, server_context  # noqa: E402
from support.dns import DnsServer  # noqa: E402
from support.namespaces import (NO_NAMESPACE, OUTER_MNTNS, cover_etc,  # noqa: E402
                                main_in_namespaces, require_own_mount_namespace, tool)
from support.testcase import INTERVAL, TOKEN, AgentTestCase  # noqa: E402

# The threads of an agent at rest: the event loop and the source worker. A parked spare joins
# them only behind a slow source call (over 20 ms), which nothing here provokes but a badly
# starved machine may: so a third thread is allowed when it is parked for work (on a futex), as
# the worker is. A thread of any other kind (one blocked in poll or on a socket, as a resolver
# thread would be) is never allowed.
AT_REST = 2
MAX_PARKED_SPARES = 1
# Readings of /proc/PID/task per check, and the time between them: a thread that comes and goes
# with each sample or each lookup would be seen.
READINGS = 10
READING_GAP = 0.1
# How often, and how far apart, a reading that finds a thread running is taken again.
RUNNING_RETRIES = 10
RUNNING_RETRY_GAP = 0.02
# A sample interval plus room for a slow start.
SAMPLE_WAIT = INTERVAL + 5

# The name only the test's DNS server knows (the test CA's certificate is valid for it).
PANEL_NAME = "panel.test"
# Each held lookup gives up after this; the agent then backs off (1 s at first) and looks again.
RESOLV_CONF = "nameserver 127.0.0.1\noptions timeout:3 attempts:1\n"


def thread_names(pid: int) -> List[str]:
    """A process's threads, one "tid:where" each: where in the kernel it waits (its wchan), which
    tells a thread parked for work (futex) from one blocked on a socket or in poll."""
    names = []
    for tid in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
        try:
            with open(f"/proc/{pid}/task/{tid}/wchan") as f:
                names.append(f"{tid}:{f.read().strip() or '?'}")
        except OSError:
            pass  # ended meanwhile
    return names


def thread_readings(pid: int) -> List[List[str]]:
    readings = []
    for i in range(READINGS):
        if i:
            time.sleep(READING_GAP)
        readings.append(settled_thread_names(pid))
    return readings


def settled_thread_names(pid: int) -> List[str]:
    """thread_names, read again a few times while a thread is on a processor (no wait channel):
    on a busy machine the loop may still be finishing a send when a reading falls just after a
    sample. The threads are counted in every reading all the same."""
    for _ in range(RUNNING_RETRIES):
        names = thread_names(pid)
        if not any(name.split(":", 1)[1] in ("0", "?") for name in names):
            break
        time.sleep(RUNNING_RETRY_GAP)
    return names


def setUpModule():
    # In the namespaces of its own (see main) the loopback starts down.
    if os.environ.get(OUTER_MNTNS):
        subprocess.run([tool("ip"), "link", "set", "lo", "up"], check=True, timeout=10)


def at_rest(reading: List[str], want: int) -> bool:
    """`want` threads: the event loop, waiting in epoll, and runner threads parked on a futex;
    or one parked spare more."""
    waits = [name.split(":", 1)[1] for name in reading]
    loops = [w for w in waits if "epoll" in w]
    # The kernel function a futex wait sleeps in (futex_wait_queue, __futex_wait, ...) depends on
    # the kernel and on the call the C library makes for the wait.
    parked = [w for w in waits if "futex" in w]
    return (len(loops) == 1 and len(loops) + len(parked) == len(waits) and
            want <= len(waits) <= want + MAX_PARKED_SPARES)


class ThreadCountingCase(AgentTestCase):
    def assert_threads(self, pid: int, want: int, when: str, readings=None):
        readings = readings if readings is not None else thread_readings(pid)
        wrong = [r for r in readings if not at_rest(r, want)]
        if wrong:
            self.fail(f"the agent must have {want} threads {when} (the loop in epoll, the worker"
                      f" parked; at most one parked spare more): {len(wrong)} of {len(readings)}"
                      f" readings differ, the first (tid:wchan): {wrong[0]}")


class ThreadsTest(ThreadCountingCase):

    def test_two_threads_at_rest_after_a_lookup(self):
        panel = self.start_panel()
        url = f"ws://localhost:{panel.port}{panel.path}"
        agent = self.start_agent(url, token=TOKEN)
        host, first, second = panel.wait_for_messages(0, 3, timeout=2 * INTERVAL + SAMPLE_WAIT)
        self.assert_host_info(host)
        self.assert_metrics(first)
        self.assert_metrics(second)
        conn = panel.connections[0]
        self.assertEqual(conn.header_values("Host"), [f"localhost:{panel.port}"],
                         "the agent dialled the name")
        self.assert_threads(agent.proc.pid, AT_REST, "at rest")
        self.stop(agent)


class LookupInFlightTest(ThreadCountingCase):
    @classmethod
    def setUpClass(cls):
        require_own_mount_namespace(OUTER_MNTNS, NO_NAMESPACE)
        cls.ca = CertificateAuthority()
        cls.pair = cls.ca.server_pair()

    @classmethod
    def tearDownClass(cls):
        cls.ca.close()

    def setUp(self):
        super().setUp()
        cover_etc(self, RESOLV_CONF)
        self.dns = DnsServer({PANEL_NAME: "127.0.0.1"})
        self.addCleanup(self.dns.stop)

    def test_no_thread_while_a_lookup_is_in_flight(self):
        panel = self.start_panel(ssl_context=server_context(self.pair.cert, self.pair.key),
                                 url_host=PANEL_NAME)
        agent = self.start_agent(panel.url, token=TOKEN, env={"SSL_CERT_FILE": self.ca.cert})
        host, sample = panel.wait_for_messages(0, 2, timeout=SAMPLE_WAIT + 10)
        self.assert_host_info(host)
        self.assert_metrics(sample)
        asked = {(name, qtype) for _, name, qtype in self.dns.questions}
        self.assertIn((PANEL_NAME, 1), asked, "the agent must have asked the test's DNS server")
        pid = agent.proc.pid
        self.assert_threads(pid, AT_REST, "at rest")

        # The next lookup stays in flight until its time-out (3 s): the panel drops the session,
        # the agent reconnects and asks, and nothing answers.
        self.dns.hold()
        mark = self.dns.mark()
        panel.abort(0)
        asked_at, name, _ = self.dns.wait_for_question(mark, timeout=15)
        self.assertEqual(name, PANEL_NAME)
        readings = thread_readings(pid)
        self.assertLess(time.monotonic() - asked_at, 2.5,
                        "the readings must fall within the lookup, before its 3 s time-out")
        self.assertEqual(len(panel.snapshot()), 1, "the lookup must still have been waiting")
        self.assert_threads(pid, AT_REST, "while a lookup is in flight", readings)

        # Answered again, the agent looks up the name and streams once more.
        self.dns.hold(False)
        host, sample = panel.wait_for_messages(1, 2, timeout=30)
        self.assert_host_info(host)
        self.assert_metrics(sample)
        self.assert_threads(pid, AT_REST, "at rest after the lookup that failed")
        self.stop(agent)


def main():
    main_in_namespaces(["-m", "-n", "--propagation", "private"],
                       "mount and network namespaces", "mnt", OUTER_MNTNS, NO_NAMESPACE,
                       tools=("unshare", "ip", "mount"))


if __name__ == "__main__":
    main()
