// Feeds arbitrary bytes to the configuration reader, once as a stream and once through a reader
// that hands them over in small, uneven pieces (the first byte chooses the piece size), so that
// line assembly across buffer refills is exercised. Both must agree, and an accepted
// configuration must satisfy every rule the reader promises to enforce.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "config/server_address.hpp"
#include "fuzz_check.hpp"

using namespace orwen;
using orwen::fuzz::Check;

namespace {

class PieceReader final : public config::Reader {
 public:
  PieceReader(std::string_view data, std::size_t piece) : data_(data), piece_(piece) {}
  base::Result<std::size_t> Read(std::span<char> buf) override {
    const std::size_t n = std::min({buf.size(), piece_, data_.size()});
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  std::size_t piece_;
};

bool PrintableAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

void CheckAccepted(const config::Config& cfg) {
  Check(config::ValidateServer(cfg.server).has_value());
  Check(cfg.interval >= config::kMinInterval && cfg.interval <= config::kMaxInterval);
  Check(cfg.token.size() <= config::kMaxTokenLen && PrintableAscii(cfg.token));
  Check(cfg.iface_exclude != nullptr);
  for (const std::string& p : cfg.ExcludePatterns()) {
    Check(!p.empty() && p.size() <= config::kMaxPatternLen && PrintableAscii(p));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::istringstream in{std::string(text)};
  const auto whole = config::Parse(in);
  PieceReader pieces(text, piece);
  const auto split = config::Parse(pieces);

  Check(whole.has_value() == split.has_value());
  if (!whole) {
    Check(!whole.error().text().empty());
    Check(whole.error().text() == split.error().text());
    return 0;
  }
  CheckAccepted(*whole);
  Check(whole->server == split->server && whole->token == split->token &&
        whole->interval == split->interval);
  const auto a = whole->ExcludePatterns();
  const auto b = split->ExcludePatterns();
  Check(std::equal(a.begin(), a.end(), b.begin(), b.end()));
  return 0;
}
