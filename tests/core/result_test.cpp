// SPDX-License-Identifier: MIT
#include "core/result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>

namespace {

TEST(SystemErrorText, DescribesTheCodeAndAppendsTheNumber) {
  EXPECT_EQ(core::system_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(core::system_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(core::system_error_text(ENOTDIR), "Not a directory (os error 20)");
  EXPECT_EQ(core::system_error_text(99999), "Unknown error 99999 (os error 99999)");
}

TEST(Now, ReadsTheSystemClockInWholeSeconds) {
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  const auto value = core::now();
  const auto after = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_GE(value, before);
  EXPECT_LE(value, after);
}

TEST(Fail, MakesAnUnexpectedText) {
  core::Result<int> result = core::fail("broken");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "broken");
}

}  // namespace
