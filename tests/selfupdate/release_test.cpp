// SPDX-License-Identifier: MIT
#include "selfupdate/release.h"

#include <gtest/gtest.h>

namespace {

using selfupdate::Platform;

// value() throws when the text does not parse, so a mistyped version in a case table fails the
// test at once.
selfupdate::Version version(const char* text) {
  return selfupdate::parse_version(text).value();
}

// Placeholders may have literal braces or percent-encoded ones (%7B%7B and %7D%7D), even mixed in
// one URL, and a repeated one is filled each time. An unknown name or an unclosed "{{target" stays
// as it is.
TEST(Endpoint, placeholders_are_filled_in_both_forms) {
  // The third member fills {{bundle_type}}, which is why that case expects "kind=app".
  const Platform linux_app{"linux", "x86_64", "app"};
  const struct {
    const char* url_template;
    const char* version;
    const char* expanded;
  } cases[] = {
      {"https://api.example/launcher/update/{{target}}/{{arch}}/{{current_version}}", "1.0.1",
       "https://api.example/launcher/update/linux/x86_64/1.0.1"},
      {"https://api.example/launcher/update/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D",
       "1.0.1", "https://api.example/launcher/update/linux/x86_64/1.0.1"},
      {"https://api.example/u/{{target}}/%7B%7Barch%7D%7D/{{current_version}}?kind={{bundle_type}}",
       "2.0.0-rc.1", "https://api.example/u/linux/x86_64/2.0.0-rc.1?kind=app"},
      // "+" would read as a space in a query, so it is encoded.
      {"https://api.example/u/{{current_version}}/{{current_version}}", "1.0.1+build.7",
       "https://api.example/u/1.0.1%2Bbuild.7/1.0.1%2Bbuild.7"},
      {"https://api.example/u/{{unknown}}/{{target", "1.0.1", "https://api.example/u/{{unknown}}/{{target"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(selfupdate::expand_endpoint(c.url_template, version(c.version), linux_app), c.expanded)
        << c.url_template;
}

// The endpoint is the base URL with a fixed path appended. Its placeholders must still be unfilled
// at this stage, since expand_endpoint replaces them later.
TEST(Endpoint, configuration_takes_only_https_endpoints) {
  core::Settings settings;
  settings.api_base_url = "https://api.brisvane.example";
  settings.update_pubkey = "KEY";
  auto config = selfupdate::load_updater_config(settings);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->endpoints,
            std::vector<std::string>{
                "https://api.brisvane.example/launcher/update/{{target}}/{{arch}}/{{current_version}}"});
  EXPECT_EQ(config->pubkey, "KEY");

  // Only the base URL changes between rounds; the key stays set, so the refusal is down to the
  // scheme. A bare host name and an empty base have no scheme at all and get the same message as
  // http.
  for (const char* base :
       {"http://api.brisvane.example", "ftp://api.brisvane.example", "api.brisvane.example", ""}) {
    settings.api_base_url = base;
    auto refused = selfupdate::load_updater_config(settings);
    ASSERT_FALSE(refused) << base;
    EXPECT_NE(refused.error().find("does not use https"), std::string::npos);
  }
  // The scheme is compared without regard to case.
  EXPECT_TRUE(selfupdate::validate_updater_config({{"HTTPS://x.example/a", "https://y.example/b"}, ""}));
  // One endpoint without https refuses the whole list, even when the others are fine.
  EXPECT_FALSE(selfupdate::validate_updater_config({{"https://x.example/a", "http://y.example/b"}, ""}));
}

// Covers both shapes of a record: the static one, with a "platforms" object holding an entry per
// platform, and the dynamic one, with the url and signature at the top level.
TEST(ReleaseRecord, records_are_read_or_refused) {
  // Spliced between raw string pieces below, so the braces that close "platforms" and the record
  // come after it.
  const std::string entry = R"({"url":"https://dl.example/a.tar.gz","signature":"SIG"})";
  // The version column holds the normalized form: any number of leading lower-case "v" is dropped,
  // so "vvv1.2.0-rc.1" reads as 1.2.0-rc.1, while a capital "V" is refused. A repeated key is
  // refused only where the reader uses it, that is in the record, in "platforms" or in a platform
  // entry. Repeats of unknown fields, or inside their values, are accepted. Refused cases leave
  // the version empty, and it is not compared.
  const struct {
    const char* name;
    std::string json;
    bool ok;
    const char* version;
  } cases[] = {
      {"static",
       R"({"version":"1.2.0","notes":"n","pub_date":"2026-01-02T03:04:05Z","platforms":{"linux-x86_64":)" +
           entry + "}}",
       true, "1.2.0"},
      {"dynamic", R"({"version":"1.2.0","url":"https://dl.example/a.tar.gz","signature":"SIG"})", true,
       "1.2.0"},
      {"leading v", R"({"version":"v1.2.0","url":"u","signature":"s"})", true, "1.2.0"},
      {"several leading v", R"({"version":"vvv1.2.0-rc.1","url":"u","signature":"s"})", true, "1.2.0-rc.1"},
      {"name instead of version", R"({"name":"1.3.0","url":"u","signature":"s"})", true, "1.3.0"},
      {"unknown fields ignored", R"({"version":"1.2.0","url":"u","signature":"s","extra":[1,2]})", true,
       "1.2.0"},
      {"null optional fields",
       R"({"version":"1.2.0","notes":null,"pub_date":null,"url":"u","signature":"s"})", true, "1.2.0"},
      {"offset date with fraction",
       R"({"version":"1.2.0","pub_date":"2026-02-28T23:59:60.25+05:30","url":"u","signature":"s"})", true,
       "1.2.0"},
      {"no version", R"({"url":"u","signature":"s"})", false, ""},
      {"version not semver", R"({"version":"1.2","url":"u","signature":"s"})", false, ""},
      {"version with capital V", R"({"version":"V1.2.0","url":"u","signature":"s"})", false, ""},
      {"version a number", R"({"version":1,"url":"u","signature":"s"})", false, ""},
      {"bad date", R"({"version":"1.2.0","pub_date":"2 January 2026","url":"u","signature":"s"})", false, ""},
      {"impossible date",
       R"({"version":"1.2.0","pub_date":"2026-02-30T00:00:00Z","url":"u","signature":"s"})", false, ""},
      {"date without zone",
       R"({"version":"1.2.0","pub_date":"2026-01-02T03:04:05","url":"u","signature":"s"})", false, ""},
      {"notes not text", R"({"version":"1.2.0","notes":5,"url":"u","signature":"s"})", false, ""},
      {"dynamic without signature", R"({"version":"1.2.0","url":"u"})", false, ""},
      {"dynamic without url", R"({"version":"1.2.0","signature":"s"})", false, ""},
      {"platforms not an object", R"({"version":"1.2.0","platforms":[]})", false, ""},
      {"platform entry without signature", R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"u"}}})",
       false, ""},
      {"not an object", R"(["1.2.0"])", false, ""},
      {"version twice", R"({"version":"1.2.0","version":"1.3.0","url":"u","signature":"s"})", false, ""},
      {"platform key twice",
       R"({"version":"1.2.0","platforms":{"linux-x86_64":)" + entry + R"(,"linux-x86_64":)" + entry + "}}",
       false, ""},
      {"platform entry url twice",
       R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"a","url":"b","signature":"s"}}})", false,
       ""},
      {"unknown field repeated", R"({"version":"1.2.0","url":"u","signature":"s","x":1,"x":2})", true,
       "1.2.0"},
      {"repeat inside an unknown field",
       R"({"version":"1.2.0","url":"u","signature":"s","x":{"version":"1","version":"2"}})", true, "1.2.0"},
      {"repeat inside a platform entry's unknown field",
       R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"u","signature":"s","m":{"k":1,"k":2}}}})",
       true, "1.2.0"},
  };
  for (const auto& c : cases) {
    auto json = selfupdate::parse_release_json(c.json);
    // Carries a failure of the first step over into the result type of the second, so a refusal at
    // either step looks the same to the checks below and the table need not say which one it was.
    auto release = json ? selfupdate::parse_release(*json) : std::unexpected(json.error());
    // error() may be called only on a failed result, hence the choice here: this message is also
    // built when a record was accepted against expectation.
    EXPECT_EQ(release.has_value(), c.ok) << c.name << (release ? "" : ": " + release.error());
    if (release && c.ok) {
      EXPECT_EQ(selfupdate::to_string(release->version), c.version) << c.name;
    }
  }
}

// The key with the installer suffix, linux-x86_64-app, goes before the plain linux-x86_64. The
// first case lists the plain key first, so picking whichever entry comes first in the document
// would fail.
TEST(ReleaseRecord, platform_entry_is_chosen_by_key_order) {
  // Takes the platform of the running build, and the three checks below pin it, because the keys
  // in the table are written for exactly these values.
  const Platform platform = selfupdate::current_platform();
  EXPECT_EQ(platform.target, "linux");
  EXPECT_EQ(platform.arch, "x86_64");
  EXPECT_EQ(platform.installer, "app");
  const struct {
    const char* name;
    const char* json;
    const char* url;  // nullptr: no entry
  } cases[] = {
      {"installer key wins",
       R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"plain","signature":"s"},"linux-x86_64-app":{"url":"app","signature":"s"}}})",
       "app"},
      {"plain key alone",
       R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"plain","signature":"s"}}})", "plain"},
      {"other platforms only",
       R"({"version":"1.2.0","platforms":{"darwin-aarch64":{"url":"mac","signature":"s"},"linux-aarch64":{"url":"arm","signature":"s"}}})",
       nullptr},
      {"empty platforms", R"({"version":"1.2.0","platforms":{}})", nullptr},
      {"dynamic record", R"({"version":"1.2.0","url":"dyn","signature":"s"})", "dyn"},
  };
  for (const auto& c : cases) {
    // value() throws if a record in the table is not valid JSON, which keeps a typo there apart
    // from a refusal by parse_release.
    auto release = selfupdate::parse_release(core::parse_strict(c.json).value());
    ASSERT_TRUE(release) << c.name << ": " << release.error();
    auto entry = selfupdate::select_platform(*release, platform);
    // Having no matching entry is an error of the selection, not of the record: parsing has
    // already succeeded above, even for empty platforms.
    if (c.url == nullptr) {
      ASSERT_FALSE(entry) << c.name;
      // The message names the plain key, not the one with the installer suffix that is tried as
      // well.
      EXPECT_EQ(entry.error(), "the release record has no entry for the platform linux-x86_64");
    } else {
      // Stops before the entry is dereferenced below.
      ASSERT_TRUE(entry) << c.name << ": " << entry.error();
      EXPECT_EQ(entry->url, c.url) << c.name;
      EXPECT_EQ(entry->signature, "s");
    }
  }
}

TEST(ReleaseRecord, rfc3339_dates) {
  // The separator may be "T", "t" or a space, and the zone "Z", "z" or a numeric offset. Second 60
  // is allowed for leap seconds, and the fraction may have nine digits.
  for (const char* good : {"2026-01-02T03:04:05Z", "2026-01-02t03:04:05z", "2026-01-02 03:04:05-07:00",
                           "2024-02-29T00:00:00.123456789+00:00", "1999-12-31T23:59:60Z"})
    EXPECT_TRUE(selfupdate::is_rfc3339(good)) << good;
  // Days are checked against the calendar: 29 February passes in 2024 but not in 2025. Hour 24 is
  // refused in the time and in the offset alike, and so are an offset without its colon, a dot
  // with no digits after it, a two-digit year and a trailing space.
  for (const char* bad :
       {"", "2026-01-02", "2026-01-02T03:04Z", "2026-13-02T03:04:05Z", "2025-02-29T00:00:00Z",
        "2026-01-02T24:00:00Z", "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05+0100",
        "2026-01-02T03:04:05+24:00", "2026-01-02T03:04:05Z ", "26-01-02T03:04:05Z"})
    EXPECT_FALSE(selfupdate::is_rfc3339(bad)) << bad;
}

}  // namespace
