// SPDX-License-Identifier: MIT
#include "shell/program_options.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Runs shell::answer_program_options against a string stream and compares both the returned status
// and the printed text. The settings built here supply the version and website address that the
// expected texts contain. In the table, status 0 goes with printed text, while nullopt goes with
// no output at all.
core::Settings settings() {
  core::Settings s;
  s.version = "1.4.2";
  s.website_base_url = "https://www.brisvane.example";
  return s;
}

TEST(ProgramOptions, HelpAndVersionPrintAndLeaveOtherwiseTheWindowOpens) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::optional<int> status;
    std::string starts_with;  // what the output begins with; empty: nothing is printed
  };
  const Case cases[] = {
      {"no arguments", {}, std::nullopt, ""},
      {"unknown arguments are left alone", {"--fullscreen", "x"}, std::nullopt, ""},
      {"--version", {"--version"}, 0, "brisvane-launcher 1.4.2\n"},
      {"--help", {"--help"}, 0, "Usage: brisvane-launcher [--help | --version]\n"},
      {"-h", {"-h"}, 0, "Usage: brisvane-launcher"},
      {"the first of the two wins", {"--version", "--help"}, 0, "brisvane-launcher 1.4.2\n"},
      {"after another argument", {"--other", "--help"}, 0, "Usage: brisvane-launcher"},
      {"a near miss is not an option", {"--versions", "-help"}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    EXPECT_EQ(shell::answer_program_options(c.arguments, settings(), out), c.status) << c.what;
    // The empty prefix needs its own branch: starts_with("") is true for whatever was printed, so
    // silence has to be compared exactly.
    if (c.starts_with.empty())
      EXPECT_EQ(out.str(), "") << c.what;
    else
      EXPECT_TRUE(out.str().starts_with(c.starts_with)) << c.what << ": " << out.str();
  }
}

TEST(ProgramOptions, HelpNamesTheOptionsTheManPageAndWhereToReportProblems) {
  std::ostringstream out;
  // The comparison fails for nullopt as well as for a nonzero status, and the assertion then stops
  // the test before the text is searched.
  ASSERT_EQ(shell::answer_program_options({"--help"}, settings(), out), 0);
  for (const char* part : {"--help", "--version", "brisvane-launcher(6)", "https://www.brisvane.example"})
    EXPECT_NE(out.str().find(part), std::string::npos) << part << " in:\n" << out.str();
}

}  // namespace
