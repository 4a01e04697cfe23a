"""A throwaway certificate authority for the tests.

Everything is made with the `openssl` command in a temporary directory at test
time: a CA, a server certificate for the names the tests dial, and one for a
host name the tests never dial (to provoke a name mismatch).
"""

import os
import shutil
import ssl
import subprocess
import tempfile
import warnings
from dataclasses import dataclass

# Names the server certificate is valid for. "panel.test" is only ever reached
# through the test proxy, which maps it to the loopback address.
SERVER_NAMES = ("localhost", "panel.test")
SERVER_ADDRESSES = ("127.0.0.1", "::1")
WRONG_NAME = "wrong-host.test"

_DAYS = "2"


@dataclass(frozen=True)
class KeyPair:
    cert: str
    key: str


def _openssl(*args, cwd):
    done = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)} failed: {done.stderr.strip()}")


class CertificateAuthority:
    """A CA with its own temp directory; call close() to remove it."""

    def __init__(self, name="orwen e2e test CA", directory=None):
        self._owned = directory is None
        self.dir = directory or tempfile.mkdtemp(prefix="orwen-ca-")
        self.name = name
        stem = "".join(c if c.isalnum() else "-" for c in name)
        self.cert = os.path.join(self.dir, f"{stem}.pem")
        self.key = os.path.join(self.dir, f"{stem}.key")
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", self.key, "-out", self.cert, "-days", _DAYS,
                 "-subj", f"/CN={name}",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                 cwd=self.dir)
        self._serial = 0

    def issue(self, common_name, dns_names=(), ip_addresses=(),
              key=("ec", "ec_paramgen_curve:prime256v1"), digest="sha256"):
        """Issue a server certificate; returns its cert and key paths. `key` is the algorithm
        and parameter given to `openssl req -newkey` and `-pkeyopt`, `digest` the signature's
        hash (weaker ones make certificates a client must refuse)."""
        algorithm, parameter = key
        self._serial += 1
        stem = f"server-{self._serial}"
        key = os.path.join(self.dir, f"{stem}.key")
        csr = os.path.join(self.dir, f"{stem}.csr")
        cert = os.path.join(self.dir, f"{stem}.pem")
        ext = os.path.join(self.dir, f"{stem}.ext")
        alt = [f"DNS:{n}" for n in dns_names] + [f"IP:{a}" for a in ip_addresses]
        with open(ext, "w", encoding="ascii") as f:
            f.write("basicConstraints=critical,CA:FALSE\n")
            f.write("keyUsage=critical,digitalSignature,keyEncipherment\n")
            f.write("extendedKeyUsage=serverAuth\n")
            f.write("authorityKeyIdentifier=keyid\n")
            if alt:
                f.write(f"subjectAltName={','.join(alt)}\n")
        _openssl("req", "-newkey", algorithm, "-pkeyopt", parameter, "-nodes",
                 "-keyout", key, "-out", csr, "-subj", f"/CN={common_name}", cwd=self.dir)
        _openssl("x509", "-req", f"-{digest}", "-in", csr, "-CA", self.cert, "-CAkey", self.key,
                 "-set_serial", str(1000 + self._serial), "-days", _DAYS,
                 "-extfile", ext, "-out", cert, cwd=self.dir)
        return KeyPair(cert=cert, key=key)

    def server_pair(self, **kw):
        """A certificate valid for localhost, panel.test and the loopback addresses (`kw` as
        for issue)."""
        return self.issue(SERVER_NAMES[0], SERVER_NAMES, SERVER_ADDRESSES, **kw)

    def wrong_host_pair(self):
        """A certificate for a name the tests never dial."""
        return self.issue(WRONG_NAME, (WRONG_NAME,))

    def close(self):
        if self._owned:
            shutil.rmtree(self.dir, ignore_errors=True)


def server_context(cert: str, key: str, versions=None, weak=False) -> ssl.SSLContext:
    """The TLS side of a test server (panel or proxy) that presents this certificate: with
    `versions` (lowest, highest ssl.TLSVersion) only those, with `weak` OpenSSL's security level
    0, so that it may offer what a client must refuse (old versions, short keys, SHA-1)."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if weak:
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    if versions:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # for naming old versions
            ctx.minimum_version, ctx.maximum_version = versions
    ctx.load_cert_chain(cert, key)
    return ctx
