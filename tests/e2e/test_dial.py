"""End-to-end tests of the dial when the panel's name has several addresses, and of a lookup
whose answer does not fit in UDP.

The script runs itself again under `unshare -m -n` (as test_threads.py does) and, in that
private mount and network namespace, binds its own hosts, resolv.conf and nsswitch.conf over
/etc and answers DNS on 127.0.0.1:53 itself (support/dns.py). The panel listens on
198.51.100.1, an address of the namespace's loopback; the addresses that silently drop packets
are 2001:db8::2 and 192.0.2.2, neighbours on a veth pair whose other end takes every frame and
delivers none (their link-layer address is nobody's). A connection to them is never answered,
never refused: the SYN just vanishes, as behind a firewall that drops.

- A name whose first address drops and whose second works (IPv6 dead and IPv4 working; two
  IPv4 addresses, the first dead; a proxy's name, IPv6 dead): the agent streams within 2 s of
  its start, and the dead address was tried (packets left on the veth).
- A name whose addresses all fail: the session ends at the dial's 10 s limit and the error
  names each address and why it failed.
- A lookup whose UDP answers are truncated: the resolver asks again over TCP and the session
  works.
This needs root, util-linux's unshare and mount and iproute2's ip; where the namespace cannot
be made the tests are skipped and say why.

Run by ctest with ORWEN_AGENT set to the built binary; by hand:

    ORWEN_AGENT=build/orwen-agent /usr/bin/python3 tests/e2e/test_dial.py -v
"""

import errno
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from support.agent import ENDED_LOG  # noqa: E402
from support.ca import CertificateAuthority, server_context  # noqa: E402
from support.dns import TYPE_A, DnsServer  # noqa: E402
from support.namespaces import (NO_NAMESPACE, OUTER_MNTNS, cover_etc,  # noqa: E402
                                main_in_namespaces, require_own_mount_namespace, tool)
from support.testcase import TOKEN, AgentTestCase  # noqa: E402

# The names only the test's DNS server knows.
PANEL_NAME = "panel.test"
PROXY_NAME = "proxy.test"
RESOLV_CONF = "nameserver 127.0.0.1\noptions timeout:3 attempts:1\n"
# Where the panel listens: a global address (as the dead ones are), so that the lookup's
# ordering of the addresses puts IPv6 first and otherwise keeps the server's order.
PANEL_ADDRESS = "198.51.100.1"
DEAD_V6 = "2001:db8::2"
DEAD_V4 = "192.0.2.2"
# The veth end the dead addresses lie behind, and a link-layer address no interface has.
DEAD_LINK = "dead0"
DEAD_PEER = "dead1"
NOBODY = "02:00:00:00:00:02"

# The dial gives every address 250 ms before trying the next: a dead first address must cost
# about that, nowhere near the dial's 10 s limit.
STREAMS_WITHIN = 2.0
DIAL_LIMIT = 10


def _ip(*args: str):
    subprocess.run([tool("ip"), *args], check=True, stdin=subprocess.DEVNULL, timeout=10)


def setUpModule():
    if not os.environ.get(OUTER_MNTNS):
        return
    _ip("link", "set", "lo", "up")
    _ip("address", "add", f"{PANEL_ADDRESS}/32", "dev", "lo")
    _ip("link", "add", DEAD_LINK, "type", "veth", "peer", "name", DEAD_PEER)
    _ip("link", "set", DEAD_PEER, "up")
    _ip("link", "set", DEAD_LINK, "up")
    _ip("address", "add", "192.0.2.1/24", "dev", DEAD_LINK)
    _ip("-6", "address", "add", "2001:db8::1/64", "dev", DEAD_LINK, "nodad")
    # Known neighbours, so that no failed address resolution reports the host unreachable:
    # the frames go out, and vanish.
    for address in (DEAD_V4, DEAD_V6):
        _ip("neigh", "replace", address, "lladdr", NOBODY, "dev", DEAD_LINK, "nud", "permanent")


def sent_towards_the_dead() -> int:
    """Packets sent on the veth so far (from /proc/net/dev, which shows this namespace's
    links, where /sys still shows those of the namespace it was mounted in)."""
    with open("/proc/net/dev") as f:
        for line in f:
            name, _, counters = line.partition(":")
            if name.strip() == DEAD_LINK:
                return int(counters.split()[9])
    raise AssertionError(f"{DEAD_LINK} is not in /proc/net/dev")


class DialTest(AgentTestCase):
    @classmethod
    def setUpClass(cls):
        require_own_mount_namespace(OUTER_MNTNS, NO_NAMESPACE)
        # A name that is not the loopback's is dialled over TLS only.
        cls.ca = CertificateAuthority()
        cls.pair = cls.ca.server_pair()

    @classmethod
    def tearDownClass(cls):
        cls.ca.close()

    def setUp(self):
        super().setUp()
        cover_etc(self, RESOLV_CONF)

    def panel(self):
        return self.start_panel(ssl_context=server_context(self.pair.cert, self.pair.key),
                                host=PANEL_ADDRESS, url_host=PANEL_NAME)

    def agent(self, url, env=None):
        return self.start_agent(url, token=TOKEN,
                                env={"SSL_CERT_FILE": self.ca.cert, **(env or {})})

    def start_dns(self, addresses, truncate_udp=False) -> DnsServer:
        dns = DnsServer({PANEL_NAME: addresses}, truncate_udp=truncate_udp)
        self.addCleanup(dns.stop)
        return dns

    def test_a_dead_first_address_costs_only_the_stagger(self):
        # (what, the name looked up, its addresses, through a proxy of that name)
        cases = [
            ("IPv6 drops, IPv4 works", PANEL_NAME, [DEAD_V6, PANEL_ADDRESS], False),
            ("the first IPv4 address drops, the second works", PANEL_NAME,
             [DEAD_V4, PANEL_ADDRESS], False),
            # The proxy listens on the loopback; it alone knows where the panel is.
            ("the proxy's IPv6 address drops", PROXY_NAME, [DEAD_V6, "127.0.0.1"], True),
        ]
        dns = self.start_dns([])
        for what, name, addresses, proxied in cases:
            with self.subTest(what):
                dns.set(name, addresses)
                panel = self.panel()
                env = {}
                if proxied:
                    proxy = self.start_proxy(hosts={PANEL_NAME: PANEL_ADDRESS})
                    env["HTTPS_PROXY"] = f"http://{PROXY_NAME}:{proxy.port}"
                before = sent_towards_the_dead()
                started = time.monotonic()
                agent = self.agent(panel.url, env)
                host = panel.wait_for_messages(0, 1, timeout=DIAL_LIMIT + 5)[0]
                self.assert_host_info(host)
                print(f"\n{what}: start -> host description at the panel:"
                      f" {host.at - started:.2f} s", file=sys.stderr)
                self.assertLess(host.at - started, STREAMS_WITHIN,
                                f"{what}: streaming began {host.at - started:.1f} s after the"
                                " start")
                self.assertGreater(sent_towards_the_dead(), before,
                                   "the dead address must have been tried (first)")
                self.assertEqual(agent.find(ENDED_LOG), [], "no session may have failed")
                if proxied:
                    self.assertEqual([r.target for r in proxy.requests],
                                     [f"{PANEL_NAME}:{panel.port}"], "the way was the proxy's")
                    proxy.stop()
                self.stop(agent)
                panel.stop()

    def test_every_address_failing_names_each_with_its_reason(self):
        # The panel's address refuses (nothing listens on the port there); the other drops.
        self.start_dns([DEAD_V6, PANEL_ADDRESS])
        panel = self.panel()
        url, port = panel.url, panel.port
        panel.stop()
        started = time.monotonic()
        agent = self.agent(url)
        ended = agent.wait_for_log(ENDED_LOG, timeout=DIAL_LIMIT + 10)
        self.assertGreaterEqual(ended.at - started, DIAL_LIMIT - 1,
                                "the silent address keeps the dial waiting for its limit")
        self.assertEqual(ended.attrs.get("error"),
                         f"websocket: connecting to {PANEL_NAME}:{port}: context deadline"
                         f" exceeded ([{DEAD_V6}]:{port}: no answer; {PANEL_ADDRESS}:{port}:"
                         f" {os.strerror(errno.ECONNREFUSED)})", ended.raw)
        self.stop(agent)

    def test_a_truncated_udp_answer_is_asked_again_over_tcp(self):
        dns = self.start_dns([PANEL_ADDRESS], truncate_udp=True)
        panel = self.panel()
        agent = self.agent(panel.url)
        self.assert_host_info(panel.wait_for_messages(0, 1, timeout=DIAL_LIMIT + 5)[0])
        self.assertIn((PANEL_NAME, TYPE_A), dns.tcp_questions,
                      f"the A question must have been asked over TCP: {dns.questions}")
        self.stop(agent)


def main():
    main_in_namespaces(["-m", "-n", "--propagation", "private"],
                       "mount and network namespaces", "mnt", OUTER_MNTNS, NO_NAMESPACE,
                       tools=("unshare", "ip", "mount"))


if __name__ == "__main__":
    main()
