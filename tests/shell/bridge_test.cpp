// SPDX-License-Identifier: MIT
// The page side of the window without GTK: which pages are the launcher's own, which addresses may go to the
// default handler, the messages of the door and their answers, and the injected script.
#include "shell/bridge.h"

#include <gtest/gtest.h>

namespace {

TEST(OwnPage, OnlyTheLaunchersOriginIsItsOwnPage) {
  struct Case {
    const char* uri;
    bool dev_server;
    bool own;
  };
  const Case cases[] = {
      {"brisvane://app/index.html", false, true},
      {"brisvane://app/assets/index-abc.js", false, true},
      {"brisvane://app", false, true},
      {"brisvane://app/", false, true},
      {"brisvane://app.example.com/index.html", false, false},
      {"brisvane://apps/index.html", false, false},
      {"brisvane://other/index.html", false, false},
      {"https://app/index.html", false, false},
      {"http://localhost:1420/", false, false},  // the dev server only counts in development builds
      {"about:blank", false, false},
      {"", false, false},
      {"http://localhost:1420/", true, true},
      {"http://localhost:1420/src/main.jsx", true, true},
      {"http://localhost:14200/", true, false},
      {"http://localhost:1420.evil.example/", true, false},
      {"http://localhost:1420@evil.example/", true, false},
      {"https://localhost:1420/", true, false},
      {"brisvane://app/index.html", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::is_own_page(c.uri, c.dev_server), c.own) << c.uri << " dev=" << c.dev_server;
}

TEST(OwnPage, StartAddressIsOwnPage) {
  EXPECT_EQ(shell::start_uri(false), "brisvane://app/index.html");
  EXPECT_EQ(shell::start_uri(true), "http://localhost:1420/");
  EXPECT_TRUE(shell::is_own_page(shell::start_uri(false), false));
  EXPECT_TRUE(shell::is_own_page(shell::start_uri(true), true));
}

TEST(Opener, OnlyTheFourSchemesAreOpened) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://www.brisvane.example/account", true},
      {"http://example.com/", true},
      {"HTTPS://example.com/", true},
      {"mailto:pilot@example.com", true},
      {"tel:+441234567", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
      {"brisvane://app/index.html", false},
      {"smb://host/share", false},
      {"example.com", false},
      {"", false},
      {"https:", false},
      {"https://", false},
      {"https://example.com/a b", false},
      {"https://example.com/\n--flag", false},
      {"mailto:", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::check_openable_url(c.url).has_value(), c.allowed) << c.url;
}

TEST(Opener, RefusalNamesTheAddress) {
  const auto refused = shell::check_openable_url("file:///etc/passwd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "not allowed to open \"file:///etc/passwd\": only http:, https:, mailto: and tel: addresses are "
            "opened");
}

TEST(Messages, EachKindIsRead) {
  auto invoke = shell::parse_bridge_call(R"({"kind":"invoke","name":"sign_in","args":{"email":"a@b.c"}})");
  ASSERT_TRUE(invoke) << invoke.error();
  EXPECT_EQ(invoke->kind, shell::CallKind::invoke);
  EXPECT_EQ(invoke->name, "sign_in");
  EXPECT_EQ(invoke->args, core::Json::parse(R"({"email":"a@b.c"})"));

  auto no_args = shell::parse_bridge_call(R"({"kind":"invoke","name":"auth_state"})");
  ASSERT_TRUE(no_args);
  EXPECT_TRUE(no_args->args.is_object() && no_args->args.empty());

  // Arguments of the wrong shape are passed on as sent: the dispatcher words that failure.
  auto array_args = shell::parse_bridge_call(R"({"kind":"invoke","name":"auth_state","args":[1]})");
  ASSERT_TRUE(array_args);
  EXPECT_TRUE(array_args->args.is_array());

  struct Case {
    const char* text;
    shell::CallKind kind;
  };
  const Case kinds[] = {{R"({"kind":"checkUpdate"})", shell::CallKind::check_update},
                        {R"({"kind":"downloadAndInstall"})", shell::CallKind::download_and_install},
                        {R"({"kind":"relaunch"})", shell::CallKind::relaunch},
                        {R"({"kind":"exit","code":7})", shell::CallKind::exit},
                        {R"({"kind":"openUrl","url":"https://example.com/"})", shell::CallKind::open_url}};
  for (const auto& c : kinds) {
    auto call = shell::parse_bridge_call(c.text);
    ASSERT_TRUE(call) << c.text << ": " << call.error();
    EXPECT_EQ(call->kind, c.kind) << c.text;
  }
  EXPECT_EQ(shell::parse_bridge_call(R"({"kind":"exit","code":7})")->exit_code, 7);
  EXPECT_EQ(shell::parse_bridge_call(R"({"kind":"openUrl","url":"tel:1"})")->url, "tel:1");
}

TEST(Messages, BadMessagesAreRefusedWithAText) {
  const char* bad[] = {
      "",
      "not json",
      "[]",
      R"({"name":"auth_state"})",
      R"({"kind":"invoke"})",
      R"({"kind":"invoke","name":5})",
      R"({"kind":"launchRockets"})",
      R"({"kind":"exit","code":-1})",
      R"({"kind":"exit","code":256})",
      R"({"kind":"exit","code":1.5})",
      R"({"kind":"exit","code":"0"})",
      R"({"kind":"exit"})",
      R"({"kind":"openUrl"})",
      R"({"kind":"openUrl","url":null})",
      R"({"kind":"invoke","kind":"exit","name":"x"})",
  };
  for (const char* text : bad) {
    auto call = shell::parse_bridge_call(text);
    ASSERT_FALSE(call) << text;
    EXPECT_FALSE(call.error().empty()) << text;
  }
}

TEST(Messages, AnswersCarryTheValueOrTheText) {
  EXPECT_EQ(shell::answer_text(core::Json(nullptr)), R"({"ok":null})");
  EXPECT_EQ(shell::answer_text(core::Json::parse(R"({"email":"a@b.c","accounts":[]})")),
            R"({"ok":{"email":"a@b.c","accounts":[]}})");
  EXPECT_EQ(shell::answer_text(core::fail("invalid \"login\" credentials")),
            R"({"error":"invalid \"login\" credentials"})");
  // Text that is not UTF-8 still makes a valid answer.
  auto odd = core::parse_strict(shell::answer_text(core::fail(std::string("bad \xff byte"))));
  ASSERT_TRUE(odd);
  EXPECT_TRUE((*odd)["error"].is_string());
  // Line and paragraph separators are escaped, so the text is safe inside any script.
  EXPECT_EQ(shell::answer_text(core::fail("a\u2028b")), R"({"error":"a\u2028b"})");
}

TEST(DoorScript, CarriesTheWebsiteAndTheDoorWithoutModuleSyntax) {
  const std::string script = shell::door_script("https://www.brisvane.example");
  EXPECT_TRUE(script.starts_with("(() => {"));
  EXPECT_NE(script.find(R"(const WEBSITE_BASE_URL = "https://www.brisvane.example";)"), std::string::npos);
  EXPECT_NE(script.find("function installDoor("), std::string::npos);
  EXPECT_NE(script.find("function linkToOpen("), std::string::npos);
  EXPECT_NE(script.find("installLinkInterception(window"), std::string::npos);
  EXPECT_EQ(script.find("\nexport "), std::string::npos);
  EXPECT_EQ(script.find("\nimport "), std::string::npos);
  // The launcher's facts: its version, and the version it replaced only in the first run after an update.
  EXPECT_NE(script.find(R"(const LAUNCHER = {"version":"","updatedFrom":null};)"), std::string::npos);
  const std::string updated = shell::door_script("https://www.brisvane.example", "1.0.2", "1.0.1");
  EXPECT_NE(updated.find(R"(const LAUNCHER = {"version":"1.0.2","updatedFrom":"1.0.1"};)"),
            std::string::npos);
  EXPECT_NE(
      updated.find("installDoor(window, window.webkit.messageHandlers.brisvane, WEBSITE_BASE_URL, LAUNCHER)"),
      std::string::npos);
  // A website value cannot break out of its string.
  const std::string hostile = shell::door_script("https://x\";alert(1);//");
  EXPECT_NE(hostile.find(R"(const WEBSITE_BASE_URL = "https://x\";alert(1);//";)"), std::string::npos);
}

}  // namespace
