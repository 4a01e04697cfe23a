#include "net/internal/tls.hpp"

#include <dirent.h>
#include <malloc.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string_view>

#include <boost/asio/ssl.hpp>

#include "base/env.hpp"
#include "base/format.hpp"
#include "base/text.hpp"

namespace orwen::net {

namespace ssl = boost::asio::ssl;
using base::Fail;
using base::Result;
using base::Status;
using boost::system::error_code;

namespace {

// Whether `dirs` (a colon-separated list) holds OpenSSL's hashed links ("5ad8a5d6.0"), through
// which a verification finds the one root it needs.
bool HashedDirectory(std::string_view dirs) {
  for (std::string_view dir : base::SplitAll(dirs, ':')) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(std::string(dir).c_str()), &::closedir);
    if (!d) continue;
    while (const dirent* e = ::readdir(d.get())) {
      const std::string_view name = e->d_name;
      if (name.size() == 10 && name.ends_with(".0") &&
          name.find_first_not_of("0123456789abcdef") == 8) {
        return true;
      }
    }
  }
  return false;
}

// The trusted roots, from where OpenSSL's defaults say (SSL_CERT_FILE and SSL_CERT_DIR override
// them): the hashed directory is consulted for the root a chain needs, when it needs it; a
// bundle file is parsed whole, which for the system's bundle takes about a megabyte and most of
// the agent's share of a handshake. So the system's bundle is read only when the directory
// holds no hashed links (on Debian both hold the same roots, kept in step by
// update-ca-certificates); a bundle named by SSL_CERT_FILE is always read. As with OpenSSL's
// own defaults, a file or directory that is missing is no error (verification then fails).
void LoadTrustedRoots(SSL_CTX* tls) {
  X509_STORE* store = SSL_CTX_get_cert_store(tls);
  const std::string file_env = base::ProcessEnv(X509_get_default_cert_file_env());
  const std::string dir_env = base::ProcessEnv(X509_get_default_cert_dir_env());
  const std::string dirs = !dir_env.empty() ? dir_env : X509_get_default_cert_dir();
  if (X509_LOOKUP* dir_lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
    X509_LOOKUP_add_dir(dir_lookup, dirs.c_str(), X509_FILETYPE_PEM);
  }
  if (!file_env.empty()) {
    X509_STORE_load_file(store, file_env.c_str());
  } else if (!HashedDirectory(dirs)) {
    X509_STORE_load_file(store, X509_get_default_cert_file());
  }
  ERR_clear_error();  // a missing file or directory leaves errors behind; they are not ours
}

}  // namespace

Result<std::shared_ptr<ssl::context>> MakeTlsContext() {
  std::shared_ptr<ssl::context> tls;
  try {
    tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const boost::system::system_error& e) {
    return Fail("websocket: setting up TLS: " + std::string(e.what()));
  }
  if (SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION) != 1) {
    return Fail("websocket: setting up TLS: cannot require TLS 1.2");
  }
  error_code ec;
  // SSL_CERT_FILE / SSL_CERT_DIR are read when set, so a private CA can be trusted.
  LoadTrustedRoots(tls->native_handle());
  // The trusted roots are dropped after the handshake (ReleaseTrustStore), so a later handshake
  // on the same connection could not be verified: refuse one.
  SSL_CTX_set_options(tls->native_handle(), SSL_OP_NO_RENEGOTIATION);
  tls->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Fail("websocket: setting up TLS: " + ec.message());
  return tls;
}

// The trusted roots are needed to verify the peers' certificates during the handshakes, and
// never again: the connection refuses renegotiation, and every new connection loads them
// afresh (so a changed trust store takes effect at the next dial). Dropping them once the
// handshakes are done gives back about a megabyte that the system's store takes for as long
// as a session lasts, which is most of the agent's life.
void ReleaseTrustStore(ssl::context& tls) {
  SSL_CTX_set_cert_store(tls.native_handle(), X509_STORE_new());
  ::malloc_trim(0);
}

Status BindPeerName(SSL* ssl, const std::string& host, bool host_is_ip) {
  if (host_is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return Fail("websocket: cannot verify the address " + host);
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
    return Fail("websocket: cannot verify the host name " + base::Quote(host));
  }
  return {};
}

std::string VerifyFailure(SSL* ssl) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify == X509_V_OK) return "";
  return " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
}

}  // namespace orwen::net
