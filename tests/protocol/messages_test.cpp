#include "protocol/messages.hpp"

#include <gtest/gtest.h>

namespace orwen::protocol {
namespace {

// What the agent offers in its upgrade request: this one token, nothing more.
TEST(VersionTest, OffersOnlyVersionOne) {
  EXPECT_EQ(Supported(), std::vector<std::string>{"orwen.v1"});
}

// No trimming, case folding or prefix match: "orwen.v10" starts with the supported token and is
// still refused.
TEST(VersionTest, SupportsComparesExactly) {
  const struct {
    std::string_view token;
    bool want;
  } cases[] = {
      {"orwen.v1", true},   {"ORWEN.V1", false}, {"Orwen.v1", false}, {" orwen.v1", false},
      {"orwen.v1 ", false}, {"", false},         {"orwen.v2", false}, {"orwen.v10", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Supports(c.token), c.want) << c.token;
}

TEST(AuthorizationTest, PrefixIsFollowedDirectlyByTheValue) {
  EXPECT_EQ(EnrollAuthorization("tok-123"), "Bearer enroll:tok-123");
  EXPECT_EQ(AgentAuthorization("a1b2.s3cr3t"), "Bearer agent:a1b2.s3cr3t");
  EXPECT_EQ(EnrollAuthorization(""), "Bearer enroll:");
}

// Is compares identity, not text: a wrapped error still matches although its text has changed,
// while a new error with the same text does not.
TEST(ErrTooLargeTest, HasItsTextAndIsRecognisedThroughWrapping) {
  EXPECT_EQ(kErrTooLarge.text(), "protocol: message too large");
  const base::Error wrapped = base::Error::Wrap("transport: ", kErrTooLarge);
  EXPECT_TRUE(wrapped.Is(kErrTooLarge));
  EXPECT_FALSE(base::Error("protocol: message too large").Is(kErrTooLarge));
}

}  // namespace
}  // namespace orwen::protocol
