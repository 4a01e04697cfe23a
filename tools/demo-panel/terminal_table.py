"""The demo panel's terminal view: one row per sample under a short header.

On a terminal the screen is redrawn with the newest rows that fit; into a pipe or file each
sample becomes one appended line, so the output stays readable in logs.
"""

import os
import shutil
import time

TOP_INTERFACES = 2
AGENT_LOG_LINES = 3
COLUMNS = f"{'time':<8}  {'cpu%':>5}  {'memory':<15}  {'swap':<15}  {'disk':<15}  " \
          f"{'load 1/5/15':<15}  network rx/tx per s"


def size(n):
    """Bytes in a short binary-prefixed form: 512B, 1.5K, 3.8G."""
    if n is None:
        return "-"
    n = float(n)
    for unit in ("B", "K", "M", "G", "T"):
        if abs(n) < 1024 or unit == "T":
            return f"{n:.0f}{unit}" if unit == "B" or n >= 100 else f"{n:.1f}{unit}"
        n /= 1024
    return "-"


def used_of(used, total, pct):
    if used is None or total is None:
        return "-"
    text = f"{size(used)}/{size(total)}"
    return f"{text} {pct:.0f}%" if pct is not None else text


def fixed(value, digits):
    return "-" if value is None else f"{value:.{digits}f}"


def top_interfaces(rates):
    busiest = sorted(rates.items(),
                     key=lambda kv: -((kv[1]["rx"] or 0) + (kv[1]["tx"] or 0)))
    return "  ".join(f"{name} {size(r['rx'])}/{size(r['tx'])}"
                     for name, r in busiest[:TOP_INTERFACES])


def row(sample):
    loads = " ".join(fixed(sample[k], 2) for k in ("load1", "load5", "load15"))
    net = top_interfaces(sample["rates"]) or ("-" if sample["net"] else "no interfaces")
    return (f"{time.strftime('%H:%M:%S', time.localtime(sample['ts']))}  "
            f"{fixed(sample['cpu_percent'], 1):>5}  "
            f"{used_of(sample['mem_used'], sample['mem_total'], sample['mem_percent']):<15}  "
            f"{used_of(sample['swap_used'], sample['swap_total'], sample['swap_percent']):<15}  "
            f"{used_of(sample['disk_used'], sample['disk_total'], sample['disk_percent']):<15}  "
            f"{loads:<15}  {net}")


def host_line(agent):
    h = agent.host or {}
    parts = [h.get("hostname") or "?",
             " ".join(str(h[k]) for k in ("platform", "platform_version") if h.get(k)),
             f"kernel {h['kernel']}" if h.get("kernel") else "",
             f"{h['cpu_cores']} CPUs" if h.get("cpu_cores") else "",
             f"every {h['interval_ms'] / 1000:g}s" if h.get("interval_ms") else "",
             f"agent {h['agent_version']}" if h.get("agent_version") else ""]
    state = "connected" if agent.connected else "disconnected"
    return f"{agent.agent_id} ({state}): " + " · ".join(p for p in parts if p)


def tail(path, lines):
    if not path:
        return []
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - 4096))
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return []
    return text.splitlines()[-lines:]


class Table:
    def __init__(self, out, banner, agent_log=None):
        self.out = out
        self.banner = banner
        self.agent_log = agent_log
        self.live = out.isatty()
        self.printed = {}  # agent id -> samples already appended (pipe mode)
        self.header_done = False
        self.stopped = False  # connection handlers may still report after the stop

    def draw(self, store):
        if self.stopped:
            return
        if self.live:
            self._redraw(store)
        else:
            self._append(store)

    def _redraw(self, store):
        width, height = shutil.get_terminal_size((120, 30))
        head = [self.banner]
        agents = list(store.agents.values())
        if not agents:
            head.append("waiting for the agent to enroll...")
        for agent in agents:
            head.append(host_line(agent))
        log = [("agent: " + line)[:width] for line in tail(self.agent_log, AGENT_LOG_LINES)]
        head.append(COLUMNS)
        room = max(1, height - len(head) - len(log) - 1)
        rows = [row(s) for a in agents for s in a.samples][-room:]
        lines = [line[:width] for line in head + rows] + log
        # Home, draw, clear what is left of the previous frame.
        self.out.write("\x1b[H" + "\n".join(l + "\x1b[K" for l in lines) + "\x1b[J")
        self.out.flush()

    def _append(self, store):
        for agent in store.agents.values():
            fresh = min(agent.count - self.printed.get(agent.agent_id, 0), len(agent.samples))
            if fresh <= 0:
                continue
            if not self.header_done:
                self.out.write(COLUMNS + "\n")
                self.header_done = True
            for s in list(agent.samples)[-fresh:]:
                self.out.write(row(s) + "\n")
            self.printed[agent.agent_id] = agent.count
        self.out.flush()

    def start(self):
        if self.live:
            self.out.write("\x1b[?25l\x1b[2J")  # hide the cursor, clear the screen
        else:
            self.out.write(self.banner + "\n")
        self.out.flush()

    def stop(self):
        self.stopped = True
        if self.live:
            self.out.write("\x1b[?25h\n")
            self.out.flush()
