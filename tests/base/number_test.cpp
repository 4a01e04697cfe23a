/*
 * Checks number parsing from text: the whole text must be a number, and errors quote it. The
 * optional arguments are the base and the width in bits for ParseUint, and the width alone for
 * ParseInt. Failures are of two kinds, malformed and out of range.
 */
#include "base/number.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace orwen::base {
namespace {

// Accepts any result type. An unexpected success turns into a visible mismatch instead of a read
// of an error that is not there.
std::string ErrorText(const auto& result) { return result ? "<no error>" : result.error().text(); }

TEST(NumberParsingTest, ValuesAndErrorsNamingTheText) {
  EXPECT_EQ(ParseUint("42").value(), 42u);
  EXPECT_EQ(ParseUint("18446744073709551615").value(), UINT64_MAX);
  // Base 0 takes the base from the prefix: 0x or 0X is hexadecimal and a leading 0 is octal, so
  // "017" is 1 * 8 + 7 = 15.
  EXPECT_EQ(ParseUint("0x41", 0, 8).value(), 0x41u);
  EXPECT_EQ(ParseUint("0XD0C", 0, 16).value(), 0xd0cu);
  EXPECT_EQ(ParseUint("017", 0).value(), 15u);
  EXPECT_EQ(ParseUint("0", 0).value(), 0u);
  EXPECT_EQ(ParseInt("-5").value(), -5);
  EXPECT_EQ(ParseInt("+5").value(), 5);
  EXPECT_EQ(ParseInt("-2147483648", 32).value(), INT32_MIN);
  EXPECT_DOUBLE_EQ(ParseFloat("0.50").value(), 0.5);
  EXPECT_DOUBLE_EQ(ParseFloat("+1e3").value(), 1000);

  // "0x141" is 321, above the 255 that 8 bits can hold, so it is out of range, while a bare "0x"
  // has no digits and is malformed.
  struct Case {
    std::string name;
    Result<std::uint64_t> got;
    std::string want;
  } bad[] = {
      {"letters", ParseUint("12x"), R"(invalid number "12x")"},
      {"empty", ParseUint(""), R"(invalid number "")"},
      {"sign", ParseUint("-1"), R"(invalid number "-1")"},
      {"space", ParseUint(" 1"), R"(invalid number " 1")"},
      {"too big", ParseUint("18446744073709551616"),
       R"(number out of range "18446744073709551616")"},
      {"too big for 8 bits", ParseUint("0x141", 0, 8), R"(number out of range "0x141")"},
      {"bare prefix", ParseUint("0x", 0), R"(invalid number "0x")"},
  };
  for (const Case& c : bad) {
    EXPECT_EQ(ErrorText(c.got), c.want) << c.name;
    // The kind of failure is told by identity, not by the wording.
    EXPECT_TRUE(
        c.got.error().Is(c.want.starts_with("invalid") ? kErrInvalidNumber : kErrNumberOutOfRange))
        << c.name;
  }
  // One more than the largest 32-bit signed value; its negative is still accepted above.
  EXPECT_EQ(ErrorText(ParseInt("2147483648", 32)), R"(number out of range "2147483648")");
  EXPECT_EQ(ErrorText(ParseInt("--1")), R"(invalid number "--1")");
  EXPECT_EQ(ErrorText(ParseFloat("1.5kB")), R"(invalid number "1.5kB")");
  EXPECT_EQ(ErrorText(ParseFloat("+-1")), R"(invalid number "+-1")");
}

// Ports run from 1 to 65535 and are read as decimal, so the leading zero in "0443" does not select
// octal. A sign or a space is refused.
TEST(NumberParsingTest, Ports) {
  EXPECT_EQ(ParsePort("1").value(), 1);
  EXPECT_EQ(ParsePort("65535").value(), 65535);
  EXPECT_EQ(ParsePort("0443").value(), 443);
  for (const char* bad : {"0", "65536", "", "+80", "80 ", "http"}) {
    EXPECT_FALSE(ParsePort(bad)) << bad;
  }
}

}  // namespace
}  // namespace orwen::base
