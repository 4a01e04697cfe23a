/*
 * Pins the exact bytes Marshal writes for each kind of message: member order, which members are
 * left out, number notation and string escapes. Tests fill a record, pass it through MarshalOk and
 * compare the whole text, so a harmless-looking change of order or spacing fails here too. Floats
 * are tried through cpu_percent and strings through the message of an error record, which stand
 * for the other members of those types. Refused values call Marshal directly, since MarshalOk
 * treats a failure as a test failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "protocol/codec.hpp"

namespace orwen::protocol {
namespace {

// The parameter is a plain auto& so that it binds to const and non-const records and to the
// variant. On failure it returns an empty string, so the caller's comparison fails as well instead
// of dereferencing an error.
std::string MarshalOk(auto& m) {
  auto out = Marshal(m);
  EXPECT_TRUE(out) << (out ? "" : out.error().text());
  return out ? *out : std::string();
}

// ts and mono_ms are written even when zero; the other members are optional and leave no trace
// when unset.
TEST(MarshalMetricsTest, MandatoryMembersOnly) {
  Metrics m;
  m.ts = 1700000000;
  m.mono_ms = 0;
  EXPECT_EQ(MarshalOk(m), R"({"type":"metrics","ts":1700000000,"mono_ms":0})");
}

// Zeros are written once a member is set, and 1.0 appears as 1. Marshal doesn't judge the figures:
// a swap_used of 2 above a swap_total of 1 goes out as it is.
TEST(MarshalMetricsTest, AllMembersInFieldOrder) {
  Metrics m;
  m.ts = -1;
  m.mono_ms = 9223372036854775807;
  m.cpu_percent = 12.5;
  m.mem_total = 0;
  m.mem_used = 0;
  m.swap_total = 1;
  m.swap_used = 2;
  m.load1 = 0.25;
  m.load5 = 1;
  m.load15 = 0;
  m.disk_total = 3;
  m.disk_used = 4;
  m.disk_free = 18446744073709551615u;
  m.net = std::map<std::string, NetCounters>{{"eth1", {1, 2}}, {"eth0", {3, 4}}, {"bond0", {5, 6}}};
  m.uptime = 0;
  EXPECT_EQ(MarshalOk(m),
            R"({"type":"metrics","ts":-1,"mono_ms":9223372036854775807,"cpu_percent":12.5,)"
            R"("mem_total":0,"mem_used":0,"swap_total":1,"swap_used":2,"load1":0.25,"load5":1,)"
            R"("load15":0,"disk_total":3,"disk_used":4,"disk_free":18446744073709551615,)"
            R"("net":{"bond0":{"rx":5,"tx":6},"eth0":{"rx":3,"tx":4},"eth1":{"rx":1,"tx":2}},)"
            R"("uptime":0})");
}

// An unset net and a set but empty one give the same text, so a receiver can't tell them apart. A
// number that is set to zero does stay.
TEST(MarshalMetricsTest, AbsentOrEmptyNetIsLeftOut) {
  Metrics m;
  m.mem_total = 0;
  m.mem_used = 0;
  const std::string want = R"({"type":"metrics","ts":0,"mono_ms":0,"mem_total":0,"mem_used":0})";
  EXPECT_EQ(MarshalOk(m), want);
  m.net.emplace();
  EXPECT_EQ(MarshalOk(m), want);
}

// The order is that of std::map, by byte value: B (0x42) comes before a (0x61) and b (0x62).
TEST(MarshalMetricsTest, InterfaceNamesAreEscapedAndSortedByBytes) {
  Metrics m;
  m.net = std::map<std::string, NetCounters>{{"b", {0, 0}}, {"B", {0, 0}}, {"a<", {0, 0}}};
  EXPECT_EQ(MarshalOk(m), R"({"type":"metrics","ts":0,"mono_ms":0,"net":{"B":{"rx":0,"tx":0},)"
                          R"("a\u003c":{"rx":0,"tx":0},"b":{"rx":0,"tx":0}}})");
}

// Plain notation runs from 1e-6 up to below 1e21; outside it the exponent has a sign and no
// leading zero, as in 9.99e-7 and 1e+21. Digits are the fewest that read back as the same double,
// padded with zeros: 123456789012345678901 becomes 123456789012345680000. The literal
// 9007199254740993 is 2^53 + 1, which a double can't hold, so it is already ...992 before Marshal
// sees it.
TEST(MarshalFloatTest, ShortestFormInPlainOrExponentNotation) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {100, "100"},
      {12.5, "12.5"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {-2.5, "-2.5"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {-1e-300, "-1e-300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) {
    Metrics m;
    m.cpu_percent = c.v;
    const std::string out = MarshalOk(m);
    const std::string want =
        std::string(R"({"type":"metrics","ts":0,"mono_ms":0,"cpu_percent":)") + c.want + "}";
    EXPECT_EQ(out, want) << c.want;
    // The text reads back as the same value.
    EXPECT_EQ(std::strtod(c.want, nullptr), c.v) << c.want;
  }
}

// JSON has no form for NaN or infinity, so one such value fails the whole message, and the error
// names the member that holds it.
TEST(MarshalFloatTest, NonFiniteIsRefusedWithNoOutput) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    void (*set)(Metrics&, double);
    double v;
    const char* want;
  } cases[] = {
      {[](Metrics& m, double v) { m.cpu_percent = v; }, nan,
       R"(json: unsupported value NaN in "cpu_percent")"},
      {[](Metrics& m, double v) { m.load1 = v; }, inf,
       R"(json: unsupported value +Inf in "load1")"},
      {[](Metrics& m, double v) { m.load15 = v; }, -inf,
       R"(json: unsupported value -Inf in "load15")"},
  };
  for (const auto& c : cases) {
    Metrics m;
    c.set(m, c.v);
    const auto out = Marshal(m);
    ASSERT_FALSE(out) << c.want;
    EXPECT_EQ(out.error().text(), c.want);
  }
}

// Escaping < > & and U+2028/2029 goes beyond what JSON requires. Invalid UTF-8 is replaced byte by
// byte, so the three bytes of an encoded surrogate give three U+FFFD. The row that starts with a
// NUL passes its length, because a C string would end there.
TEST(MarshalStringTest, Escapes) {
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "web-01.example", "web-01.example"},
      {"quote and backslash", R"(a"b\c)", R"(a\"b\\c)"},
      {"short control forms", "\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {"other controls in lower-case hex", std::string("\x00\x01\x1b\x1f", 4),
       R"(\u0000\u0001\u001b\u001f)"},
      {"DEL stays", "\x7f", "\x7f"},
      {"html characters", "<a&b>", R"(\u003ca\u0026b\u003e)"},
      {"line and paragraph separators", "x\xE2\x80\xA8y\xE2\x80\xA9z", R"(x\u2028y\u2029z)"},
      {"other non-ASCII unchanged", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xC2\x85",
       "caf\xC3\xA9 \xF0\x9F\x98\x80 \xC2\x85"},
      {"invalid bytes become U+FFFD each",
       "a\xFF\xFE"
       "b\xC3",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"surrogate encoding is invalid", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    ErrorMessage m{.code = "c", .message = c.in};
    EXPECT_EQ(MarshalOk(m), R"({"type":"error","code":"c","message":")" + c.want + "\"}") << c.name;
  }
}

// Unlike in Metrics, nothing is optional here: unknown strings go out empty and an unknown count
// as 0.
TEST(MarshalHostInfoTest, EveryMemberIsWrittenEvenWhenUnknown) {
  HostInfo h;
  h.agent_version = "1.2.3";
  h.interval_ms = 5000;
  EXPECT_EQ(MarshalOk(h),
            R"({"type":"host_info","hostname":"","os":"","platform":"","platform_version":"",)"
            R"("kernel":"","arch":"","cpu_model":"","cpu_cores":0,"agent_version":"1.2.3",)"
            R"("interval_ms":5000})");
}

TEST(MarshalHostInfoTest, FullDescriptionWithEscapedName) {
  HostInfo h{.hostname = "db<1>&2",
             .os = "linux",
             .platform = "debian",
             .platform_version = "12.4",
             .kernel = "6.1.0-17-amd64",
             .arch = "x86_64",
             .cpu_model = "Intel(R) Xeon(R) \"Gold\"",
             .cpu_cores = 16,
             .agent_version = "0.1.0",
             .interval_ms = 60000};
  EXPECT_EQ(MarshalOk(h),
            R"({"type":"host_info","hostname":"db\u003c1\u003e\u00262","os":"linux",)"
            R"("platform":"debian","platform_version":"12.4","kernel":"6.1.0-17-amd64",)"
            R"("arch":"x86_64","cpu_model":"Intel(R) Xeon(R) \"Gold\"","cpu_cores":16,)"
            R"("agent_version":"0.1.0","interval_ms":60000})");
}

TEST(MarshalTest, PanelRecordsAndTheVariantWriteTheirType) {
  Registered r{.agent_id = "a1", .secret = "s"};
  EXPECT_EQ(MarshalOk(r), R"({"type":"registered","agent_id":"a1","secret":"s"})");

  const struct {
    AnyMessage msg;
    const char* prefix;
  } cases[] = {
      {HostInfo{}, R"({"type":"host_info",)"},
      {Metrics{}, R"({"type":"metrics",)"},
      {Registered{}, R"({"type":"registered",)"},
      {ErrorMessage{}, R"({"type":"error",)"},
  };
  for (const auto& c : cases) {
    const std::string out = MarshalOk(c.msg);
    // rfind with position 0 is a prefix test. The text {"type":" is 9 bytes long, so the kind must
    // start at offset 9.
    EXPECT_EQ(out.rfind(c.prefix, 0), 0u) << out;
    std::visit([&](const auto& rec) { EXPECT_EQ(out.find(rec.kType), 9u); }, c.msg);
  }
}

// The magnitude of the lowest int64 doesn't fit in an int64, so negating it before writing would
// overflow. The comma and brace in the patterns make sure that the number ends there.
TEST(MarshalTest, MostNegativeIntegers) {
  HostInfo h;
  h.cpu_cores = std::numeric_limits<std::int64_t>::min();
  h.interval_ms = -1;
  const std::string out = MarshalOk(h);
  EXPECT_NE(out.find(R"("cpu_cores":-9223372036854775808,)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("interval_ms":-1})"), std::string::npos) << out;
}

}  // namespace
}  // namespace orwen::protocol
