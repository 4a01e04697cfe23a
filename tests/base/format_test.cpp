/*
 * Checks two text forms, quoted strings and compact durations, against tables of exact results.
 */
#include "base/format.hpp"

#include <gtest/gtest.h>

using namespace orwen::base;
using namespace std::chrono_literals;

// Valid UTF-8 that is printable stays as it is; other characters become an escape for their code
// point. Bytes that do not form valid UTF-8 are escaped one by one, so "\xFF" followed by "a"
// gives \xff and then a plain a.
TEST(QuoteTest, EscapesWhatIsNotShownAsIs) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"eth0", R"("eth0")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl\r", R"("tab\there\nnl\r")"},
      {std::string("\0\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"\xEF\xBB\xBFSERVER", R"("\ufeffSERVER")"},  // byte-order mark
      {"\xC2\xA0", R"("\u00a0")"},                  // no-break space
      {"\xC2\x85", R"("\u0085")"},                  // next line (C1 control)
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},  // printable non-ASCII stays
      {"\xFF"
       "a\xC3",
       R"("\xffa\xc3")"},                       // invalid UTF-8 bytes
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},    // encoded surrogate is invalid
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // language tag (format character)
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Below one second a single unit is used. Above that, smaller units stay once a larger one
// appears: 1h gives "1h0m0s", and 61001ms is one minute plus 1.001 s. Hours do not roll over into
// days.
TEST(FormatDurationTest, CompactForm) {
  struct Case {
    Duration d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {850ms, "850ms"},
      {1500ms, "1.5s"},
      {10s, "10s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {-2s, "-2s"},
      {1234567ns, "1.234567ms"},
      {61001ms, "1m1.001s"},
      {25h + 1s, "25h0m1s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}
