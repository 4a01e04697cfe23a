#pragma once
// TLS for the panel connection: the client context with the system's trusted roots, binding a
// stream to the name its certificate must carry, and the certificate check's reason when a
// handshake fails.

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "base/error.hpp"

namespace orwen::net {

// A client context: TLS 1.2 or later, peers verified against the trusted roots (SSL_CERT_FILE
// and SSL_CERT_DIR override the system's), renegotiation refused.
base::Result<std::shared_ptr<boost::asio::ssl::context>> MakeTlsContext();

// Drops the trusted roots of `tls` once its connection's handshakes are done; see tls.cpp.
void ReleaseTrustStore(boost::asio::ssl::context& tls);

// Binds `ssl` to the name (or address, `host_is_ip`) the peer's certificate must carry, and
// sends SNI for names.
base::Status BindPeerName(SSL* ssl, const std::string& host, bool host_is_ip);

// " (<reason>)" when the peer's certificate failed verification on `ssl`, else "".
std::string VerifyFailure(SSL* ssl);

}  // namespace orwen::net
