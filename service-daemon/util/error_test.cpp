/*
 * Checks the shape of system error messages and what wrap puts in front. Also checks that Result
 * holds either a value or an error.
 */
#include "util/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace util {
namespace {

TEST(Error, SystemTextsAreLowerCaseAndNameTheOperation) {
  struct Case {
    const char* name;
    Error got;
    std::string want;
  };
  const Case cases[] = {
      {"open", sysError("open", "/etc/x", ENOENT), "open /etc/x: no such file or directory"},
      {"read", sysError("read", "/tmp/d", EISDIR), "read /tmp/d: is a directory"},
      {"no object", sysError("accept", "", EMFILE), "accept: too many open files"},
      {"wrapped", sysError("open", "/etc/x", EACCES).wrap("cannot read token file"),
       "cannot read token file: open /etc/x: permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.got.ok());
    EXPECT_EQ(c.got.message(), c.want);
  }
  EXPECT_TRUE(Error().ok());
}

TEST(Error, ResultHoldsValueOrError) {
  // Both lines use Result's implicit constructors, from the value and from an Error.
  Result<int> good = 7;
  Result<int> bad = Error::failure("parse error");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "parse error");
}

}  // namespace
}  // namespace util
