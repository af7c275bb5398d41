// SPDX-License-Identifier: MIT
#include "core/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

// Checks the strict JSON parser, the typed member readers and pretty printing against small
// literal inputs. Most tests pass a text to `core::parse_strict`, which yields a document or an
// error string, then check the outcome, the error's wording or what the readers take from the
// document. Where a table drives the test, the input is also streamed into the assertions, so a
// failure names its row. No test depends on another's state.
struct ParseCase {
  const char* text;
  bool ok;
};

TEST(StrictJson, RejectsRepeatedMembersAtAnyDepthAndTrailingText) {
  const ParseCase cases[] = {
      {R"({"a":1,"b":2})", true},
      {R"({"a":1,"a":2})", false},
      {R"({"a":{"x":1,"x":1}})", false},
      {R"({"a":[{"x":1},{"x":2,"y":{"z":1,"z":2}}]})", false},
      {R"([{"x":1},{"x":1}])", true},  // the same key in sibling objects is fine
      {R"({"a":{"x":1},"b":{"x":1}})", true},
      {R"({"a":1} )", true},
      {" \n{\"a\":1}\n\t", true},
      {R"({"a":1} x)", false},
      {R"({"a":1}{"b":2})", false},
      {R"({"a":1},)", false},
      {"", false},
      {"{", false},
      {R"({"a":1,})", false},
      {"{\"a\":\"\xff\"}", false},  // not UTF-8
      {R"({"a":/*c*/1})", false},   // no comments
      {"\xEF\xBB\xBF{}", false},    // a byte order mark is not whitespace
  };
  for (const auto& c : cases) {
    auto parsed = core::parse_strict(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
  }
  // The repeat sits one level down, so the error has to name the member that is repeated, `inner`,
  // and not just the outer member that holds it.
  auto repeated = core::parse_strict(R"({"outer":{"inner":1,"inner":2}})");
  ASSERT_FALSE(repeated);
  EXPECT_NE(repeated.error().find("inner"), std::string::npos) << repeated.error();
}

TEST(StrictJson, RepeatsCountOnlyWhereTheReaderSaysSo) {
  // A reader that takes "id" and "items" from the root and "name" from each element of "items".
  const core::RepeatCheck counts = [](std::span<const core::PathStep> path, std::string_view key) {
    // The path locates the object that holds the key, so an empty path means a member of the root
    // itself.
    if (path.empty()) return key == "id" || key == "items";
    // An array element is a step without a name, which `!path[1]` tests. For
    // `{"items":[{"name":"b","name":"c"}]}` the path is "items" plus an unnamed step, so the
    // repeat counts; with "items" as a map the second step is "x" and it does not.
    return path.size() == 2 && path[0] == "items" && !path[1] && key == "name";
  };
  const ParseCase cases[] = {
      {R"({"id":1,"id":2})", false},
      {R"({"id":1,"items":[],"items":[]})", false},
      {R"({"items":[{"name":"a"},{"name":"b","name":"c"}]})", false},
      {R"({"id":1,"extra":1,"extra":2})", true},                   // an ignored member, repeated
      {R"({"id":1,"extra":{"id":1,"id":2}})", true},               // a repeat inside an ignored member
      {R"({"id":1,"extra":[{"x":{"y":1,"y":2}}]})", true},         // deeper still
      {R"({"items":[{"name":"a","more":{"k":1,"k":2}}]})", true},  // inside an element's ignored member
      {R"({"items":[{"name":"a","tag":1,"tag":2}]})", true},       // an element's ignored member, repeated
      {R"({"items":{"x":{"name":"a","name":"b"}}})", true},        // "items" as a map is no list of elements
      {R"({"id":1} x)", false},                                    // the other rules stay
      {"\xEF\xBB\xBF{}", false},
  };
  for (const auto& c : cases) {
    auto parsed = core::parse_strict(c.text, counts);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
  }
  // The value keeps the last of two repeated members, as any JSON reader would.
  auto parsed = core::parse_strict(R"({"id":1,"extra":{"k":1,"k":2}})", counts);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->dump(), R"({"id":1,"extra":{"k":2}})");
}

TEST(StrictJson, ErrorsNeverQuoteTheText) {
  // A call's arguments carry passwords: a malformed one must not come back inside the error text.
  for (const char* text : {R"({"password":"hunter2-secret)", R"({"password":"hunter2-secret"} x)",
                           R"({"password":"hunter2-secret",})"}) {
    // The three texts break at different points: inside the string, after a complete object, and
    // at a comma before the closing brace. The value must stay out of each error.
    auto parsed = core::parse_strict(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().find("hunter2"), std::string::npos) << parsed.error();
  }
}

TEST(StrictJson, KeepsMemberOrder) {
  auto parsed = core::parse_strict(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(parsed);
  // The keys are deliberately unsorted: an object type that sorts its members would print a, m, z
  // here.
  EXPECT_EQ(parsed->dump(), R"({"z":1,"a":2,"m":3})");
}

TEST(StrictJson, U64AcceptsOnlyPlainUnsignedLiterals) {
  struct Case {
    const char* literal;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
      {"\"7\"", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    // The literal goes in unquoted, so "42" gives `{"n":42}`, and only the row with its own
    // escaped quotes gives a string.
    auto doc = core::parse_strict(std::string(R"({"n":)") + c.literal + "}");
    // Even 18446744073709551616, one above the 64-bit maximum, must parse as JSON; refusing it is
    // the job of the readers below.
    ASSERT_TRUE(doc) << c.literal;
    auto value = core::get_u64(*doc, "n");
    auto optional = core::get_optional_u64(*doc, "n");
    if (c.value) {
      ASSERT_TRUE(value) << c.literal << ": " << value.error();
      EXPECT_EQ(*value, *c.value);
      ASSERT_TRUE(optional);
      EXPECT_EQ(*optional, c.value);
    } else {
      ASSERT_FALSE(value) << c.literal;
      EXPECT_NE(value.error().find("`n`"), std::string::npos) << value.error();
      // Optional covers a missing or null member only. A value that is present but unusable stays
      // an error instead of turning into an empty optional.
      EXPECT_FALSE(optional) << c.literal;
    }
  }
}

TEST(StrictJson, TypedReadersTellAbsentFromNullFromWrongType) {
  auto doc = core::parse_strict(R"({"s":"text","b":true,"n":null,"i":3})");
  ASSERT_TRUE(doc);

  EXPECT_EQ(core::presence(*doc, "s"), core::Presence::present);
  EXPECT_EQ(core::presence(*doc, "n"), core::Presence::null);
  EXPECT_EQ(core::presence(*doc, "missing"), core::Presence::absent);
  // An array has no named members, so the lookup reports absent.
  EXPECT_EQ(core::presence(core::Json::array(), "s"), core::Presence::absent);

  EXPECT_EQ(core::get_string(*doc, "s").value(), "text");
  EXPECT_EQ(core::get_string(*doc, "missing").error(), "missing field `missing`");
  EXPECT_FALSE(core::get_string(*doc, "n"));  // null is not a string
  EXPECT_FALSE(core::get_string(*doc, "b"));
  EXPECT_NE(core::get_string(*doc, "i").error().find("`i`"), std::string::npos);

  EXPECT_EQ(core::get_optional_string(*doc, "s").value(), "text");
  // Two layers are at work: `.value()` unwraps the successful result, and the optional inside it
  // is empty. Null and missing end up the same here, while `presence` above tells them apart.
  EXPECT_EQ(core::get_optional_string(*doc, "n").value(), std::nullopt);
  EXPECT_EQ(core::get_optional_string(*doc, "missing").value(), std::nullopt);
  EXPECT_FALSE(core::get_optional_string(*doc, "b"));

  EXPECT_EQ(core::get_bool(*doc, "b").value(), true);
  EXPECT_EQ(core::get_bool(*doc, "missing").error(), "missing field `missing`");
  EXPECT_FALSE(core::get_bool(*doc, "n"));
  EXPECT_FALSE(core::get_bool(*doc, "s"));
  EXPECT_EQ(core::get_optional_bool(*doc, "n").value(), std::nullopt);
  EXPECT_EQ(core::get_optional_bool(*doc, "missing").value(), std::nullopt);
  EXPECT_FALSE(core::get_optional_bool(*doc, "i"));

  EXPECT_EQ(core::get_u64(*doc, "missing").error(), "missing field `missing`");
  EXPECT_FALSE(core::get_u64(*doc, "n"));
  EXPECT_EQ(core::get_optional_u64(*doc, "n").value(), std::nullopt);
  EXPECT_EQ(core::get_optional_u64(*doc, "missing").value(), std::nullopt);
}

TEST(JsonWriting, PrettyPrintsWithTwoSpacesAndNoTrailingNewline) {
  core::Json value = core::Json::object();
  value["list"] = core::Json::array();
  // A brace list made only of pairs that start with a string becomes an object, not an array of
  // arrays. "b" comes before "a" to show that order survives, and "é" must come out unescaped.
  value["inner"] = {{"b", nullptr}, {"a", "é"}};
  EXPECT_EQ(core::dump_pretty(value),
            "{\n  \"list\": [],\n  \"inner\": {\n    \"b\": null,\n    \"a\": \"é\"\n  }\n}");
}

}  // namespace
