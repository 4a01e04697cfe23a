"""End-to-end tests of the agent's link to the panel over plain ws:// on the
loopback address: enrollment, credentials, rejections, what the panel may say,
reconnection, compression and stopping.

Run by ctest with ORWEN_AGENT set to the built binary.
"""

import json
import os
import signal
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from support.agent import write_credential  # noqa: E402
from support.panel import NEVER, Behaviour  # noqa: E402
from support.testcase import (INTERVAL, PROTOCOL_VERSION, STORED, TOKEN,  # noqa: E402
                              AgentTestCase)

REGISTERED_LOG = "registered with the panel"
REJECTED_LOG = ("the panel rejected the stored credential; registering again with the"
                " configured token")
RECONNECT_LOG = "reconnecting to the panel"

# One sample interval plus room for a slow start.
SAMPLE_WAIT = INTERVAL + 4
# Back-off ceilings start at 1 s and double; two failed attempts fit in this.
RETRY_WAIT = 8
# The user an agent runs as when it must not write where root could: nobody's ids.
NOBODY = 65534


def run_as_nobody(agent):
    """Makes `agent` run as nobody, as a packaged or containerised agent runs as a user of its
    own: its directory and configuration are opened to it, its state directory is left as is."""
    os.chmod(agent.workdir, 0o755)
    os.chmod(agent.config_path, 0o644)
    command = agent.command
    agent.command = lambda: ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
                             "--clear-groups", *command()]
    return agent


class PanelLinkTest(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.panel = self.start_panel()

    def test_fresh_enrollment_then_restart_with_the_stored_credential(self):
        agent = self.make_agent(self.panel.url, token=TOKEN, state_subdir="var/lib/orwen")
        agent.start()

        conn = self.panel.wait_for_connection(0)
        self.assertEqual(conn.authorization, [f"Bearer enroll:{TOKEN}"],
                         "exactly one Authorization header, the enrollment form")
        self.assertEqual(conn.header_values("Sec-WebSocket-Protocol"), [PROTOCOL_VERSION])
        self.assertEqual(conn.extensions_offered, ["permessage-deflate"],
                         "permessage-deflate offered with no parameters")

        rec = agent.wait_for_log(REGISTERED_LOG)
        self.assertEqual(rec.level, "INFO")
        issued = conn.registered
        self.assertEqual(rec.attrs, {"agent_id": issued["agent_id"]}, rec.raw)
        credential = f"{issued['agent_id']}.{issued['secret']}"
        self.assert_credential_file(agent.credential_path, credential)
        self.assertEqual(os.listdir(agent.state_dir), ["credential"],
                         "nothing but the credential may stay in the state directory")
        for d in ("var", "var/lib", "var/lib/orwen"):
            mode = stat.S_IMODE(os.stat(os.path.join(agent.workdir, d)).st_mode)
            self.assertEqual(mode, 0o700, f"mode of the created directory {d}")

        first, second = self.panel.wait_for_messages(0, 2, timeout=SAMPLE_WAIT)
        self.assertTrue(all(m.kind == "text" for m in (first, second)))
        host = self.assert_host_info(first)
        starting = agent.find("starting")
        self.assertTrue(starting, "no \"starting\" line")
        self.assertEqual(host["agent_version"], starting[0].attrs.get("version"))
        metrics = self.assert_metrics(second)
        self.assertLess(abs(metrics["ts"] - time.time()), 5, f"ts of {metrics}")
        self.assertNotIn("cpu_percent", metrics, "the first sample of a run has no cpu share")
        self.stop(agent)

        again = self.restart(agent)
        conn = self.panel.wait_for_connection(1)
        self.assertEqual(conn.authorization, [f"Bearer agent:{credential}"])
        self.assert_host_info(self.panel.wait_for_messages(1, 1)[0])
        self.assertEqual(again.find(REGISTERED_LOG), [])
        self.assert_credential_file(agent.credential_path, credential)
        self.stop(again, signal.SIGINT)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run the agent as another user")
    def test_token_is_presented_only_once_its_answer_can_be_stored(self):
        # A state directory the agent's user cannot write, as a host path made by root.
        agent = run_as_nobody(self.make_agent(self.panel.url, token=TOKEN))
        os.mkdir(agent.state_dir, 0o755)
        agent.start()
        refused = (f"transport: the state directory {agent.state_dir} cannot hold the"
                   f" credential: open {agent.state_dir}/.credential-*: permission denied")
        first = self.assert_ended(agent, since=0, error=refused)
        # Retried like any failed session, and never dialed.
        self.assert_ended(agent, since=first.index + 1, timeout=RETRY_WAIT, error=refused)
        self.assertEqual(self.panel.snapshot(), [], "the token was presented")

        os.chown(agent.state_dir, NOBODY, NOBODY)
        conn = self.panel.wait_for_connection(0, timeout=RETRY_WAIT)
        self.assertEqual(conn.authorization, [f"Bearer enroll:{TOKEN}"])
        agent.wait_for_log(REGISTERED_LOG)
        self.assert_host_info(self.panel.wait_for_messages(0, 1)[0])
        credential = f"{conn.registered['agent_id']}.{conn.registered['secret']}"
        self.assert_credential_file(agent.credential_path, credential)
        self.stop(agent)

        # A stored credential needs no writable directory: presenting it stores nothing.
        os.chown(agent.state_dir, 0, 0)
        again = agent.again()
        again.command = agent.command
        self._agents.append(again)
        self.addCleanup(again.close)
        again.start()
        self.assertEqual(self.panel.wait_for_connection(1).authorization,
                         [f"Bearer agent:{credential}"])
        self.assert_host_info(self.panel.wait_for_messages(1, 1)[0])
        self.stop(again)
        self.assertEqual([c.enrolling for c in self.panel.snapshot()], [True, False],
                         "exactly one enrolment")

    def test_rejected_credential_with_a_token_enrolls_again(self):
        self.panel.script(Behaviour(reject_status=401))
        agent = self.start_agent(self.panel.url, token=TOKEN, credential=STORED)

        self.assertEqual(self.panel.wait_for_connection(0).authorization,
                         [f"Bearer agent:{STORED}"])
        warning = agent.wait_for_log(REJECTED_LOG)
        self.assertEqual((warning.level, warning.attrs), ("WARN", {}), warning.raw)
        self.assert_ended(agent, since=0)

        conn = self.panel.wait_for_connection(1, timeout=RETRY_WAIT)
        self.assertEqual(conn.authorization, [f"Bearer enroll:{TOKEN}"])
        rec = agent.wait_for_log(REGISTERED_LOG)
        self.assertEqual(rec.attrs, {"agent_id": conn.registered["agent_id"]}, rec.raw)
        self.assert_host_info(self.panel.wait_for_messages(1, 1)[0])
        self.assert_credential_file(
            agent.credential_path, f"{conn.registered['agent_id']}.{conn.registered['secret']}")
        self.assertEqual(len(agent.find(REJECTED_LOG)), 1)
        self.stop(agent)

    def test_rejected_upgrade_without_reenrollment(self):
        # Without a token the stored credential is all the agent has; a rejected
        # enrollment has no credential to give up. Either way: retry the same form.
        cases = [
            ("credential, no token", None, STORED, f"Bearer agent:{STORED}"),
            ("token, no credential", TOKEN, None, f"Bearer enroll:{TOKEN}"),
        ]
        for name, token, credential, auth in cases:
            with self.subTest(name):
                panel = self.start_panel()
                panel.default = Behaviour(reject_status=401)
                agent = self.start_agent(panel.url, token=token, credential=credential)
                panel.wait_for_connection(1, timeout=RETRY_WAIT)
                mark = agent.mark()
                agent.wait_for_log(RECONNECT_LOG, since=mark)
                # SIGTERM lands in the back-off wait.
                self.stop(agent)
                for conn in panel.snapshot():
                    self.assertEqual(conn.authorization, [auth])
                self.assertEqual(agent.find(REJECTED_LOG), [])
                self.assertGreaterEqual(len(agent.find("connection to the panel ended")), 2)
                if credential is None:
                    self.assertFalse(os.path.exists(agent.credential_path))

    def test_unauthorized_error_while_streaming(self):
        agent = self.start_agent(self.panel.url, token=TOKEN, credential=STORED)
        self.panel.wait_for_messages(0, 1)
        self.panel.send_json(0, {"type": "error", "code": "unauthorized",
                                 "message": "credential revoked"})
        self.assert_ended(agent, since=0,
                          error="transport: the panel reported unauthorized: credential revoked")
        agent.wait_for_log(REJECTED_LOG)

        conn = self.panel.wait_for_connection(1, timeout=RETRY_WAIT)
        self.assertEqual(conn.authorization, [f"Bearer enroll:{TOKEN}"])
        self.panel.wait_for_messages(1, 1)
        new = f"{conn.registered['agent_id']}.{conn.registered['secret']}"
        self.assert_credential_file(agent.credential_path, new)

        # The same answer on a connection that just enrolled is no rejection of
        # the stored credential: the next connection presents it.
        mark = agent.mark()
        self.panel.send_json(1, {"type": "error", "code": "unauthorized", "message": "again"})
        self.assert_ended(agent, since=mark)
        conn = self.panel.wait_for_connection(2, timeout=RETRY_WAIT)
        self.assertEqual(conn.authorization, [f"Bearer agent:{new}"])
        self.assertEqual(len(agent.find(REJECTED_LOG)), 1)
        self.stop(agent)

    def test_panel_message_while_streaming_ends_the_session(self):
        big_error = {"type": "error", "code": "limit", "message": ""}
        big_error["message"] = "m" * (4096 - len(json.dumps(big_error, separators=(",", ":"))))
        exact = json.dumps(big_error, separators=(",", ":"))
        self.assertEqual(len(exact), 4096)
        too_big = json.dumps({"type": "error", "code": "limit", "message": "m" * 5000},
                             separators=(",", ":"))
        cases = [
            ("registration result", {"type": "registered", "agent_id": "other",
                                     "secret": "0ther-secret"},
             lambda e: e == "transport: the panel sent an unexpected registration result"),
            ("binary message", b"\x01\x02\x03",
             lambda e: e == "transport: the panel sent a MessageBinary message"),
            ("message of exactly 4096 bytes", exact,
             lambda e: e == "transport: the panel reported limit: " + "m" * 256),
            ("message over 4096 bytes", too_big,
             lambda e: bool(e) and not e.startswith("transport: the panel reported")),
        ]
        for name, message, error_ok in cases:
            with self.subTest(name):
                panel = self.start_panel()
                agent = self.start_agent(panel.url, token=TOKEN, credential=STORED)
                with open(agent.credential_path, "rb") as f:
                    stored_before = f.read()
                panel.wait_for_messages(0, 1)
                panel.send(0, message)
                rec = self.assert_ended(agent, since=0)
                self.assertTrue(error_ok(rec.attrs.get("error", "")),
                                f"unexpected reason: {rec.raw}")
                conn = panel.wait_for_connection(1, timeout=RETRY_WAIT)
                self.assertEqual(conn.authorization, [f"Bearer agent:{STORED}"],
                                 "nothing the panel said may change the credential in use")
                with open(agent.credential_path, "rb") as f:
                    self.assertEqual(f.read(), stored_before)
                self.assertEqual(agent.find(REJECTED_LOG), [])
                self.stop(agent)

    def test_session_fails_before_anything_is_sent(self):
        waiting = "transport: waiting for the registration result: "
        cases = [
            ("no subprotocol selected", Behaviour(subprotocol=None),
             'transport: the panel agreed to no protocol version this agent speaks: ""'),
            ("subprotocol in other letter case", Behaviour(subprotocol="ORWEN.V1"),
             'transport: the panel agreed to no protocol version this agent speaks:'
             ' "ORWEN.V1"'),
            ("error instead of the registration result",
             Behaviour(registration={"type": "error", "code": "bad_token",
                                     "message": "unknown token"}),
             "transport: the panel reported bad_token: unknown token"),
            ("binary registration result", Behaviour(registration=b"\x00"),
             waiting + "transport: the panel sent a MessageBinary message"),
            ("registration result with an invalid agent id",
             Behaviour(registration={"type": "registered", "agent_id": "a.b", "secret": "s"}),
             waiting + "protocol: invalid agent_id"),
        ]
        for name, behaviour, error in cases:
            with self.subTest(name):
                panel = self.start_panel()
                panel.script(behaviour)
                panel.default = Behaviour(reject_status=503)
                agent = self.start_agent(panel.url, token=TOKEN)
                self.assert_ended(agent, since=0, error=error)
                conn = panel.wait_closed(0)
                self.assertEqual(conn.messages, [], "the agent must not send anything")
                self.assertFalse(os.path.exists(agent.credential_path),
                                 "no credential may be stored")
                self.assertEqual(agent.find(REGISTERED_LOG), [])
                self.stop(agent)

    def test_registration_that_never_comes(self):
        self.panel.default = Behaviour(registration=NEVER)
        agent = self.start_agent(self.panel.url, token=TOKEN)
        conn = self.panel.wait_for_connection(0)
        rec = self.assert_ended(agent, since=0, timeout=16)
        waited = rec.at - conn.at
        self.assertTrue(rec.attrs["error"].startswith(
            "transport: waiting for the registration result: "), rec.raw)
        self.assertTrue(9 <= waited <= 13, f"gave up after {waited:.1f}s, expected about 10s")
        self.assertEqual(conn.messages, [])
        self.assertFalse(os.path.exists(agent.credential_path))
        self.stop(agent)

    def test_panel_vanishes_and_comes_back(self):
        agent = self.start_agent(self.panel.url, credential=STORED)
        self.panel.wait_for_messages(0, 1)
        mark = agent.mark()
        self.panel.pause()
        self.assert_ended(agent, since=mark)
        agent.wait_for_log(RECONNECT_LOG, since=mark)
        # Away for longer than one interval, so a sample is taken while disconnected.
        time.sleep(INTERVAL + 0.5)
        self.panel.resume()

        # Nothing can connect while the panel is away, so the next one is number 1.
        conn = self.panel.wait_for_connection(1, timeout=15)
        host, sample = self.panel.wait_for_messages(1, 2, timeout=SAMPLE_WAIT)
        self.assert_host_info(host)
        metrics = self.assert_metrics(sample)
        # The held sample goes out right behind the host description, and it is the
        # newest one: taken less than one interval before the connection.
        self.assertLess(sample.at - host.at, 1.0, "the held sample was not sent at once")
        age_ms = (conn.at - agent.started_at) * 1000 - metrics["mono_ms"]
        self.assertLess(age_ms, INTERVAL * 1000 + 500, f"stale sample sent: {metrics}")
        self.stop(agent)

    def test_no_usable_authorization(self):
        cases = [
            ("invalid credential file, token configured", TOKEN, "no-separator",
             lambda path: f"{path}: credential must be <agent_id>.<secret>"),
            ("no credential and no token", None, None,
             lambda path: "transport: no stored credential and no TOKEN in the configuration"),
        ]
        for name, token, content, error in cases:
            with self.subTest(name):
                panel = self.start_panel()
                agent = self.make_agent(panel.url, token=token)
                if content is not None:
                    write_credential(agent.state_dir, content)
                agent.start()
                self.assert_ended(agent, since=0, error=error(agent.credential_path))
                # Retried, and every attempt fails the same way without dialling.
                mark = agent.mark()
                self.assert_ended(agent, since=mark, error=error(agent.credential_path))
                self.stop(agent)
                self.assertEqual(panel.snapshot(), [], "no connection may be attempted")

    def test_compression(self):
        for accept in (True, False):
            with self.subTest(accepted=accept):
                panel = self.start_panel()
                panel.default = Behaviour(deflate=accept)
                agent = self.start_agent(panel.url, credential=STORED)
                messages = panel.wait_for_messages(0, 2, timeout=SAMPLE_WAIT)
                conn = panel.wait_for_connection(0)
                self.assertEqual(conn.extensions_answer is not None, accept)
                got = [(m.size, m.compressed) for m in messages]
                if accept:
                    # Small messages are not worth compressing; 128 bytes and up are.
                    self.assertEqual(got, [(size, size >= 128) for size, _ in got])
                    self.assertIn(True, [c for _, c in got], "nothing large enough was sent")
                else:
                    self.assertEqual(got, [(size, False) for size, _ in got])
                self.stop(agent)


if __name__ == "__main__":
    unittest.main(verbosity=2)
