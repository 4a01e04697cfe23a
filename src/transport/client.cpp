#include "transport/client.hpp"

#include <random>

#include "config/server_address.hpp"
#include "transport/internal/credential.hpp"
#include "transport/internal/link.hpp"

namespace orwen::transport {

namespace {

// A duration that is zero or negative takes its default.
void SetDefault(base::Duration& d, base::Duration def) {
  if (d <= base::Duration::zero()) d = def;
}

// A uniform number in [0, 1) from a generator seeded from the system's entropy source. Only the
// reconnect loop draws from it, on the event loop.
std::function<double()> DefaultRandFloat() {
  struct Source {
    std::mt19937_64 gen{std::random_device{}()};
    std::uniform_real_distribution<double> dist{0.0, 1.0};
  };
  return [src = std::make_shared<Source>()] { return src->dist(src->gen); };
}

}  // namespace

base::Result<std::unique_ptr<Client>> Client::Create(Options opts) {
  if (auto s = config::ValidateServer(opts.server); !s) return base::Fail(s.error());
  if (opts.credential_path.empty()) return base::Fail("transport: no credential path");
  if (opts.logger == nullptr) opts.logger = &base::DefaultLogger();
  SetDefault(opts.handshake_timeout, kDefaultHandshakeTimeout);
  SetDefault(opts.register_timeout, kDefaultRegisterTimeout);
  SetDefault(opts.write_timeout, kDefaultWriteTimeout);
  SetDefault(opts.file_timeout, kDefaultFileTimeout);
  if (!opts.runner) opts.runner = std::make_shared<runtime::SourceRunner>();
  if (!opts.save_credential) opts.save_credential = SaveCredential;
  SetDefault(opts.min_backoff, kDefaultMinBackoff);
  SetDefault(opts.max_backoff, kDefaultMaxBackoff);
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<Client>(
      new Client(std::make_unique<Link>(std::move(opts), DefaultRandFloat())));
}

Client::Client(std::unique_ptr<Link> link) : link_(std::move(link)) {}

Client::~Client() = default;

void Client::Send(protocol::Metrics m) { link_->slot().Put(std::move(m)); }

boost::asio::awaitable<void> Client::Run(HostInfoSource host_info) {
  return link_->Run(std::move(host_info));
}

}  // namespace orwen::transport
