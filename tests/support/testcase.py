"""Common ground of the end-to-end and fault test cases: panels, proxies, raw
peers and agents that are always torn down, the stop check, and the rule that no
secret ever shows up on the agent's standard error."""

import os
import signal
import stat
import unittest
from typing import List, Optional

from support.agent import ENDED_LOG, Agent, write_credential
from support.panel import Connection, Message, Panel
from support.panel import PROTOCOL_VERSION  # noqa: F401 (the tests take it from here)
from support.proxy import ConnectProxy
from support.rawpeer import RawServer

TOKEN = "enroll-T0ken-e2e"
STORED_ID = "stored-agent"
STORED_SECRET = "St0red-Secret-e2e"
STORED = f"{STORED_ID}.{STORED_SECRET}"
INTERVAL = 3

# A stop by signal must be quick: the run context ends every wait at once.
STOP_LIMIT = 1.0

HOST_INFO_KEYS = ["type", "hostname", "os", "platform", "platform_version", "kernel", "arch",
                  "cpu_model", "cpu_cores", "agent_version", "interval_ms"]
METRICS_KEYS = ["type", "ts", "mono_ms", "cpu_percent", "mem_total", "mem_used", "swap_total",
                "swap_used", "load1", "load5", "load15", "disk_total", "disk_used", "disk_free",
                "net", "uptime"]


class AgentTestCase(unittest.TestCase):
    def setUp(self):
        self._agents: List[Agent] = []
        self._panels: List[Panel] = []
        self.secrets: List[str] = []
        # Registered first so it runs last, after every process has ended.
        self.addCleanup(self._check_secrets)

    # ---- fixtures ----------------------------------------------------------------------------

    def start_panel(self, **kwargs) -> Panel:
        panel = Panel(**kwargs).start()
        self._panels.append(panel)
        self.addCleanup(panel.stop)
        return panel

    def start_proxy(self, user=None, password=None, hosts=None) -> ConnectProxy:
        proxy = ConnectProxy(user, password, hosts).start()
        if password:
            self.secrets.append(password)
        self.addCleanup(proxy.stop)
        return proxy

    def raw_server(self, handler, **kwargs) -> RawServer:
        server = RawServer(handler, **kwargs)
        self.addCleanup(server.stop)
        return server

    def make_agent(self, server: str, token: Optional[str] = None,
                   credential: Optional[str] = None, env=None, state_subdir="state") -> Agent:
        """An agent not yet started; `credential` is stored in its state directory first."""
        agent = Agent(server, token=token, interval=INTERVAL, env=env)
        agent.state_dir = os.path.join(agent.workdir, state_subdir)
        agent.credential_path = os.path.join(agent.state_dir, "credential")
        if token:
            self.secrets.append(token)
        if credential is not None:
            write_credential(agent.state_dir, credential)
            self.secrets.append(credential.partition(".")[2])
        self._agents.append(agent)
        self.addCleanup(agent.close)
        return agent

    def start_agent(self, *args, **kwargs) -> Agent:
        return self.make_agent(*args, **kwargs).start()

    def restart(self, agent: Agent) -> Agent:
        """A new process on the same configuration and state directory."""
        again = agent.again()
        self._agents.append(again)
        self.addCleanup(again.close)
        return again.start()

    # ---- checks ------------------------------------------------------------------------------

    def stop(self, agent: Agent, signum=signal.SIGTERM):
        """SIGTERM (or SIGINT): the agent must log "stopped" last and exit 0 within STOP_LIMIT."""
        name = signal.Signals(signum).name
        status, elapsed = agent.terminate(timeout=5, signum=signum)
        tail = "\n  ".join(r.raw for r in agent.log()[-10:])
        self.assertIsNotNone(status, f"agent did not exit within 5s of {name}; log:\n  {tail}")
        self.assertEqual(status, 0, f"exit status after {name}; log:\n  {tail}")
        self.assertLess(elapsed, STOP_LIMIT, f"agent took {elapsed:.2f}s to stop")
        records = [r for r in agent.log() if r.msg is not None]
        self.assertTrue(records and records[-1].msg == "stopped" and records[-1].level == "INFO",
                        f"expected INFO \"stopped\" as the last log line; log:\n  {tail}")

    def _check_secrets(self):
        for panel in self._panels:
            self.secrets.extend(panel.issued_secrets)
        for agent in self._agents:
            text = agent.stderr_text()
            for secret in self.secrets:
                if secret and secret in text:
                    self.fail(f"secret {secret!r} appears on the agent's standard error:\n{text}")

    def assert_host_info(self, message: Message):
        body = message.json()
        self.assertEqual(list(body), HOST_INFO_KEYS,
                         f"host_info members (all of them, in this order): {body}")
        self.assertEqual(body["type"], "host_info")
        self.assertEqual(body["interval_ms"], INTERVAL * 1000)
        self.assertIsInstance(body["cpu_cores"], int)
        for key in ("hostname", "os", "platform", "platform_version", "kernel", "arch",
                    "cpu_model", "agent_version"):
            self.assertIsInstance(body[key], str, key)
        self.assertTrue(body["agent_version"], "agent_version must be filled")
        return body

    def assert_metrics(self, message: Message):
        body = message.json()
        keys = list(body)
        self.assertEqual(keys[:3], ["type", "ts", "mono_ms"], f"metrics: {body}")
        self.assertEqual(body["type"], "metrics")
        unknown = [k for k in keys if k not in METRICS_KEYS]
        self.assertEqual(unknown, [], f"unexpected metrics members: {body}")
        self.assertEqual(keys, sorted(keys, key=METRICS_KEYS.index),
                         f"metrics members out of order: {body}")
        self.assertIsInstance(body["ts"], int)
        self.assertGreaterEqual(body["mono_ms"], 0)
        return body

    def assert_credential_file(self, path: str, value: str):
        with open(path, "rb") as f:
            self.assertEqual(f.read(), value.encode() + b"\n", f"content of {path}")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, f"mode of {path}")

    def assert_ended(self, agent: Agent, since: int, timeout: float = 10.0, error=None):
        """Waits for the reconnect loop's report of an ended session and checks its reason."""
        rec = agent.wait_for_log(ENDED_LOG, timeout, since=since)
        self.assertEqual(rec.level, "WARN", rec.raw)
        if error is not None:
            self.assertEqual(rec.attrs.get("error"), error, rec.raw)
        return rec

    def assert_alive(self, agent: Agent):
        self.assertTrue(agent.running(), "the agent exited:\n" + agent.stderr_text()[-3000:])

    def messages_of(self, conn: Connection) -> List[str]:
        return [m.json().get("type") if m.kind == "text" else m.kind for m in conn.messages]
