// The opening-handshake rules on tables of header texts: what the agent may send, and which of
// the server's answers it accepts, with the exact reason for each refusal.

#include "net/internal/handshake.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.hpp"

namespace orwen::net {
namespace {

// The reason for a refusal, or nothing when the rule accepted.
template <typename T>
std::optional<std::string> Refusal(const base::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error().text();
}

TEST(StatusTextTest, KnownStatusesCarryTheirReasonOthersOnlyTheNumber) {
  const struct {
    unsigned status;
    const char* want;
  } cases[] = {
      {101, "HTTP 101 Switching Protocols"},
      {200, "HTTP 200 OK"},
      {400, "HTTP 400 Bad Request"},
      {401, "HTTP 401 Unauthorized"},
      {403, "HTTP 403 Forbidden"},
      {404, "HTTP 404 Not Found"},
      {407, "HTTP 407 Proxy Authentication Required"},
      {426, "HTTP 426 Upgrade Required"},
      {429, "HTTP 429 Too Many Requests"},
      {502, "HTTP 502 Bad Gateway"},
      {503, "HTTP 503 Service Unavailable"},
      // No reason phrase known: the number alone, never a placeholder text.
      {0, "HTTP 0"},
      {299, "HTTP 299"},
      {418, "HTTP 418"},
      {600, "HTTP 600"},
      {1000, "HTTP 1000"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusText(c.status), c.want) << c.status;
}

TEST(IsSafeHeaderValueTest, ControlCharactersButTabAreRefused) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view value;
    bool safe;
  } cases[] = {
      {"", true},
      {"Bearer agent:id.secret", true},
      {"a\tb", true},                  // tab is whitespace inside a field value
      {"caf\xc3\xa9 \x80\xff", true},  // bytes above ASCII are opaque field content
      {"~!#$%&'*+-.^_`|", true},
      {"a\rb", false},
      {"a\nb", false},
      {"a\r\nX-Injected: 1", false},
      {"a\0b"sv, false},
      {"a\x7f", false},
      {"\x01", false},
      {"\x1f", false},
      {"tail\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSafeHeaderValue(c.value), c.safe) << base::Quote(c.value);
  }
}

TEST(SubprotocolOfferTest, TokensJoinedOthersRefused) {
  const struct {
    std::vector<std::string> subprotocols;
    const char* offer;
    const char* error;
  } cases[] = {
      {{}, "", nullptr},
      {{"orwen.v1"}, "orwen.v1", nullptr},
      {{"orwen.v2", "orwen.v1"}, "orwen.v2, orwen.v1", nullptr},
      {{"a!#$%&'*+-.^_`|~9"}, "a!#$%&'*+-.^_`|~9", nullptr},
      {{""}, nullptr, "websocket: invalid subprotocol \"\""},
      {{"orwen v1"}, nullptr, "websocket: invalid subprotocol \"orwen v1\""},
      {{"orwen.v1,orwen.v2"}, nullptr, "websocket: invalid subprotocol \"orwen.v1,orwen.v2\""},
      {{"orwen.v1", "v2;q=1"}, nullptr, "websocket: invalid subprotocol \"v2;q=1\""},
      {{"x\r\nEvil: 1"}, nullptr, "websocket: invalid subprotocol \"x\\r\\nEvil: 1\""},
      {{"caf\xc3\xa9"}, nullptr, "websocket: invalid subprotocol \"caf\xc3\xa9\""},
      {{"a\"b"}, nullptr, "websocket: invalid subprotocol \"a\\\"b\""},
  };
  for (const auto& c : cases) {
    const auto got = SubprotocolOffer(c.subprotocols);
    const std::string label = c.subprotocols.empty() ? "(none)" : c.subprotocols.back();
    if (c.error != nullptr) {
      EXPECT_EQ(Refusal(got), c.error) << label;
    } else {
      ASSERT_TRUE(got) << label << ": " << got.error().text();
      EXPECT_EQ(*got, c.offer) << label;
    }
  }
}

TEST(CheckSelectedSubprotocolTest, AtMostOneOfTheOffered) {
  const std::vector<std::string> one = {"orwen.v1"};
  const std::vector<std::string> two = {"orwen.v2", "orwen.v1"};
  const std::string not_offered =
      "websocket: the server selected a subprotocol that was not offered: ";
  const std::string several = "websocket: the server selected several subprotocols";
  const struct {
    const char* name;
    std::vector<std::string_view> answers;  // one per Sec-WebSocket-Protocol field
    const std::vector<std::string>* offered;
    const char* selected;  // nullptr: refused with `error`
    std::string error;
  } cases[] = {
      {"no field", {}, &one, "", ""},
      {"an empty field", {""}, &one, "", ""},
      {"the offered one", {"orwen.v1"}, &one, "orwen.v1", ""},
      {"the second offered one", {"orwen.v1"}, &two, "orwen.v1", ""},
      // Matched without regard to letter case and reported as the server wrote it: the protocol
      // layer above decides whether it speaks that spelling.
      {"another letter case", {"ORWEN.V1"}, &one, "ORWEN.V1", ""},
      {"another letter case, two offered", {"Orwen.V2"}, &two, "Orwen.V2", ""},
      {"one not offered", {"orwen.v3"}, &two, nullptr, not_offered + "\"orwen.v3\""},
      {"nothing was offered", {"orwen.v1"}, nullptr, nullptr, not_offered + "\"orwen.v1\""},
      {"a list", {"orwen.v2, orwen.v1"}, &two, nullptr, not_offered + "\"orwen.v2, orwen.v1\""},
      {"a prefix of the offered one", {"orwen"}, &one, nullptr, not_offered + "\"orwen\""},
      {"several fields", {"orwen.v2", "orwen.v1"}, &two, nullptr, several},
      {"the same field twice", {"orwen.v1", "orwen.v1"}, &one, nullptr, several},
      {"an empty field and another", {"", "orwen.v1"}, &one, nullptr, several},
  };
  const std::vector<std::string> none;
  for (const auto& c : cases) {
    const auto got = CheckSelectedSubprotocol(c.answers, c.offered ? *c.offered : none);
    if (c.selected == nullptr) {
      EXPECT_EQ(Refusal(got), c.error) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.selected) << c.name;
    }
  }
}

// The answers to an offer of plain "permessage-deflate" the agent accepts, and whether each asks
// it to compress every message on its own.
TEST(CheckExtensionsAnswerTest, AcceptedAnswers) {
  struct Case {
    std::string answer;
    bool deflate_offered;
    bool no_context_takeover;
  };
  std::vector<Case> cases = {
      {"", true, false},
      {"", false, false},
      {"permessage-deflate", true, false},
      {"PerMessage-Deflate", true, false},
      {"permessage-deflate; server_no_context_takeover", true, false},
      {"permessage-deflate; client_no_context_takeover", true, true},
      {"permessage-deflate;client_no_context_takeover;server_no_context_takeover", true, true},
      {"permessage-deflate; Client_No_Context_Takeover", true, true},
      {"permessage-deflate; server_max_window_bits=\"10\"", true, false},  // quoted-string form
      {"permessage-deflate ; server_max_window_bits = 10 ;client_no_context_takeover", true, true},
      // The fields of several Sec-WebSocket-Extensions headers joined with "," may leave empty
      // list elements, which the list syntax allows.
      {",permessage-deflate, ", true, false},
      {" , ", true, false},
  };
  for (int bits = 8; bits <= 15; ++bits) {
    for (const char* name : {"server_max_window_bits", "client_max_window_bits"}) {
      cases.push_back(
          {"permessage-deflate; " + std::string(name) + "=" + std::to_string(bits), true, false});
    }
  }
  for (const auto& c : cases) {
    const auto got = CheckExtensionsAnswer(c.answer, c.deflate_offered);
    ASSERT_TRUE(got) << base::Quote(c.answer) << ": " << got.error().text();
    EXPECT_EQ(*got, c.no_context_takeover) << base::Quote(c.answer);
  }
}

// Answers that fail the dial: the server would send frames the agent cannot read, or expects
// frames the agent would not send.
TEST(CheckExtensionsAnswerTest, RefusedAnswersAndTheirReasons) {
  struct Case {
    std::string answer;
    bool deflate_offered;
    std::string error;
  };
  std::vector<Case> cases = {
      {"x-webkit-deflate-frame", true,
       "websocket: the server selected an extension that was not offered: "
       "\"x-webkit-deflate-frame\""},
      {"x-foo, permessage-deflate", true,
       "websocket: the server selected an extension that was not offered: \"x-foo\""},
      {"permessage-deflate, x-foo; a=1", true,
       "websocket: the server selected an extension that was not offered: \"x-foo\""},
      {"permessage-deflate", false,
       "websocket: the server selected an extension that was not offered: "
       "\"permessage-deflate\""},
      {"permessage-deflate, permessage-deflate", true,
       "websocket: the server selected permessage-deflate twice"},
      {"permessage-deflate; client_no_context_takeover, PERMESSAGE-DEFLATE", true,
       "websocket: the server selected permessage-deflate twice"},
      {"permessage-deflate; server_no_context_takeover=1", true,
       "websocket: permessage-deflate parameter \"server_no_context_takeover\" takes no value"},
      {"permessage-deflate; client_no_context_takeover=true", true,
       "websocket: permessage-deflate parameter \"client_no_context_takeover\" takes no value"},
      {"permessage-deflate; client_no_context_takeover=\"\"", true,
       "websocket: permessage-deflate parameter \"client_no_context_takeover\" takes no value"},
      {"permessage-deflate; client_no_context_takeover; client_no_context_takeover", true,
       "websocket: repeated permessage-deflate parameter \"client_no_context_takeover\""},
      {"permessage-deflate; server_max_window_bits=10; SERVER_MAX_WINDOW_BITS=10", true,
       "websocket: repeated permessage-deflate parameter \"server_max_window_bits\""},
      {"permessage-deflate; client_max_window_bits=9; client_max_window_bits=12", true,
       "websocket: repeated permessage-deflate parameter \"client_max_window_bits\""},
      {"permessage-deflate; mystery", true,
       "websocket: unknown permessage-deflate parameter \"mystery\""},
      {"permessage-deflate; client_no_context_takeover; x=1", true,
       "websocket: unknown permessage-deflate parameter \"x\""},
  };
  // Window bits: a decimal integer from 8 to 15 without leading zeros, always with a value in
  // an answer.
  for (const char* value :
       {"=7", "=16", "=08", "=0", "=abc", "=1000", "=-9", "=+9", "=9a", "=\"\"", "=\"08\"", ""}) {
    for (const char* name : {"server_max_window_bits", "client_max_window_bits"}) {
      cases.push_back(
          {"permessage-deflate; " + std::string(name) + value, true,
           "websocket: invalid permessage-deflate parameter \"" + std::string(name) + "\""});
    }
  }
  // Text outside the list syntax: nothing after it may be skipped unseen (a
  // client_no_context_takeover behind a stray character would leave the server unable to read
  // what the agent sends).
  for (const char* answer : {
           "@@@",
           "permessage-deflate;;client_no_context_takeover",
           "permessage-deflate garbage",
           "permessage-deflate; client_no_context_takeover garbage",
           "permessage-deflate, @; client_no_context_takeover",
           "permessage-deflate; =1",
           "permessage-deflate; server_max_window_bits=",
           "permessage-deflate; server_max_window_bits=\"10",
           "permessage-deflate; server_max_window_bits=10 11",
           "permessage-deflate;",
           ";client_no_context_takeover",
           "permessage-deflate\r\n; client_no_context_takeover",
       }) {
    cases.push_back(
        {answer, true,
         "websocket: malformed Sec-WebSocket-Extensions answer: " + base::Quote(answer)});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(Refusal(CheckExtensionsAnswer(c.answer, c.deflate_offered)), c.error)
        << base::Quote(c.answer) << (c.deflate_offered ? "" : " (deflate not offered)");
  }
}

}  // namespace
// An answer's lists may be split over several fields of one name: the checks see all of them.
TEST(CheckUpgradeAnswerTest, ListsSplitOverSeveralFieldsAreCheckedWhole) {
  const std::vector<std::string> offered = {"orwen.v1"};
  struct Case {
    std::string name;
    std::vector<std::string_view> protocols, extensions;
    std::optional<std::string> error;  // none: accepted
    bool no_context_takeover = false;
  };
  const Case cases[] = {
      {"one of each", {"orwen.v1"}, {"permessage-deflate"}, std::nullopt},
      {"each message compressed on its own",
       {"orwen.v1"},
       {"permessage-deflate; client_no_context_takeover"},
       std::nullopt,
       true},
      {"deflate twice over two fields",
       {"orwen.v1"},
       {"permessage-deflate", "permessage-deflate"},
       "websocket: the server selected permessage-deflate twice"},
      {"an unoffered extension in the second field",
       {"orwen.v1"},
       {"permessage-deflate", "x-foo"},
       "websocket: the server selected an extension that was not offered: \"x-foo\""},
      {"no subprotocol, no extension", {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = CheckUpgradeAnswer(c.protocols, c.extensions, offered, true);
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), *c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->subprotocol, c.protocols.empty() ? "" : "orwen.v1") << c.name;
    EXPECT_EQ(got->no_context_takeover, c.no_context_takeover) << c.name;
  }
}

}  // namespace orwen::net
