// SPDX-License-Identifier: MIT
#include "selfupdate/semver.h"

#include <gtest/gtest.h>

namespace {

using selfupdate::compare_precedence;
using selfupdate::compare_versions;
using selfupdate::parse_version;

selfupdate::Version v(const char* text) {
  auto parsed = parse_version(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error());
  return parsed.value_or(selfupdate::Version{});
}

TEST(Semver, valid_versions_read_and_write_back_unchanged) {
  for (const char* text : {"0.0.0", "1.0.1", "10.20.30", "1.0.2-beta.1", "1.0.0-alpha-1.0.x-y",
                           "1.0.1+build.2", "1.0.0-rc.1+build.001", "18446744073709551615.0.0", "1.0.0--"}) {
    auto parsed = parse_version(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(selfupdate::to_string(*parsed), text);
  }
  const auto parts = v("1.2.3-beta.4+exp.sha.5114f85");
  EXPECT_EQ(parts.major, 1u);
  EXPECT_EQ(parts.minor, 2u);
  EXPECT_EQ(parts.patch, 3u);
  EXPECT_EQ(parts.pre_release, (std::vector<std::string>{"beta", "4"}));
  EXPECT_EQ(parts.build, (std::vector<std::string>{"exp", "sha", "5114f85"}));
}

TEST(Semver, invalid_versions_are_refused) {
  for (const char* text : {"", "1", "1.0", "1.0.0.0", "v1.0.0", "01.0.0", "1.00.0", "1.0.0-01", "1.0.0-",
                           "1.0.0+", "1.0.0-beta..1", "1.0.0+build..1", "1.0.0-b@d", " 1.0.0", "1.0.0 ",
                           "1.-1.0", "18446744073709551616.0.0", "1.0.0-beta\n"}) {
    EXPECT_FALSE(parse_version(text)) << '"' << text << '"';
  }
}

TEST(Semver, precedence_and_build_metadata_order_versions) {
  // Each pair is in strictly ascending order.
  struct Case {
    const char* lower;
    const char* higher;
  };
  const Case cases[] = {
      {"1.0.1", "1.0.2-beta.1"},            // a newer patch's pre-release is above the older release
      {"1.0.1-beta.1", "1.0.1"},            // a pre-release is below its release
      {"1.0.1", "1.0.1+build.2"},           // equal precedence: build metadata ranks above none
      {"1.0.1+build.2", "1.0.1+build.10"},  // numeric build identifiers by value
      {"1.0.1+build.9", "1.0.1+build.x"},   // numeric below alphanumeric
      {"1.0.1+1.a", "1.0.1+01.b"},          // equal values ("1", "01"): the next identifier decides
      {"1.0.1+build", "1.0.1+build.1"},     // shorter list lower
      {"1.0.1+Z", "1.0.1+a"},               // alphanumeric by bytes
      {"1.0.0-2", "1.0.0-10"},              // numeric pre-release identifiers by value
      {"1.0.0-10", "1.0.0-alpha"},          // numeric below alphanumeric
      {"1.0.0-alpha", "1.0.0-alpha.1"},     // shorter list lower
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.9.0", "1.10.0"},
      {"1.10.9", "2.0.0"},
      {"2.0.0", "2.1.0"},
      {"2.1.0", "2.1.1"},
      {"1.0.0-rc.1+zzz", "1.0.0"},  // build metadata never outweighs precedence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(v(c.lower), v(c.higher)), std::strong_ordering::less)
        << c.lower << " < " << c.higher;
    EXPECT_EQ(compare_versions(v(c.higher), v(c.lower)), std::strong_ordering::greater)
        << c.higher << " > " << c.lower;
  }
  EXPECT_EQ(compare_versions(v("1.0.1"), v("1.0.1")), std::strong_ordering::equal);
  EXPECT_EQ(compare_versions(v("1.0.1+b.7"), v("1.0.1+b.7")), std::strong_ordering::equal);
  // Numeric build identifiers are compared by value only, so leading zeros change nothing.
  EXPECT_EQ(compare_versions(v("1.0.1+001"), v("1.0.1+1")), std::strong_ordering::equal);
  EXPECT_EQ(compare_versions(v("1.0.1+b.07"), v("1.0.1+b.7")), std::strong_ordering::equal);
  // Precedence alone ignores build metadata.
  EXPECT_EQ(compare_precedence(v("1.0.1+build.2"), v("1.0.1")), std::strong_ordering::equal);
  EXPECT_EQ(compare_precedence(v("1.0.1-beta+x"), v("1.0.1-beta+y")), std::strong_ordering::equal);
}

}  // namespace
