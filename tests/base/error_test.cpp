/*
 * Checks that wrapping an error adds a prefix to its text while the identity and system code of
 * the inner error stay reachable.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using namespace orwen::base;

TEST(ErrorTest, WrapKeepsTheInnerErrorRecognisable) {
  const Error sentinel("protocol: message too large");
  // Copies keep the identity.
  const Error copy = sentinel;  // NOLINT(performance-unnecessary-copy-initialization)
  const Error wrapped = Error::Wrap("transport: waiting for the registration result: ", copy);
  EXPECT_EQ(wrapped.text(),
            "transport: waiting for the registration result: protocol: message too large");
  EXPECT_TRUE(wrapped.Is(sentinel));
  // Unwrap gives a pointer to the inner error, so it is tested before being followed.
  ASSERT_NE(wrapped.Unwrap(), nullptr);
  EXPECT_EQ(wrapped.Unwrap()->text(), sentinel.text());
  // Identity, not text, decides.
  EXPECT_FALSE(wrapped.Is(Error("protocol: message too large")));
  // Recognition runs from the outer error inwards, not back.
  EXPECT_FALSE(sentinel.Is(wrapped));
}

TEST(ErrorTest, SystemErrorNamesTheOperationAndKeepsTheCode) {
  const Error e = SystemError("open /etc/orwen-agent/agent.conf", ENOENT);
  EXPECT_EQ(e.text(), "open /etc/orwen-agent/agent.conf: no such file or directory");
  EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(Error::Wrap("x: ", e).code(), std::errc::no_such_file_or_directory);
  // An error made from text alone has an empty code, which converts to false.
  EXPECT_FALSE(Error("plain").code());
}
