#pragma once
// URLs as the agent reads them (the panel's address, proxy addresses), on Boost.URL, with one
// fault of Boost.URL 1.81 mended: its host grammar takes a leading dotted quad as an IPv4
// address and leaves the rest of the name as the path, so "wss://10.0.0.5.nip.io/agent" read as
// the host 10.0.0.5 and the path ".nip.io/agent". A host that merely begins with four numbers is
// a name (RFC 3986 reg-name; RFC 1123 allows numeric labels), and is kept as one here.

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
