"""End-to-end tests of the agent's wss:// link: certificate verification
against the roots named by SSL_CERT_FILE, and the way through an HTTP CONNECT
proxy taken from HTTPS_PROXY with Basic credentials.

Run by ctest with ORWEN_AGENT set to the built binary.
"""

import os
import socket
import ssl
import sys
import unittest
from urllib.parse import quote

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from support.ca import CertificateAuthority, server_context  # noqa: E402
from support.proxy import basic  # noqa: E402
from support.testcase import STORED, AgentTestCase  # noqa: E402

# Only the proxy knows this name; the agent must never resolve it itself.
PROXIED_HOST = "panel.test"


def local_address():
    """A non-loopback IPv4 address of this machine, or None. (Loopback hosts are never
    proxied, so the NO_PROXY checks need another address that reaches the panel.)"""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.connect(("10.255.255.255", 9))  # picks a route; sends nothing
            address = s.getsockname()[0]
    except OSError:
        return None
    return None if address.startswith("127.") or address == "0.0.0.0" else address


class TlsAndProxyTest(AgentTestCase):
    @classmethod
    def setUpClass(cls):
        cls.ca = CertificateAuthority()
        cls.other_ca = CertificateAuthority("orwen e2e unrelated CA")
        cls.server = cls.ca.server_pair()
        cls.wrong_host = cls.ca.wrong_host_pair()

    @classmethod
    def tearDownClass(cls):
        cls.ca.close()
        cls.other_ca.close()

    def tls_panel(self, pair, url_host="localhost"):
        return self.start_panel(ssl_context=server_context(pair.cert, pair.key),
                                url_host=url_host)

    def test_trusted_certificate(self):
        panel = self.tls_panel(self.server)
        self.assertTrue(panel.url.startswith("wss://localhost:"))
        agent = self.start_agent(panel.url, credential=STORED,
                                 env={"SSL_CERT_FILE": self.ca.cert})
        self.assert_host_info(panel.wait_for_messages(0, 1)[0])
        self.assertEqual(panel.connections[0].authorization, [f"Bearer agent:{STORED}"])
        self.stop(agent)

    def test_server_name_in_the_tls_hello(self):
        # A panel behind a proxy that routes TLS by name needs the name in the hello (SNI);
        # an address is never sent there.
        cases = [("name", "localhost", "localhost"), ("address", "127.0.0.1", None)]
        for what, url_host, want in cases:
            with self.subTest(what):
                panel = self.tls_panel(self.server, url_host=url_host)
                agent = self.start_agent(panel.url, credential=STORED,
                                         env={"SSL_CERT_FILE": self.ca.cert})
                self.assert_host_info(panel.wait_for_messages(0, 1)[0])
                self.assertEqual(panel.connections[0].server_name, want)
                self.stop(agent)

    def test_certificate_refused(self):
        cases = [
            ("issuer not trusted", self.server, self.other_ca.cert),
            ("certificate for another host name", self.wrong_host, self.ca.cert),
        ]
        for name, pair, roots in cases:
            with self.subTest(name):
                panel = self.tls_panel(pair)
                agent = self.start_agent(panel.url, credential=STORED,
                                         env={"SSL_CERT_FILE": roots})
                rec = self.assert_ended(agent, since=0)
                self.assertTrue(rec.attrs.get("error"), rec.raw)
                agent.wait_for_log("reconnecting to the panel")
                self.stop(agent)
                self.assertEqual(panel.snapshot(), [],
                                 "the handshake must fail before any request is sent")

    def test_what_the_handshake_accepts_whatever_the_openssl_release(self):
        # OpenSSL 3.0 (Debian 12) and 3.5 (Debian 13) ship other defaults; the agent's floor is
        # its own: TLS 1.2 and later, keys and signatures of OpenSSL's security level 2.
        v = ssl.TLSVersion
        cases = [
            ("TLS 1.2 only", self.server, (v.TLSv1_2, v.TLSv1_2), True),
            ("TLS 1.3 only", self.server, (v.TLSv1_3, v.TLSv1_3), True),
            ("TLS 1.1 at most", self.server, (v.TLSv1, v.TLSv1_1), False),
            ("a 1024-bit RSA key", self.ca.server_pair(key=("rsa", "rsa_keygen_bits:1024")),
             None, False),
            ("a certificate signed with SHA-1", self.ca.server_pair(digest="sha1"), None, False),
        ]
        for name, pair, versions, accepted in cases:
            with self.subTest(name):
                panel = self.start_panel(
                    ssl_context=server_context(pair.cert, pair.key, versions, weak=True),
                    url_host="localhost")
                agent = self.start_agent(panel.url, credential=STORED,
                                         env={"SSL_CERT_FILE": self.ca.cert})
                if accepted:
                    self.assert_host_info(panel.wait_for_messages(0, 1)[0])
                else:
                    rec = self.assert_ended(agent, since=0)
                    self.assertTrue(rec.attrs.get("error"), rec.raw)
                    agent.wait_for_log("reconnecting to the panel")
                    self.assertEqual(panel.snapshot(), [], "no request after a refused handshake")
                self.stop(agent)

    def test_through_connect_proxy(self):
        cases = [
            ("plain password", "orwen", "Pr0xy-Pass"),
            ("password needing percent-encoding", "orwen", "p@ss:w/rd"),
        ]
        for name, user, password in cases:
            with self.subTest(name):
                panel = self.tls_panel(self.server, url_host=PROXIED_HOST)
                proxy = self.start_proxy(user, password, hosts={PROXIED_HOST: "127.0.0.1"})
                proxy_url = f"http://{quote(user, safe='')}:{quote(password, safe='')}@" \
                            f"{proxy.url_host}"
                self.secrets += [quote(password, safe=""), basic(user, password).split()[1]]
                agent = self.start_agent(panel.url, credential=STORED,
                                         env={"SSL_CERT_FILE": self.ca.cert,
                                              "HTTPS_PROXY": proxy_url})
                self.assert_host_info(panel.wait_for_messages(0, 1)[0])
                # The tunnel that carried the session; a client may first try without
                # credentials and answer the proxy's challenge, so look for the one that worked.
                tunnels = [r for r in proxy.wait_for_requests(1) + proxy.requests[1:]
                           if r.status == 200]
                self.assertEqual(len(tunnels), 1, f"proxy requests: {proxy.requests}")
                self.assertEqual((tunnels[0].method, tunnels[0].target),
                                 ("CONNECT", f"{PROXIED_HOST}:{panel.port}"))
                self.assertEqual(tunnels[0].proxy_authorization, [basic(user, password)],
                                 "Basic credentials from the proxy URL")
                self.stop(agent)


    def test_no_proxy_exempts_the_panel(self):
        address = local_address()
        if address is None:
            self.skipTest("no non-loopback IPv4 address on this machine")
        pair = self.ca.issue("panel by address", ip_addresses=(address,))
        cases = [
            ("HTTPS_PROXY alone", {}, True),
            ("NO_PROXY names the panel", {"NO_PROXY": address}, False),
            ("no_proxy names the panel", {"no_proxy": address}, False),
        ]
        for name, extra_env, proxied in cases:
            with self.subTest(name):
                panel = self.start_panel(ssl_context=server_context(pair.cert, pair.key),
                                         host=address)
                proxy = self.start_proxy()
                env = {"SSL_CERT_FILE": self.ca.cert,
                       "HTTPS_PROXY": f"http://{proxy.url_host}", **extra_env}
                agent = self.start_agent(panel.url, credential=STORED, env=env)
                self.assert_host_info(panel.wait_for_messages(0, 1)[0])
                targets = [r.target for r in proxy.requests]
                self.assertEqual(targets, [f"{address}:{panel.port}"] if proxied else [],
                                 "CONNECT requests seen by the proxy")
                self.stop(agent)


if __name__ == "__main__":
    unittest.main(verbosity=2)
