// SPDX-License-Identifier: MIT
#include "core/result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace {

TEST(SystemErrorText, DescribesTheCodeAndAppendsTheNumber) {
  EXPECT_EQ(core::system_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(core::system_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(core::system_error_text(ENOTDIR), "Not a directory (os error 20)");
  EXPECT_EQ(core::system_error_text(99999), "Unknown error 99999 (os error 99999)");
}

// The bracket reads the same clock as now(): std::time may read the kernel's coarse clock, which lags the
// system clock by up to one tick just after a second begins, so it cannot bracket it.
std::uint64_t system_clock_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(since_epoch).count());
}

TEST(Now, ReadsTheSystemClockInWholeSeconds) {
  const auto before = system_clock_seconds();
  const auto value = core::now();
  const auto after = system_clock_seconds();
  EXPECT_GE(value, before);
  EXPECT_LE(value, after);
}

TEST(Fail, MakesAnUnexpectedText) {
  core::Result<int> result = core::fail("broken");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "broken");
}

}  // namespace
