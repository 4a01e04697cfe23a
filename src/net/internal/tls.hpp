#pragma once
// TLS for the panel connection: the client context with the system's trusted roots, binding a
// stream to the name its certificate must carry, and the certificate check's reason when a
// handshake fails.

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "base/env.hpp"
#include "base/error.hpp"

namespace orwen::net {

// Sets OpenSSL up, once, before its first use in the process (every use is inside a dial). The
// portable build takes nothing from the host's OpenSSL installation: it reads no configuration
// file, which could name providers or engines to load, built for another OpenSSL; only what is
// linked in serves. The Debian package keeps Debian's configuration, like every program there.
void InitTlsLibrary();

// Where the trusted roots come from: hashed directories ("5ad8a5d6.0" links), consulted for the
// root a chain needs when it needs it, and at most one bundle file, read whole.
struct TrustSources {
  std::vector<std::string> dirs;       // holding hashed links
  std::string file;                    // empty: none
  std::vector<std::string> looked_at;  // every place examined, for the message when none served
  bool Found() const { return !dirs.empty() || !file.empty(); }
};

// SSL_CERT_DIR (a colon-separated list) and SSL_CERT_FILE when they are set, as OpenSSL has
// it. Otherwise the places each family of distributions keeps its roots in, so that one
// binary finds them on any of them: the hashed directories of Debian and its kin, Fedora and
// RHEL; and, only when none of those holds hashed links, the first bundle file there is of
// Debian, Ubuntu, Gentoo and Arch, Fedora, RHEL, CentOS and Amazon, SUSE, Alpine. Paths are
// looked at under `root` ("" for this system).
TrustSources FindTrustSources(const base::EnvLookup& env, std::string_view root = "");

// A client context for the panel connection.
struct TlsClient {
  std::shared_ptr<boost::asio::ssl::context> context;
  // "" when trusted roots were found; otherwise what a failed verification should add:
  // "no trusted roots found (looked in ...)".
  std::string missing_roots;
};

// TLS 1.2 or later, peers verified against the trusted roots (FindTrustSources),
// renegotiation refused.
base::Result<TlsClient> MakeTlsContext();

// Drops the trusted roots of `tls` once its connection's handshakes are done; see tls.cpp.
void ReleaseTrustStore(boost::asio::ssl::context& tls);

// Binds `ssl` to the name (or address, `host_is_ip`) the peer's certificate must carry, and
// sends SNI for names.
base::Status BindPeerName(SSL* ssl, const std::string& host, bool host_is_ip);

// " (<reason>)" when the peer's certificate failed verification on `ssl`, with
// `missing_roots` after the reason when it is not empty; else "".
std::string VerifyFailure(SSL* ssl, std::string_view missing_roots);

}  // namespace orwen::net
