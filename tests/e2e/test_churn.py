"""Random closes against the real agent binary: a panel that drops each connection at a random
moment, for a few hundred sessions across several agents. Each agent must live through all of
it, keep reconnecting, and end with the descriptors and about the memory it had once warmed up.

Run by ctest with ORWEN_AGENT set to the built binary.
"""

import asyncio
import os
import random
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from support.agent import idle_moment  # noqa: E402
from support.rawpeer import upgrade_answer  # noqa: E402
from support.testcase import STORED, AgentTestCase  # noqa: E402

# Several agents at once against one churning panel.
CHURN_AGENTS = 6
CHURN_SECONDS = 45
CHURN_MIN_SESSIONS = 100  # typically 150-250; the floor only guards against a stuck loop
# Resident memory may grow this much between the warmed-up start and the end.
RSS_GROWTH_LIMIT_KIB = 1024


class ChurnTest(AgentTestCase):
    def test_random_closes_over_many_sessions(self):
        """A panel that drops each connection at a random moment (before or during the
        upgrade, before or after the host description, cleanly or with a reset), for a few
        hundred sessions across several agents. Each agent lives through all of it and ends
        with the descriptors and about the memory it had once warmed up."""
        rng = random.Random(int(os.environ.get("ORWEN_FAULT_SEED", time.time())))
        churning = threading.Event()
        churning.set()
        moments = ["accept", "request", "half answer", "answer", "host_info", "streaming",
                   "streaming", "streaming", "streaming"]

        # Every handler runs on the one loop of the raw peers, so the draws need no lock.
        async def churn(peer, i):
            moment = rng.choice(moments)
            reset = rng.random() < 0.3
            linger = rng.uniform(0, 0.4)
            if not churning.is_set():
                moment = "accept"  # the end phase: refuse every session early
            try:
                if moment == "accept":
                    return
                request = await peer.read_request()
                if request is None or moment == "request":
                    return
                answer = upgrade_answer(request)
                if moment == "half answer":
                    await peer.send(answer[:len(answer) // 2])
                    return
                await peer.send(answer)
                if moment == "answer":
                    return
                await peer.read_frame()
                if moment == "host_info":
                    return
                await asyncio.sleep(linger)
            finally:
                peer.close(reset)

        server = self.raw_server(churn)
        agents = [self.start_agent(f"ws://127.0.0.1:{server.port}/", credential=STORED)
                  for _ in range(CHURN_AGENTS)]

        # Warm up, then note where each agent stands at a quiet moment.
        time.sleep(4)
        start = {}
        for n, agent in enumerate(agents):
            start[n] = idle_moment(agent, since=agent.mark(), min_wait=0.3)
        accepted_at_start = server.accepted

        time.sleep(CHURN_SECONDS)
        churning.clear()  # sessions now fail early, so the back-off grows and quiet comes
        sessions = server.accepted - accepted_at_start
        self.assertGreaterEqual(sessions, CHURN_MIN_SESSIONS,
                                f"only {sessions} sessions in {CHURN_SECONDS}s")

        for n, agent in enumerate(agents):
            with self.subTest(agent=n):
                self.assert_alive(agent)
                # After the churn the back-off has grown: when the agent is not in a wait now,
                # the next one may come after up to the largest ceiling (60 s).
                fds, rss = idle_moment(agent, since=agent.mark(), min_wait=0.5, timeout=75)
                fds0, rss0 = start[n]
                self.assertEqual(fds, fds0, "descriptors at the start and at the end")
                self.assertLessEqual(rss - rss0, RSS_GROWTH_LIMIT_KIB,
                                     f"resident memory grew from {rss0} to {rss} KiB")
                print(f"agent {n}: {len(fds)} descriptors, RSS {rss0} -> {rss} KiB",
                      file=sys.stderr)
        print(f"{sessions} sessions in {CHURN_SECONDS}s", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
