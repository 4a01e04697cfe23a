#include "net/internal/step_error.hpp"

#include "net/internal/tls.hpp"

namespace orwen::net {

base::Error StepError(const runtime::Context& ctx, const std::string& prefix,
                      const boost::system::error_code& ec) {
  if (auto err = ctx.Err()) return base::Error::Wrap(prefix, *err);
  return base::Error(prefix + ec.message(), std::error_code(ec));
}

base::Error TlsError(const runtime::Context& ctx, SSL* ssl, std::string_view missing_roots,
                     const std::string& prefix, const boost::system::error_code& ec) {
  if (ctx.Err()) return StepError(ctx, prefix, ec);
  return base::Error(prefix + ec.message() + VerifyFailure(ssl, missing_roots),
                     std::error_code(ec));
}

}  // namespace orwen::net
