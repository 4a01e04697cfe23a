/*
 * Checks which trusted-root directories and bundle file FindTrustSources settles on for
 * differently laid out hosts. Each test builds a temporary file tree, passes its root together
 * with a map-backed environment lookup, and compares the answer with the paths a real host would
 * have. The found directories and file carry the tree's root and are cut before comparing, while
 * looked_at is compared as it stands, without the root.
 */
#include "net/internal/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace orwen::net {
namespace {

using Strings = std::vector<std::string>;

// A host tree with the trusted-root files of one distribution family: paths ending in ".0"
// are made as hashed links (to a file beside them), others as files, "/" at the end as empty
// directories.
class Tree {
 public:
  explicit Tree(const Strings& paths) {
    for (const std::string& p : paths) {
      if (p.ends_with("/")) {
        // The leading "/" has to go first: joining a path with an absolute one discards the left
        // side, which would create the directory on the real host.
        std::filesystem::create_directories(tmp_.path() / p.substr(1));
      } else if (p.ends_with(".0")) {
        const std::string target = tmp_.Write(p.substr(1) + ".pem", "root\n");
        ::symlink(target.c_str(), tmp_.File(p.substr(1)).c_str());
      } else {
        tmp_.Write(p.substr(1), "roots\n");
      }
    }
  }
  std::string root() const { return tmp_.path().string(); }
  // `found` without the tree's root, for comparing with what a host would have.
  Strings Relative(const Strings& found) const {
    Strings out;
    // With a root of "/tmp/x", "/tmp/x/etc/ssl/certs" becomes "/etc/ssl/certs". A path shorter
    // than the root would make substr throw.
    for (const std::string& f : found) out.push_back(f.substr(root().size()));
    return out;
  }

 private:
  testing::TempDir tmp_{"orwen-trust"};
};

base::EnvLookup Env(std::map<std::string, std::string> vars) {
  // The map moves into the closure, so the lookup does not depend on the caller's copy. An unset
  // name reads as an empty string.
  return [vars = std::move(vars)](std::string_view name) {
    const auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(TrustSourcesTest, EachFamilysPlaceIsFoundAndAHashedDirectorySparesTheBundle) {
  struct Case {
    const char* family;
    Strings tree;
    Strings want_dirs;
    std::string want_file;  // "" for none
  };
  const Case cases[] = {
      {"debian: hashed directory beside the bundle",
       {"/etc/ssl/certs/5ad8a5d6.0", "/etc/ssl/certs/ca-certificates.crt"},
       {"/etc/ssl/certs"},
       ""},
      {"debian without hashed links: the bundle",
       {"/etc/ssl/certs/ca-certificates.crt"},
       {},
       "/etc/ssl/certs/ca-certificates.crt"},
      {"rhel",
       {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       {},
       "/etc/pki/tls/certs/ca-bundle.crt"},
      {"rhel, extracted bundle only",
       {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       {},
       "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
      {"suse", {"/etc/ssl/ca-bundle.pem"}, {}, "/etc/ssl/ca-bundle.pem"},
      {"alpine", {"/etc/ssl/cert.pem", "/etc/ssl/certs/"}, {}, "/etc/ssl/cert.pem"},
      {"hashed directory only", {"/etc/pki/tls/certs/0a1b2c3d.0"}, {"/etc/pki/tls/certs"}, ""},
      {"a directory where a bundle should be", {"/etc/ssl/cert.pem/"}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    const Tree tree(c.tree);
    const TrustSources found = FindTrustSources(Env({}), tree.root());
    EXPECT_EQ(tree.Relative(found.dirs), c.want_dirs);
    // The empty check comes first because substr on an empty string would throw for a position
    // past its end.
    EXPECT_EQ(found.file.empty() ? "" : found.file.substr(tree.root().size()), c.want_file);
    EXPECT_EQ(found.Found(), !c.want_dirs.empty() || !c.want_file.empty());
    // Debian's hashed directory is looked at first; OpenSSL's compiled-in places (the build
    // machine's /usr/lib/ssl) never.
    ASSERT_FALSE(found.looked_at.empty());
    EXPECT_EQ(found.looked_at.front(), "/etc/ssl/certs");
    for (const std::string& place : found.looked_at) EXPECT_FALSE(place.starts_with("/usr/"));
  }
}

TEST(TrustSourcesTest, NothingFoundNamesEveryPlaceLookedAt) {
  const Tree tree({"/etc/hostname"});
  const TrustSources found = FindTrustSources(Env({}), tree.root());
  EXPECT_FALSE(found.Found());
  for (const char* place :
       {"/etc/ssl/certs", "/etc/pki/tls/certs", "/etc/ssl/certs/ca-certificates.crt",
        "/etc/pki/tls/certs/ca-bundle.crt", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
        "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"}) {
    // Only membership is checked, so the order of the places may change and further ones may be
    // added.
    EXPECT_NE(std::find(found.looked_at.begin(), found.looked_at.end(), place),
              found.looked_at.end())
        << place;
  }
}

TEST(TrustSourcesTest, TheVariablesWinOverTheFamiliesPlaces) {
  // The Debian places exist here as well, so falling back to them by mistake would show in the
  // results.
  const Tree tree({"/etc/ssl/certs/5ad8a5d6.0", "/etc/ssl/certs/ca-certificates.crt",
                   "/opt/ca/1a2b3c4d.0", "/opt/other/", "/opt/panel-ca.pem"});
  // SSL_CERT_DIR replaces the directories; SSL_CERT_FILE is read as well as they are.
  TrustSources found = FindTrustSources(
      Env({{"SSL_CERT_DIR", "/opt/other:/opt/ca"}, {"SSL_CERT_FILE", "/opt/panel-ca.pem"}}),
      tree.root());
  // /opt/other exists but holds no hashed link, so it is looked at and then left out.
  EXPECT_EQ(tree.Relative(found.dirs), Strings{"/opt/ca"});
  EXPECT_EQ(found.file.substr(tree.root().size()), "/opt/panel-ca.pem");
  // Directories come in the order of the variable, then the file; with both variables set no
  // system place is tried.
  EXPECT_EQ(found.looked_at, (Strings{"/opt/other", "/opt/ca", "/opt/panel-ca.pem"}));

  found = FindTrustSources(Env({{"SSL_CERT_FILE", "/opt/panel-ca.pem"}}), tree.root());
  EXPECT_EQ(tree.Relative(found.dirs), Strings{"/etc/ssl/certs"});
  EXPECT_EQ(found.file.substr(tree.root().size()), "/opt/panel-ca.pem");

  // A named bundle that is missing is not replaced by the system's.
  found = FindTrustSources(
      Env({{"SSL_CERT_DIR", "/opt/other"}, {"SSL_CERT_FILE", "/opt/gone.pem"}}), tree.root());
  // The tree still has the Debian directory and bundle, so finding anything here would mean a
  // fallback took place.
  EXPECT_FALSE(found.Found());
}

}  // namespace
}  // namespace orwen::net
