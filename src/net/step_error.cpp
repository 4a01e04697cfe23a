#include "net/internal/step_error.hpp"

#include <boost/beast/core/error.hpp>

#include "net/internal/tls.hpp"
#include "runtime/errors.hpp"

namespace orwen::net {

namespace {

bool Expired(const boost::system::error_code& ec) { return ec == boost::beast::error::timeout; }

}  // namespace

base::Error StepError(bool cancelled, const std::string& prefix,
                      const boost::system::error_code& ec) {
  if (cancelled) return base::Error::Wrap(prefix, runtime::kErrCanceled);
  if (Expired(ec)) return base::Error::Wrap(prefix, runtime::kErrDeadlineExceeded);
  return base::Error(prefix + ec.message(), std::error_code(ec));
}

base::Error TlsError(bool cancelled, SSL* ssl, std::string_view missing_roots,
                     const std::string& prefix, const boost::system::error_code& ec) {
  if (cancelled || Expired(ec)) return StepError(cancelled, prefix, ec);
  return base::Error(prefix + ec.message() + VerifyFailure(ssl, missing_roots),
                     std::error_code(ec));
}

}  // namespace orwen::net
