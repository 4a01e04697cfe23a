/*
 * Pins how a message from the panel is decoded: which bytes are accepted, which record comes out
 * and the exact text of each refusal listed. DecodePanelMessage runs the full path: the size
 * limit, a lenient pass that finds the type, a strict decode into the record of that kind, then
 * checks of its values. PeekType, DecodeInto and UnknownType are also called directly, to show
 * behaviour the full path hides. The larger tests are tables walked by one loop; an ASSERT guards
 * each result before it is dereferenced and ends the test at the first bad row.
 */
#include "protocol/internal/decode.hpp"

#include <gtest/gtest.h>

#include "protocol/codec.hpp"

namespace orwen::protocol {
namespace {

// The unit may be several bytes long and n counts units, so 300 times a two-byte character gives
// 600 bytes.
std::string Repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// An error message of exactly `size` bytes, padded in its "message" member.
std::string ErrorOfSize(std::size_t size) {
  // The fixed parts take 41 and 2 bytes, so a size of 4096 leaves 4053 for padding. The
  // subtraction is unsigned: a size below 43 would wrap to a huge count.
  const std::string head = R"({"type":"error","code":"busy","message":")";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'm') + tail;
}

// The boundary is tested from both sides: 4096 bytes is still accepted and one more byte of
// padding is refused.
TEST(DecodePanelMessageTest, SizeLimit) {
  const auto at_limit = DecodePanelMessage(ErrorOfSize(4096));
  ASSERT_TRUE(at_limit) << at_limit.error().text();
  // The 4053 padding characters come back as 256: a long text is cut, not refused, as long as the
  // whole message fits.
  EXPECT_EQ(std::get<ErrorMessage>(*at_limit).message, std::string(256, 'm'));

  const auto over = DecodePanelMessage(ErrorOfSize(4097));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(kErrTooLarge));
  EXPECT_EQ(over.error().text(), "protocol: message too large");
  // The size is checked before anything else, even for data that is not JSON.
  EXPECT_TRUE(DecodePanelMessage(std::string(5000, '[')).error().Is(kErrTooLarge));
}

TEST(DecodePanelMessageTest, AcceptedRegistrations) {
  const struct {
    const char* name;
    std::string data;
    std::string id, secret;
  } cases[] = {
      {"plain", R"({"type":"registered","agent_id":"ag-1","secret":"s3cr3t"})", "ag-1", "s3cr3t"},
      {"keys in any case", R"({"TYPE":"registered","Agent_ID":"ag-1","SECRET":"x"})", "ag-1", "x"},
      {"last duplicate wins", R"({"type":"registered","agent_id":"a","agent_id":"b","secret":"s"})",
       "b", "s"},
      {"escaped key and value", R"({"\u0074ype":"registered","agent_id":"\u0041","secret":"s"})",
       "A", "s"},
      {"white space around",
       " \r\n\t{ \"type\" : \"registered\" , \"agent_id\":\"a\",\"secret\""
       ":\"s\" }\n ",
       "a", "s"},
  };
  for (const auto& c : cases) {
    const auto got = DecodePanelMessage(c.data);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    // get_if points into got, so r must not outlive it; null means that another kind was decoded.
    const auto* r = std::get_if<Registered>(&*got);
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_EQ(r->agent_id, c.id) << c.name;
    EXPECT_EQ(r->secret, c.secret) << c.name;
  }
}

// Error text is repaired, not refused. Control characters are dropped, including DEL and U+0085,
// and a missing or null message becomes empty. The limit counts characters, not bytes: 300
// two-byte characters are cut to 256, which is 512 bytes. The stray FF and the unfinished C3
// become one U+FFFD each, and the "b" after them survives.
TEST(DecodePanelMessageTest, AcceptedErrorsAreCleaned) {
  // Some literals are split because a hex escape takes in every hex digit after it: "\xC3b" would
  // be a single escape, not C3 followed by b.
  const struct {
    const char* name;
    std::string data;
    std::string code, message;
  } cases[] = {
      {"plain", R"({"type":"error","code":"unauthorized","message":"bad credential"})",
       "unauthorized", "bad credential"},
      {"no message member", R"({"type":"error","code":"e2"})", "e2", ""},
      {"null message", R"({"type":"error","code":"e2","message":null})", "e2", ""},
      {"null after a value empties it",
       R"({"type":"error","message":"x","code":"e","Message":null})", "e", ""},
      {"controls removed", R"({"type":"error","code":"c","message":"a\nb\u0000c\u007f\u0085d"})",
       "c", "abcd"},
      {"cut to 256 characters",
       R"({"type":"error","code":"c","message":")" + Repeat("\u00e9", 300) + "\"}", "c",
       Repeat("\xC3\xA9", 256)},
      {"invalid UTF-8 read as U+FFFD",
       "{\"type\":\"error\",\"code\":\"c\",\"message\":\"a\xFF\xC3"
       "b\"}",
       "c",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
      {"other members ignored by the peek are still members here",
       R"({"message":"m","code":"c","type":"error"})", "c", "m"},
  };
  for (const auto& c : cases) {
    const auto got = DecodePanelMessage(c.data);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    const auto* e = std::get_if<ErrorMessage>(&*got);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->code, c.code) << c.name;
    EXPECT_EQ(e->message, c.message) << c.name;
  }
}

// The rows are grouped by the stage that refuses them, and a row for a later stage must get
// through the earlier ones. An error message with a "secret" member has a known type, so it is the
// strict pass that rejects it.
TEST(DecodePanelMessageTest, Refusals) {
  // Offsets count bytes from 0. The object in the "second value" row fills bytes 0 to 26 and a
  // space byte 27, so the next value is reported at 28. In the nesting row the object is level 1
  // and the brackets start at byte 5, so byte 36 opens level 33, the first one refused.
  const struct {
    const char* name;
    std::string data;
    // An unknown kind is cut to 32 bytes, not characters: 31 times "k" and a two-byte character
    // leave a lone C3, shown as \xc3. The kind is compared with case, unlike the name of the
    // member that holds it.
    std::string want;
  } cases[] = {
      // Kind
      {"kind in other case", R"({"type":"Error","code":"x"})",
       R"(protocol: unknown message type "Error")"},
      {"kind in capitals", R"({"type":"ERROR","code":"x"})",
       R"(protocol: unknown message type "ERROR")"},
      {"agent kind", R"({"type":"metrics"})", R"(protocol: unknown message type "metrics")"},
      {"no type", R"({"code":"x"})", R"(protocol: unknown message type "")"},
      {"empty object", "{}", R"(protocol: unknown message type "")"},
      {"null type", R"({"type":null})", R"(protocol: unknown message type "")"},
      {"null message", "null", R"(protocol: unknown message type "")"},
      {"long kind cut to 32 bytes", R"({"type":")" + Repeat("k", 40) + "\"}",
       "protocol: unknown message type \"" + Repeat("k", 32) + "\""},
      {"cut inside a character", R"({"type":")" + Repeat("k", 31) + "\u00e9\"}",
       "protocol: unknown message type \"" + Repeat("k", 31) + "\\xc3\""},
      {"kind with control", R"({"type":"a\tb"})", R"(protocol: unknown message type "a\tb")"},
      // Shape, seen by the lenient pass
      {"array", R"([{"type":"error"}])", "protocol: json: the message is an array, not an object"},
      {"string", R"("error")", "protocol: json: the message is a string, not an object"},
      {"number", "42", "protocol: json: the message is a number, not an object"},
      {"boolean", "true", "protocol: json: the message is a boolean, not an object"},
      {"type not a string", R"({"type":1})",
       R"(protocol: json: member "type" of the message holds a number, not a string)"},
      {"type an object", R"({"Type":{"type":"error"}})",
       R"(protocol: json: member "Type" of the message holds an object, not a string)"},
      {"second value", R"({"type":"error","code":"x"} {})",
       "protocol: json: unexpected character '{' after the value at offset 28"},
      {"trailing garbage", "{\"type\":\"error\",\"code\":\"x\"}\n\x01",
       "protocol: json: unexpected byte 0x01 after the value at offset 28"},
      // Syntax, with the position of the fault
      {"empty", "", "protocol: json: unexpected end of input at offset 0"},
      {"only white space", "  \n", "protocol: json: unexpected end of input at offset 3"},
      {"unterminated", R"({"type":"error")",
       "protocol: json: unexpected end of input at offset 15"},
      {"trailing comma", R"({"type":"error",})",
       "protocol: json: invalid character '}' at offset 16"},
      {"raw control in string", "{\"type\":\"err\x01\"}",
       "protocol: json: invalid byte 0x01 at offset 12"},
      {"single quotes", "{'type':'error'}", "protocol: json: invalid character ''' at offset 1"},
      {"syntax beats an earlier type error", R"({"type":1,})",
       "protocol: json: invalid character '}' at offset 10"},
      {"unpaired high surrogate escape", R"({"type":"\ud800"})",
       "protocol: json: invalid character '\"' at offset 15"},
      {"unpaired low surrogate escape", R"({"type":"\udc00"})",
       "protocol: json: invalid UTF-16 surrogate in an escape at offset 14"},
      {"short unicode escape", R"({"type":"\u12"})",
       "protocol: json: invalid \\u escape at offset 13"},
      {"bad escape", R"({"type":"\x"})", "protocol: json: invalid character 'x' at offset 10"},
      {"nesting too deep", R"({"a":)" + std::string(40, '[') + std::string(40, ']') + "}",
       "protocol: json: values nested too deeply at offset 36"},
      // Strict pass
      {"unknown member", R"({"type":"registered","agent_id":"a","secret":"s","extra":1})",
       R"(protocol: json: unknown member "extra" in a registered message)"},
      {"member of the other kind", R"({"type":"error","code":"c","secret":"s"})",
       R"(protocol: json: unknown member "secret" in an error message)"},
      {"wrong member type", R"({"type":"error","code":5})",
       R"(protocol: json: member "code" of an error message holds a number, not a string)"},
      {"array member", R"({"type":"registered","agent_id":["a"],"secret":"s"})",
       R"(protocol: json: member "agent_id" of a registered message holds an array, not a string)"},
      // Checks of the decoded record
      {"empty code", R"({"type":"error","code":"","message":"m"})",
       R"(protocol: invalid error code "")"},
      {"missing code", R"({"type":"error"})", R"(protocol: invalid error code "")"},
      {"bad code shown escaped", R"({"type":"error","code":"a\"b\n"})",
       R"(protocol: invalid error code "a\"b\n")"},
      {"no secret", R"({"type":"registered","agent_id":"a"})", "protocol: invalid secret"},
      {"full stop in identity", R"({"type":"registered","agent_id":"a.b","secret":"s"})",
       "protocol: invalid agent_id"},
      {"both invalid", R"({"type":"registered","agent_id":"","secret":"top secret"})",
       "protocol: invalid agent_id"},
  };
  for (const auto& c : cases) {
    const auto got = DecodePanelMessage(c.data);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
    // A caller that tests for the size error must not mistake a malformed message for an oversized
    // one.
    EXPECT_FALSE(got.error().Is(kErrTooLarge)) << c.name;
  }
}

// An invalid error code is quoted in its error, but a secret must not be. The space makes this one
// invalid, and searching for its first word also catches a partial quote.
TEST(DecodePanelMessageTest, RejectedSecretNeverAppearsInTheError) {
  const auto got =
      DecodePanelMessage(R"({"type":"registered","agent_id":"ok","secret":"hunter 2"})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text().find("hunter"), std::string::npos);
}

// An absent or null type gives an empty string, not an error. The last match in any case wins, so
// "TYPE" after "type" decides and a later null clears an earlier value. Other members are skipped
// whatever they hold, even 1.5e999, which is beyond the range of a double.
TEST(PeekTypeTest, OnlyTheTopLevelTypeCounts) {
  const struct {
    std::string data;
    std::string want;
  } cases[] = {
      {R"({"a":{"type":"registered"},"type":"error"})", "error"},
      {R"({"type":"error","a":[{"type":"registered"}],"b":null,"c":1.5e999})", "error"},
      {R"({"type":"registered","extra":{"deep":[1,2,{"x":true}]}})", "registered"},
      {R"({"type":"error","TYPE":"registered"})", "registered"},
      {R"({"type":"error","type":null})", ""},
      {"{\"type\":\"\xFF\"}", "\xEF\xBF\xBD"},
      {R"({"typ":"error","types":"error"})", ""},
  };
  for (const auto& c : cases) {
    const auto got = PeekType(c.data);
    ASSERT_TRUE(got) << c.data << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.data;
  }
}

// This is the strict step alone, so a missing type or secret passes, and so does a bare null. What
// follows the value is not parsed: "x" and "{" give the same error, while a fault inside the value
// is reported ahead of trailing data.
TEST(DecodeIntoTest, TrailingDataAfterTheFirstValue) {
  const struct {
    std::string data;
    std::string want;  // empty: accepted
  } cases[] = {
      {R"({"type":"registered","agent_id":"a","secret":"s"})", ""},
      {"{\"agent_id\":\"a\"} \n", ""},
      {"null", ""},
      {R"({"agent_id":"a"} {})", "protocol: trailing data after message"},
      {R"({"agent_id":"a"}x)", "protocol: trailing data after message"},
      {R"({"agent_id":"a"} {)", "protocol: trailing data after message"},
      {R"({"agent_id":"a",})", "protocol: json: invalid character '}' at offset 16"},
      {R"({"agent_id":1} x)",
       R"(protocol: json: member "agent_id" of a registered message holds a number, not a string)"},
  };
  for (const auto& c : cases) {
    // The markers expose a write by a failed decode: with trailing data, "a" was already a valid
    // agent_id, yet "kept" must remain.
    Registered r{.agent_id = "kept", .secret = "kept"};
    const auto st = DecodeInto(c.data, r);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.data << ": " << st.error().text();
      continue;
    }
    ASSERT_FALSE(st) << c.data;
    EXPECT_EQ(st.error().text(), c.want) << c.data;
    EXPECT_EQ(r.agent_id, "kept") << "a failed decode leaves the record alone";
  }
}

// The cut leaves no mark: 33 times "x" reads the same as 32.
TEST(UnknownTypeTest, Text) {
  EXPECT_EQ(UnknownType("").text(), R"(protocol: unknown message type "")");
  EXPECT_EQ(UnknownType(Repeat("x", 33)).text(),
            "protocol: unknown message type \"" + Repeat("x", 32) + "\"");
}

TEST(CodecRoundTripTest, PanelMessagesSurviveMarshalAndDecode) {
  AnyMessage msgs[] = {Registered{.agent_id = "id-1", .secret = "!~s"},
                       ErrorMessage{.code = "rate_limited", .message = "slow <down> & \"wait\""}};
  for (auto& m : msgs) {
    const auto bytes = Marshal(m);
    ASSERT_TRUE(bytes);
    const auto back = DecodePanelMessage(*bytes);
    ASSERT_TRUE(back) << *bytes << ": " << back.error().text();
    if (auto* r = std::get_if<Registered>(&m)) {
      EXPECT_EQ(std::get<Registered>(*back).agent_id, r->agent_id);
      EXPECT_EQ(std::get<Registered>(*back).secret, r->secret);
    } else {
      EXPECT_EQ(std::get<ErrorMessage>(*back).message, std::get<ErrorMessage>(m).message);
    }
  }
}

}  // namespace
}  // namespace orwen::protocol
