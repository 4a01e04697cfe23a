#pragma once
// The error of a failed step of a dial, told apart from the dial's cancellation and from the end
// of its time limit (the TCP stream's expiry), so that callers can see those as such.

#include <openssl/ssl.h>

#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "base/error.hpp"

namespace orwen::net {

// Wrapped in `prefix`: the cancellation when the awaiting coroutine was `cancelled`, the end of
// the time limit when the stream expired under the step, otherwise the operation's own error.
base::Error StepError(bool cancelled, const std::string& prefix,
                      const boost::system::error_code& ec);

// A failed TLS handshake on `ssl`: as StepError, with the certificate check's own reason when
// there is one, and `missing_roots` (the places looked at for trusted roots, when none were
// found) beside it.
base::Error TlsError(bool cancelled, SSL* ssl, std::string_view missing_roots,
                     const std::string& prefix, const boost::system::error_code& ec);

}  // namespace orwen::net
