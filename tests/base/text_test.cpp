#include "base/text.hpp"

#include <gtest/gtest.h>

namespace orwen::base {
namespace {

TEST(DecodeRuneTest, RejectsOverlongAndTruncated) {
  EXPECT_EQ(DecodeRune("\xC0\xAF").size, 1u);          // overlong "/"
  EXPECT_EQ(DecodeRune("\xE2\x82").size, 1u);          // truncated
  EXPECT_EQ(DecodeRune("\xF4\x90\x80\x80").size, 1u);  // past U+10FFFF
  const auto euro = DecodeRune("\xE2\x82\xAC");
  EXPECT_EQ(euro.rune, U'\u20AC');
  EXPECT_EQ(euro.size, 3u);
}

TEST(TrimSpaceTest, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {" \t\v\f\r\n", ""},
      {"\xC2\x85"
       "a b\xE2\x80\x8A",
       "a b"},                              // NEL, hair space
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},   // line and paragraph separators
      {"\xEF\xBB\xBFx ", "\xEF\xBB\xBFx"},  // a byte-order mark is not white space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},   // nor is a zero-width space
      {" \xC2 ", "\xC2"},                   // an invalid byte stays
      {" \xE2\x80 ", "\xE2\x80"},           // and so does a truncated space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(LetterCaseTest, OnlyAsciiLettersFold) {
  EXPECT_EQ(ToLower("Permessage-DEFLATE \xC3\x84"), "permessage-deflate \xC3\x84");
  EXPECT_TRUE(EqualFold("Sec-WebSocket-Protocol", "sec-websocket-PROTOCOL"));
  EXPECT_FALSE(EqualFold("\xC3\x84", "\xC3\xA4"));  // A and a with diaeresis
  EXPECT_FALSE(EqualFold("ab", "abc"));
}

}  // namespace
}  // namespace orwen::base
