/*
 * Checks that errors carry message, cause and kind through wrapping, and that a Result holds
 * either a value or an error.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace norv {
namespace {

TEST(Error, DefaultIsSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  EXPECT_EQ(e.cause(), nullptr);
  // kind() returns kOther for a success, but is() must not match it.
  EXPECT_FALSE(e.is(ErrorKind::kOther));
}

TEST(Error, WrapPrefixesAndKeepsCauseAndKind) {
  Error inner = Error::make("bad pubkey length: 31");
  Error outer = Error::wrap("load pubkey", inner);
  EXPECT_EQ(outer.message(), "load pubkey: bad pubkey length: 31");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "bad pubkey length: 31");

  // Both outer layers are kOther, so the match must come from the innermost error, two causes
  // down.
  Error timeout = Error::wrap("outer", Error::wrap("mid", Error::make("slow", ErrorKind::kTimeout)));
  EXPECT_TRUE(timeout.is(ErrorKind::kTimeout));
  EXPECT_FALSE(timeout.is(ErrorKind::kNotFound));
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_TRUE(good.error().ok());
  Result<int> bad = Error::make("nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
}

}  // namespace
}  // namespace norv
