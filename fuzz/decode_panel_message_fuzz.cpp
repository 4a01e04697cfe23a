// Feeds arbitrary bytes to the panel message decoder and its two passes. Besides the
// sanitizers' checks it traps when a decoded message breaks the rules the decoder promises
// (a checked record, a cleaned message, one that survives encoding and decoding again), and
// when the encoder, given the same bytes as text, writes anything that is not valid JSON or
// does not read back as the cleaned text.

#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/codec.hpp"
#include "protocol/internal/decode.hpp"
#include "protocol/validate.hpp"

using namespace orwen::protocol;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void checkDecoded(const PanelMessage& msg) {
  if (const auto* e = std::get_if<ErrorMessage>(&msg)) {
    check(e->Validate().has_value());
    check(sanitize(e->Message, maxMessageLen) == e->Message);
    ErrorMessage copy = *e;
    const auto bytes = Marshal(copy);
    check(bytes.has_value());
    if (bytes->size() <= MaxAgentRead) {
      const auto again = DecodePanelMessage(*bytes);
      check(again.has_value());
      const auto& back = std::get<ErrorMessage>(*again);
      check(back.Code == e->Code && back.Message == e->Message);
    }
  } else {
    const auto& r = std::get<Registered>(msg);
    check(r.Validate().has_value());
    Registered copy = r;
    const auto bytes = Marshal(copy);
    check(bytes.has_value());
    const auto again = DecodePanelMessage(*bytes);
    check(again.has_value());
    const auto& back = std::get<Registered>(*again);
    check(back.AgentID == r.AgentID && back.Secret == r.Secret);
  }
}

// The bytes as free text through the encoder: strict JSON that decodes to the cleaned text.
void checkEncoded(std::string_view text) {
  ErrorMessage m;
  m.Code = "c";
  m.Message = std::string(text);
  const auto bytes = Marshal(m);
  check(bytes.has_value());
  boost::json::error_code ec;
  const boost::json::value v = boost::json::parse(*bytes, ec);  // refuses invalid UTF-8
  check(!ec && v.is_object());
  if (bytes->size() <= MaxAgentRead) {
    const auto back = DecodePanelMessage(*bytes);
    check(back.has_value());
    check(std::get<ErrorMessage>(*back).Message == sanitize(text, maxMessageLen));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const auto msg = DecodePanelMessage(in);
  if (msg) {
    check(in.size() <= MaxAgentRead);
    checkDecoded(*msg);
  } else {
    check(!msg.error().text().empty());
  }

  // The passes on their own, without the size cap in front of them.
  const auto kind = peekType(in);
  Registered r;
  const auto strict = decodeInto(in, r);
  // Whatever the lenient pass refuses as a value, the strict pass refuses too, except data
  // after the value, which the strict pass reports as trailing data.
  if (!kind && strict) __builtin_trap();

  checkEncoded(in);
  return 0;
}
