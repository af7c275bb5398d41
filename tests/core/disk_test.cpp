// SPDX-License-Identifier: MIT
#include "core/disk.h"

#include <gtest/gtest.h>

#include <fstream>

#include "small_disk.h"

namespace {

using core::Rounding;

// Units are powers of 1000 with one decimal, and the rounding direction applies to that decimal.
// 1001 bytes is 1.001 KB, so up gives 1.1 KB and down gives 1.0 KB. Below 1000 the count is exact,
// and past TB there is no larger unit.
TEST(DiskSpace, SizesReadTheWayAPlayerExpects) {
  struct Case {
    std::uint64_t bytes;
    Rounding rounding;
    const char* text;
  };
  const Case cases[] = {
      {0, Rounding::up, "0 bytes"},
      {1, Rounding::up, "1 byte"},
      {999, Rounding::down, "999 bytes"},
      {1000, Rounding::up, "1.0 KB"},
      {1001, Rounding::up, "1.1 KB"},
      {1001, Rounding::down, "1.0 KB"},
      {4'200'000'000, Rounding::up, "4.2 GB"},
      {4'100'000'001, Rounding::up, "4.2 GB"},
      {1'199'999'999, Rounding::down, "1.1 GB"},
      {999'949'999, Rounding::down, "999.9 MB"},
      // Rounding up into the next unit reads "1.0 GB", never "1000.0 MB".
      {999'950'000, Rounding::up, "1.0 GB"},
      {2'500'000'000'000, Rounding::down, "2.5 TB"},
      {18'446'744'073'709'551'615ull, Rounding::up, "18446744.1 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::format_size(c.bytes, c.rounding), c.text) << c.bytes;
}

TEST(DiskSpace, NotEnoughSpaceNamesWhatIsNeededAndWhatIsFree) {
  EXPECT_EQ(core::not_enough_space_text("the game", 4'200'000'000, 1'100'000'000),
            "Not enough disk space: the game needs 4.2 GB, 1.1 GB is free.");
  // The need is rounded up and the free space down, so the two never read the same.
  EXPECT_EQ(core::not_enough_space_text("the update", 1'100'000'001, 1'100'000'000),
            "Not enough disk space: the update needs 1.2 GB, 1.1 GB is free.");
}

TEST(DiskSpace, FreeSpaceAndUsageOnASmallDisk) {
  // The disk holds 4,194,304 bytes in all. Where it cannot be mounted the test is skipped, not
  // failed.
  auto disk = testsupport::SmallDisk::mount(4 * 1024 * 1024);
  if (!disk) GTEST_SKIP() << "needs a tmpfs: " << disk.error();
  const auto root = (*disk)->path();

  auto before = core::disk_space(root / "not-yet" / "there");
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(before->free_bytes, (*disk)->free_bytes())
      << "a path that does not exist yet is measured where it would be";
  EXPECT_GT(before->block_size, 0u);

  std::filesystem::create_directories(root / "tree" / "sub");
  // Each temporary stream closes at the end of its statement, so the bytes are on the disk before
  // it is measured.
  std::ofstream(root / "tree" / "a", std::ios::binary) << std::string(1'000'000, 'a');
  std::ofstream(root / "tree" / "sub" / "b", std::ios::binary) << std::string(10, 'b');
  auto after = core::disk_space(root);
  ASSERT_TRUE(after);
  // An upper bound, because files take whole blocks: the free space falls by at least the
  // 1,000,000 bytes of the larger file.
  EXPECT_LE(after->free_bytes + 1'000'000, before->free_bytes);
  const std::uint64_t usage = core::disk_usage(root / "tree");
  EXPECT_GE(usage, 1'000'010u);
  // This holds only if usage counts allocated blocks. With 4096-byte blocks the two files take 245
  // + 1 blocks, 1,007,616 bytes, not the 1,000,010 they contain.
  EXPECT_EQ(usage, before->free_bytes - after->free_bytes) << "what a tree takes is what deleting it frees";
  EXPECT_EQ(core::disk_usage(root / "missing"), 0u);

  auto fits = core::require_free_space(root, 1'000'000, "the game");
  EXPECT_TRUE(fits) << fits.error();
  // More than the whole disk, so it is refused whatever the files above take.
  auto too_big = core::require_free_space(root, 8'000'000, "the game");
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), core::not_enough_space_text("the game", 8'000'000, after->free_bytes));
}

}  // namespace
