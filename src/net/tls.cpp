#include "net/internal/tls.hpp"

#include <dirent.h>
#include <malloc.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include <boost/asio/ssl.hpp>

#include "base/env.hpp"
#include "base/format.hpp"
#include "base/path.hpp"
#include "base/text.hpp"

namespace orwen::net {

namespace ssl = boost::asio::ssl;
using base::Fail;
using base::Result;
using base::Status;
using boost::system::error_code;

namespace {

// Where distributions keep their trusted roots. OpenSSL's own compiled-in places are not among
// them: they are the build machine's (Debian's /usr/lib/ssl, whose entries lead to /etc/ssl),
// and the portable agent looks at nothing of a host's /usr.
constexpr std::string_view kHashedDirs[] = {
    "/etc/ssl/certs",      // Debian, Ubuntu, Gentoo, Arch, SUSE, Alpine
    "/etc/pki/tls/certs",  // Fedora, RHEL, CentOS, Amazon Linux
};
constexpr std::string_view kBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo, Arch
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL, CentOS, Amazon Linux
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL and kin
    "/etc/ssl/ca-bundle.pem",                             // SUSE
    "/etc/ssl/cert.pem",                                  // Alpine
};

// Whether `dir` holds OpenSSL's hashed links ("5ad8a5d6.0"), through which a verification
// finds the one root it needs.
bool HoldsHashedLinks(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return false;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name.size() == 10 && name.ends_with(".0") &&
        name.find_first_not_of("0123456789abcdef") == 8) {
      return true;
    }
  }
  return false;
}

bool IsFile(const std::string& path) {
  struct stat st = {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void AddOnce(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

std::string JoinComma(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& item : list) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// The roots go into the context's store: the directories as lookups (nothing read until a
// chain needs a root), the bundle parsed whole, which for a system bundle takes about a
// megabyte and most of the agent's share of a handshake; hence the bundle is read only when no
// directory serves. A place that cannot be read is no error here (verification then fails).
void LoadTrustedRoots(SSL_CTX* tls, const TrustSources& sources) {
  X509_STORE* store = SSL_CTX_get_cert_store(tls);
  if (!sources.dirs.empty()) {
    if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
      for (const std::string& dir : sources.dirs) {
        X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM);
      }
    }
  }
  if (!sources.file.empty()) X509_STORE_load_file(store, sources.file.c_str());
  ERR_clear_error();  // a place that could not be read leaves errors behind; they are not ours
}

}  // namespace

void InitTlsLibrary() {
  [[maybe_unused]] static const bool kDone = [] {
#if ORWEN_PORTABLE
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
#endif
    return true;
  }();
}

TrustSources FindTrustSources(const base::EnvLookup& env, std::string_view root) {
  const auto under = [root](std::string_view path) {
    return root.empty() ? std::string(path) : base::JoinPath(root, path);
  };
  TrustSources found;
  std::vector<std::string> dirs;
  if (const std::string dir_env = env(X509_get_default_cert_dir_env()); !dir_env.empty()) {
    for (std::string_view dir : base::SplitAll(dir_env, ':')) {
      if (!dir.empty()) AddOnce(dirs, std::string(dir));
    }
  } else {
    for (std::string_view dir : kHashedDirs) AddOnce(dirs, std::string(dir));
  }
  for (const std::string& dir : dirs) {
    found.looked_at.push_back(dir);
    if (HoldsHashedLinks(under(dir))) found.dirs.push_back(under(dir));
  }

  std::vector<std::string> files;
  if (const std::string file_env = env(X509_get_default_cert_file_env()); !file_env.empty()) {
    files.push_back(file_env);  // named: read whatever the directories hold
  } else if (found.dirs.empty()) {
    for (std::string_view file : kBundleFiles) AddOnce(files, std::string(file));
  }
  for (const std::string& file : files) {
    found.looked_at.push_back(file);
    if (IsFile(under(file))) {
      found.file = under(file);
      break;
    }
  }
  return found;
}

Result<TlsClient> MakeTlsContext() {
  TlsClient client;
  try {
    client.context = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const boost::system::system_error& e) {
    return Fail("websocket: setting up TLS: " + std::string(e.what()));
  }
  SSL_CTX* tls = client.context->native_handle();
  if (SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION) != 1) {
    return Fail("websocket: setting up TLS: cannot require TLS 1.2");
  }
  // Looked for at every dial, so a changed trust store (or SSL_CERT_FILE / SSL_CERT_DIR) takes
  // effect at the next connection.
  const TrustSources sources = FindTrustSources(base::ProcessEnv);
  LoadTrustedRoots(tls, sources);
  if (!sources.Found()) {
    client.missing_roots =
        "no trusted roots found (looked in " + JoinComma(sources.looked_at) + ")";
  }
  // The trusted roots are dropped after the handshake (ReleaseTrustStore), so a later handshake
  // on the same connection could not be verified: refuse one.
  SSL_CTX_set_options(tls, SSL_OP_NO_RENEGOTIATION);
  error_code ec;
  client.context->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Fail("websocket: setting up TLS: " + ec.message());
  return client;
}

// The trusted roots are needed to verify the peers' certificates during the handshakes, and
// never again: the connection refuses renegotiation, and every new connection loads them
// afresh. Dropping them once the handshakes are done gives back about a megabyte that the
// system's store takes for as long as a session lasts, which is most of the agent's life.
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

std::string VerifyFailure(SSL* ssl, std::string_view missing_roots) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify == X509_V_OK) return "";
  std::string text = " (" + std::string(X509_verify_cert_error_string(verify));
  if (!missing_roots.empty()) text += "; " + std::string(missing_roots);
  return text + ")";
}

}  // namespace orwen::net
