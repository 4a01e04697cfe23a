#pragma once
// URLs as the agent reads them (the panel's address, proxy addresses), on Boost.URL, read the
// same whatever Boost's version:
// - Boost.URL 1.81's host grammar takes a leading dotted quad as an IPv4 address and leaves the
//   rest of the name as the path, so "wss://10.0.0.5.nip.io/agent" read as the host 10.0.0.5 and
//   the path ".nip.io/agent". A host that merely begins with four numbers is a name (RFC 3986
//   reg-name; RFC 1123 allows numeric labels), and is kept as one here.
// - A port that is not a number ("host:abc/") is refused here: 1.81 reads it as an empty port
//   and the path "abc/", 1.83 fails with no more than "leftover".
// - An IPv6 zone ("[fe80::1%25eth0]") is refused: 1.81 cannot parse it, 1.83 accepts it, and
//   nothing in the agent could dial it (a zone names an interface of this host, which a
//   configuration shared between hosts cannot know).

#include <string_view>

#include <boost/url/url.hpp>

#include "base/error.hpp"

namespace orwen::base {

enum class UrlForm {
  kAbsolute,   // scheme required ("wss://host/...")
  kReference,  // a relative reference too ("host", "//host/path"), for telling what is missing
};

// Parses `text`; fails with Boost.URL's reason.
Result<boost::urls::url> ParseUrl(std::string_view text, UrlForm form = UrlForm::kAbsolute);

}  // namespace orwen::base
