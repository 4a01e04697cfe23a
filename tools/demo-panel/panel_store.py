"""What the demo panel remembers: enrolled agents, their host descriptions and recent samples.

Network rates are derived here from consecutive byte counters, so the terminal table and the
web page show the same figures.
"""

import collections
import hmac
import secrets
import time

# Enough history for the web page's window at the shortest sampling interval (3 s).
MAX_SAMPLES = 600
# The web page plots this much history, counted back from the newest sample.
WINDOW_SECONDS = 600
# Identities and secrets stay well inside the agent's credential rules (printable, no ".").
ID_BYTES = 6
SECRET_BYTES = 24

METRIC_KEYS = ("cpu_percent", "mem_total", "mem_used", "swap_total", "swap_used",
               "load1", "load5", "load15", "disk_total", "disk_used", "disk_free", "uptime")
HOST_KEYS = ("hostname", "os", "platform", "platform_version", "kernel", "arch",
             "cpu_model", "cpu_cores", "agent_version", "interval_ms")


def number(value):
    """The value when it is a JSON number (booleans are not), else None."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    return value


def counter(value):
    """A byte counter: a non-negative integer, else None."""
    return value if isinstance(value, int) and not isinstance(value, bool) and value >= 0 \
        else None


def percent(used, total):
    if used is None or not total:
        return None
    return 100.0 * used / total


def net_rates(prev, cur):
    """Bytes per second per interface between two samples, from their counters.

    Rates need both samples from one run of the agent's collector (mono_ms grows) and a
    counter that did not go backwards; anything else (a restart, a counter reset, an
    interface that just appeared) gives no rate rather than a wild one.
    """
    if prev is None:
        return {}
    elapsed = (cur["mono_ms"] - prev["mono_ms"]) / 1000.0
    if elapsed <= 0:
        return {}
    rates = {}
    for name, now in cur["net"].items():
        before = prev["net"].get(name)
        if before is None:
            continue
        rx = (now["rx"] - before["rx"]) / elapsed if now["rx"] >= before["rx"] else None
        tx = (now["tx"] - before["tx"]) / elapsed if now["tx"] >= before["tx"] else None
        rates[name] = {"rx": rx, "tx": tx}
    return rates


class BadMessage(ValueError):
    """A message from an agent that the panel cannot use."""


def parse_net(raw):
    if raw is None:
        return {}
    if not isinstance(raw, dict):
        raise BadMessage('"net" is not an object')
    net = {}
    for name, pair in raw.items():
        if not isinstance(pair, dict):
            raise BadMessage(f'"net" entry {name!r} is not an object')
        rx, tx = counter(pair.get("rx")), counter(pair.get("tx"))
        if rx is None or tx is None:
            raise BadMessage(f'"net" entry {name!r} lacks byte counters')
        net[name] = {"rx": rx, "tx": tx}
    return net


def parse_metrics(msg):
    ts, mono = number(msg.get("ts")), number(msg.get("mono_ms"))
    if not isinstance(ts, int) or not isinstance(mono, int):
        raise BadMessage('metrics without integer "ts" and "mono_ms"')
    sample = {"ts": ts, "mono_ms": mono, "net": parse_net(msg.get("net"))}
    for key in METRIC_KEYS:
        sample[key] = number(msg.get(key))
    return sample


def parse_host(msg):
    return {key: msg.get(key) for key in HOST_KEYS
            if isinstance(msg.get(key), (str, int)) and not isinstance(msg.get(key), bool)}


class Agent:
    def __init__(self, agent_id, secret):
        self.agent_id = agent_id
        self.secret = secret
        self.host = None
        self.connections = 0  # a reconnect may overlap the end of the previous connection
        self.samples = collections.deque(maxlen=MAX_SAMPLES)
        self.last_seen = None
        self.count = 0  # metrics samples received in total, beyond the history kept

    def add(self, msg):
        """Records one decoded message of the agent; raises BadMessage for unusable ones."""
        kind = msg.get("type")
        if kind == "host_info":
            self.host = parse_host(msg)
        elif kind == "metrics":
            sample = parse_metrics(msg)
            prev = self.samples[-1] if self.samples else None
            rates = net_rates(prev, sample)
            sample["rates"] = rates
            sample["rx_rate"] = total(rates, "rx") if prev is not None else None
            sample["tx_rate"] = total(rates, "tx") if prev is not None else None
            sample["mem_percent"] = percent(sample["mem_used"], sample["mem_total"])
            sample["swap_percent"] = percent(sample["swap_used"], sample["swap_total"])
            sample["disk_percent"] = percent(sample["disk_used"], sample["disk_total"])
            self.samples.append(sample)
            self.count += 1
        else:
            raise BadMessage(f"unexpected message type {kind!r}")
        self.last_seen = time.time()

    @property
    def connected(self):
        return self.connections > 0

    def view(self):
        newest = self.samples[-1]["ts"] if self.samples else 0
        recent = [s for s in self.samples if s["ts"] > newest - WINDOW_SECONDS]
        return {"agent_id": self.agent_id, "connected": self.connected, "host": self.host,
                "samples": recent}


def total(rates, direction):
    values = [r[direction] for r in rates.values() if r[direction] is not None]
    return sum(values) if values else None


class Store:
    def __init__(self, token):
        self.token = token
        self.agents = {}

    def enroll(self):
        agent_id = "demo-" + secrets.token_hex(ID_BYTES)
        agent = Agent(agent_id, secrets.token_urlsafe(SECRET_BYTES))
        self.agents[agent_id] = agent
        return agent

    def check_token(self, token):
        return bool(self.token) and hmac.compare_digest(token.encode(), self.token.encode())

    def find(self, credential):
        """The agent whose "<agent_id>.<secret>" this is, or None."""
        agent_id, dot, secret = credential.partition(".")
        agent = self.agents.get(agent_id)
        if not dot or agent is None or not hmac.compare_digest(secret.encode(),
                                                               agent.secret.encode()):
            return None
        return agent

    def view(self):
        return {"window_s": WINDOW_SECONDS, "agents": [a.view() for a in self.agents.values()]}
