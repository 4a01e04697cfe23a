#pragma once
// The error of a failed step of a dial or of a connection's read or write, told apart from the
// end of the step's context, so that callers can see a cancellation or a deadline as such.

#include <openssl/ssl.h>

#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "base/error.hpp"
#include "runtime/context.hpp"

namespace orwen::net {

// The context's own error when it ended (wrapped in `prefix`), otherwise the operation's.
base::Error StepError(const runtime::Context& ctx, const std::string& prefix,
                      const boost::system::error_code& ec);

// A failed TLS handshake on `ssl`: as StepError, with the certificate check's own reason when
// there is one, and `missing_roots` (the places looked at for trusted roots, when none were
// found) beside it.
base::Error TlsError(const runtime::Context& ctx, SSL* ssl, std::string_view missing_roots,
                     const std::string& prefix, const boost::system::error_code& ec);

}  // namespace orwen::net
