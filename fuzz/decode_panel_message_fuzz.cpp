// Feeds arbitrary bytes to the panel message decoder and its two passes. Besides the
// sanitizers' checks it traps when a decoded message breaks the rules the decoder promises
// (a checked record, a cleaned message, one that survives encoding and decoding again), and
// when the encoder, given the same bytes as text, writes anything that is not valid JSON or
// does not read back as the cleaned text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "protocol/codec.hpp"
#include "protocol/internal/decode.hpp"
#include "protocol/validate.hpp"

using namespace orwen::protocol;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckDecoded(const PanelMessage& msg) {
  if (const auto* e = std::get_if<ErrorMessage>(&msg)) {
    Check(e->Validate().has_value());
    Check(Sanitize(e->message, kMaxMessageLen) == e->message);
    ErrorMessage copy = *e;
    const auto bytes = Marshal(copy);
    Check(bytes.has_value());
    if (bytes->size() <= kMaxAgentRead) {
      const auto again = DecodePanelMessage(*bytes);
      Check(again.has_value());
      const auto& back = std::get<ErrorMessage>(*again);
      Check(back.code == e->code && back.message == e->message);
    }
  } else {
    const auto& r = std::get<Registered>(msg);
    Check(r.Validate().has_value());
    Registered copy = r;
    const auto bytes = Marshal(copy);
    Check(bytes.has_value());
    const auto again = DecodePanelMessage(*bytes);
    Check(again.has_value());
    const auto& back = std::get<Registered>(*again);
    Check(back.agent_id == r.agent_id && back.secret == r.secret);
  }
}

// The bytes as free text through the encoder: strict JSON that decodes to the cleaned text.
void CheckEncoded(std::string_view text) {
  ErrorMessage m;
  m.code = "c";
  m.message = std::string(text);
  const auto bytes = Marshal(m);
  Check(bytes.has_value());
  boost::json::error_code ec;
  const boost::json::value v = boost::json::parse(*bytes, ec);  // refuses invalid UTF-8
  Check(!ec && v.is_object());
  if (bytes->size() <= kMaxAgentRead) {
    const auto back = DecodePanelMessage(*bytes);
    Check(back.has_value());
    Check(std::get<ErrorMessage>(*back).message == Sanitize(text, kMaxMessageLen));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const auto msg = DecodePanelMessage(in);
  if (msg) {
    Check(in.size() <= kMaxAgentRead);
    CheckDecoded(*msg);
  } else {
    Check(!msg.error().text().empty());
  }

  // The passes on their own, without the size cap in front of them.
  const auto kind = PeekType(in);
  Registered r;
  const auto strict = DecodeInto(in, r);
  // Whatever the lenient pass refuses as a value, the strict pass refuses too, except data
  // after the value, which the strict pass reports as trailing data.
  if (!kind && strict) __builtin_trap();

  CheckEncoded(in);
  return 0;
}
