// SPDX-License-Identifier: MIT
// The auth service client: what each request sends, how replies and refusals are read.
#include "auth/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "core/http.h"
#include "fake_auth_service.h"

namespace {

using authtest::FakeAuthService;

// Builds the settings the client tests share. `url` becomes the base of the request URLs, the
// website URL reappears in the redirect_to query of a recover request, and the test CA file lets
// the client accept the fake service's certificate. A server signed by another CA is still
// refused, which NoReplyGivesTheSendingText relies on.
core::Settings settings_for(const std::string& url) {
  core::Settings settings;
  settings.auth_base_url = url;
  settings.website_base_url = "https://www.brisvane.example";
  settings.publishable_key = authtest::publishable_key;
  settings.extra_ca_file = testsupport::test_ca().ca_file.string();
  return settings;
}

// The header names a request carried besides the ones the HTTP client itself always adds.
std::set<std::string> own_headers(const authtest::Received& request) {
  // Being a set, it ignores the order of the headers and folds a repeated name into one entry.
  std::set<std::string> names;
  for (const auto& [name, value] : request.headers) {
    std::string lower;
    // Header names are case-insensitive, so they are compared in lower case. The cast to unsigned
    // char is needed because std::tolower is undefined for negative values, which a plain char may
    // hold.
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "host" && lower != "accept" && lower != "content-length") names.insert(lower);
  }
  return names;
}

TEST(TrimEmail, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string typed;
    std::string sent;
  };
  // The white space here takes one byte in UTF-8 (space, tab), two (U+00A0, U+0085) or three
  // (U+2003, U+3000), so trimming has to go by whole characters. In the broken UTF-8 row the stray
  // bytes \xFF and \xC3 are the outermost ones and are not white space, so the spaces beside them
  // count as inner and stay.
  const Case cases[] = {
      {"pilot@example.com", "pilot@example.com"},
      {"  pilot@example.com  ", "pilot@example.com"},
      {"\tpilot@example.com\r\n", "pilot@example.com"},
      {"\u00A0pilot@example.com\u00A0", "pilot@example.com"},
      {"\u2003\u3000pilot@example.com\u2028\u205F", "pilot@example.com"},
      {"\u0085\u1680pilot@example.com\u202F\u000B", "pilot@example.com"},
      {" first last@example.com ", "first last@example.com"},    // inner space stays
      {"\u00A0 Pilot@Example.COM \u3000", "Pilot@Example.COM"},  // case stays
      {"\u200Bpilot@example.com\u200B",
       "\u200Bpilot@example.com\u200B"},  // zero-width space is not white space
      {"   ", ""},
      {"\u3000", ""},
      {"", ""},
      {"\xFF pilot@example.com \xC3", "\xFF pilot@example.com \xC3"},  // broken UTF-8 is not white space
      {" \xE3\x80 x", "\xE3\x80 x"},                                   // a cut-off U+3000 is not either
  };
  for (const auto& c : cases) EXPECT_EQ(auth::trim_email(c.typed), c.sent) << "typed: " << c.typed;
}

TEST(AuthError, FirstPresentMemberDecidesTheMessage) {
  struct Case {
    const char* reply;
    std::uint16_t status;
    const char* message;
  };
  // The members are tried in the order error_description, msg, error: with all three present the
  // answer is "d", and without the first it is "m". Being present is what counts, so an empty
  // error_description gives an empty message and msg is not consulted. A reply that is not an
  // object, or has none of the three, falls back to the text with the status in it. 65535 is the
  // largest status the parameter type can hold.
  const Case cases[] = {
      {R"({"error":"invalid_grant","error_description":"Invalid login credentials"})", 400,
       "Invalid login credentials"},
      {R"({"code":400,"error_code":"invalid_credentials","msg":"Invalid login credentials"})", 400,
       "Invalid login credentials"},
      {R"({"msg":"Email rate limit exceeded"})", 429, "Email rate limit exceeded"},
      {R"({"error":"Signups not allowed for this instance"})", 403, "Signups not allowed for this instance"},
      {R"({"error":"e","msg":"m","error_description":"d"})", 400, "d"},
      {R"({"error":"e","msg":"m"})", 400, "m"},
      {R"({"error_description":"","msg":"m"})", 400, ""},
      // A present member that is not a string ends the search.
      {R"({"error_description":null,"msg":"a string"})", 400, "Authentication failed (400)."},
      {R"({"msg":42,"error":"a string"})", 401, "Authentication failed (401)."},
      {R"({"error":{"message":"nested"}})", 400, "Authentication failed (400)."},
      {R"({"message":"not read"})", 422, "Authentication failed (422)."},
      {R"({})", 500, "Authentication failed (500)."},
      {R"(["error_description"])", 400, "Authentication failed (400)."},
      {R"("Invalid login credentials")", 400, "Authentication failed (400)."},
      {R"(null)", 503, "Authentication failed (503)."},
      {R"({})", 65535, "Authentication failed (65535)."},
  };
  for (const auto& c : cases) {
    auto document = core::parse_strict(c.reply);
    // This has to be an ASSERT, because the next line dereferences the document.
    ASSERT_TRUE(document) << c.reply;
    EXPECT_EQ(auth::auth_error(*document, c.status), c.message) << c.reply;
  }
}

TEST(ReadTokenReply, ReadsTheMembersByTheServiceRules) {
  // A fixed time handed to read_token_reply, so that relative lifetimes can be checked to the
  // second: the default of 3600 gives 1,800,003,600.
  constexpr std::uint64_t now = 1'800'000'000;
  struct Case {
    const char* reply;
    std::optional<std::uint64_t> expires_at;  // nullopt: no session in the reply
    // Rows that leave this out expect an empty string, which is how a missing, null or non-string
    // refresh token is read.
    std::string refresh_token = {};
    // Rows that leave this out expect no email at all, which is kept apart from an empty one.
    std::optional<std::string> email = {};
    std::uint64_t at = now;
  };
  // The expiry is settled in two steps. An expires_at that is a non-negative integer fitting 64
  // bits wins: the first row expects 1,800,003,000 although now + expires_in would be
  // 1,800,003,600. Otherwise expires_in is added to the time given, with 3600 standing in when it
  // is missing, negative, fractional or a string. 18446744073709551616 is 2^64, one more than
  // fits, so that row falls back to now + 100. Without a string access_token there is no session,
  // whatever else the reply holds.
  const Case cases[] = {
      {R"({"access_token":"a","token_type":"bearer","expires_in":3600,"expires_at":1800003000,"refresh_token":"r",
           "user":{"id":"u","email":"pilot@example.com"}})",
       1'800'003'000, "r", "pilot@example.com"},
      {R"({"access_token":"a","expires_at":0})", 0},
      {R"({"access_token":"a","expires_at":18446744073709551615})", 18'446'744'073'709'551'615ULL},
      {R"({"access_token":"a","expires_at":-5,"expires_in":100})", now + 100},
      {R"({"access_token":"a","expires_at":1.5,"expires_in":100})", now + 100},
      {R"({"access_token":"a","expires_at":1800003000.0,"expires_in":100})", now + 100},
      {R"({"access_token":"a","expires_at":18e8,"expires_in":100})", now + 100},
      {R"({"access_token":"a","expires_at":"1800003000","expires_in":100})", now + 100},
      {R"({"access_token":"a","expires_at":18446744073709551616,"expires_in":100})", now + 100},
      {R"({"access_token":"a","expires_at":null,"expires_in":100})", now + 100},
      {R"({"access_token":"a"})", now + 3600},
      {R"({"access_token":"a","expires_in":-1})", now + 3600},
      // A lifetime beyond the end of time stays there instead of wrapping around into the past.
      {R"({"access_token":"a","expires_in":18446744073709551615})", 18'446'744'073'709'551'615ULL},
      {R"({"access_token":"a","expires_in":2.5})", now + 3600},
      {R"({"access_token":"a","expires_in":"60"})", now + 3600},
      {R"({"access_token":"a","expires_in":100})", 100, {}, {}, 0},  // clock before 1970
      {R"({"access_token":"a"})", 3600, {}, {}, 0},
      {R"({"access_token":"a","refresh_token":null})", now + 3600, ""},
      {R"({"access_token":"a","refresh_token":7})", now + 3600, ""},
      {R"({"access_token":"a","user":null})", now + 3600},
      {R"({"access_token":"a","user":{"email":null}})", now + 3600},
      {R"({"access_token":"a","user":{"email":"  Pilot@Example.COM "}})", now + 3600, "",
       "  Pilot@Example.COM "},
      {R"({"access_token":"a","user":"pilot@example.com"})", now + 3600},
      {R"({"access_token":null,"refresh_token":"r"})", std::nullopt},
      {R"({"access_token":12})", std::nullopt},
      {R"({"refresh_token":"r","expires_at":1})", std::nullopt},
      {R"(["access_token"])", std::nullopt},
      {R"("a")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto document = core::parse_strict(c.reply);
    ASSERT_TRUE(document) << c.reply;
    const auto token = auth::read_token_reply(*document, c.at);
    // Asserting that both sides agree comes first, since the lines below dereference the token and
    // the expected expiry.
    ASSERT_EQ(token.has_value(), c.expires_at.has_value()) << c.reply;
    if (!token) continue;
    EXPECT_EQ(token->access_token, "a") << c.reply;
    EXPECT_EQ(token->expires_at, *c.expires_at) << c.reply;
    EXPECT_EQ(token->refresh_token, c.refresh_token) << c.reply;
    // The email is expected just as the service wrote it: the row with outer spaces and capitals
    // keeps both, so tidying it is left to the caller.
    EXPECT_EQ(token->email, c.email) << c.reply;
  }
}

// Bracketed by the clock now() reads, in whole seconds: std::time may read the kernel's coarse clock, which
// lags it by up to a tick just after a second begins.
TEST(Now, IsTheClockInWholeSeconds) {
  // Rounds down to whole seconds, so that a reading of 41.9 s counts as 41, the unit auth::now()
  // answers in.
  const auto seconds = [] {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(since_epoch).count());
  };
  // A second may begin between two readings, so comparing with a single one could fail by chance.
  // With readings of 41 before and 42 after, both 41 and 42 are right answers.
  const auto before = seconds();
  const auto now = auth::now();
  const auto after = seconds();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

TEST(AuthRequests, SendExactlyThePathTheKeyAndTheBody) {
  FakeAuthService service;
  // The password has spaces at both ends and the service compares it exactly, so the sign-in below
  // succeeds only if the client sends it untrimmed.
  service.add_user("pilot@example.com", "  s3cret pw ");
  const auto settings = settings_for(service.url());

  // The email is padded with a no-break space, a space and a tab. The service lower-cases
  // addresses but does not trim them, so the client must do that for the user to be found.
  auto signed_in = auth::password_grant(settings, "\u00A0 pilot@example.com\t", "  s3cret pw ");
  ASSERT_TRUE(signed_in) << signed_in.error();
  const std::string refresh = (*signed_in)["refresh_token"];
  // Padding makes this a token the service does not know. It is refused without spending the real
  // one, which is therefore still good for the refresh further down.
  auto refreshed = auth::refresh_grant(settings, " " + refresh + " ");
  ASSERT_TRUE(refreshed) << refreshed.error();
  auto created = auth::signup_request(settings, " new@example.com\u3000", " pw with spaces ");
  ASSERT_TRUE(created) << created.error();
  auto recovered = auth::recover_request(settings, "\u2003pilot@example.com ");
  ASSERT_TRUE(recovered) << recovered.error();

  struct Expected {
    std::string target;
    core::Json body;
  };
  // Listed in the order of the four calls above, since the loop pairs request i with entry i.
  // Emails are expected trimmed, while passwords and the refresh token keep their spaces.
  const Expected expected[] = {
      {"/auth/v1/token?grant_type=password", {{"email", "pilot@example.com"}, {"password", "  s3cret pw "}}},
      {"/auth/v1/token?grant_type=refresh_token", {{"refresh_token", " " + refresh + " "}}},
      {"/auth/v1/signup", {{"email", "new@example.com"}, {"password", " pw with spaces "}}},
      // The reset page goes into the query as it stands, not percent-encoded.
      {"/auth/v1/recover?redirect_to=https://www.brisvane.example/reset-password",
       {{"email", "pilot@example.com"}}},
  };
  // This is a copy of the log, taken before the later refreshes add requests of their own.
  const auto received = service.received();
  // The loop runs over the received requests and indexes `expected` with the same i, so a surplus
  // request would read past the end of the array if this did not stop the test.
  ASSERT_EQ(received.size(), std::size(expected));
  for (size_t i = 0; i < received.size(); ++i) {
    const auto& request = received[i];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, expected[i].target);
    EXPECT_EQ(request.header("apikey"), authtest::publishable_key);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // Comparing the whole set also catches headers that should not be there: an added
    // Authorization or User-Agent would fail here.
    EXPECT_EQ(own_headers(request), (std::set<std::string>{"apikey", "content-type"})) << request.target;
    auto body = core::parse_strict(request.body);
    ASSERT_TRUE(body) << request.body;
    EXPECT_EQ(*body, expected[i].body) << request.target;  // exactly these keys, nothing else
  }

  // The padded token is not one the service issued: it went out untrimmed and was refused, as a reply.
  EXPECT_TRUE(refreshed->refused());
  auto rotated = auth::refresh_grant(settings, refresh);
  // A refresh that the service refuses still counts as a value, so this only shows that a JSON
  // reply arrived. Whether it was granted is asked through refused() on the next line.
  ASSERT_TRUE(rotated) << rotated.error();
  EXPECT_FALSE(rotated->refused());
  EXPECT_NE(rotated->document["refresh_token"], refresh);
  // Refresh tokens rotate: the spent one is refused now.
  auto spent = auth::refresh_grant(settings, refresh);
  ASSERT_TRUE(spent) << spent.error();
  EXPECT_TRUE(spent->refused());
  EXPECT_EQ(spent->status, 400);
  // The document and status of a refused refresh are what auth_error needs to produce the message,
  // so the caller can turn the refusal into text itself.
  EXPECT_EQ(auth::auth_error(spent->document, spent->status),
            "Invalid Refresh Token: Refresh Token Not Found");
}

TEST(AuthRequests, RefusalsAndBadRepliesGiveTheirTexts) {
  FakeAuthService service;
  const auto settings = settings_for(service.url());
  const std::string password = "hunter2-secret";
  const std::string decoding = core::http::decode_error;
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string text;
  };
  // Sign-in and sign-up turn a JSON refusal into the auth_error text, while a body that is not
  // strict JSON gives the decoding text whatever its status. Strict means that trailing text and a
  // repeated member are errors too, even with status 200. The last body is valid JSON followed by
  // 5 MiB of spaces, so its size alone is the reason for refusing it.
  const Case cases[] = {
      {400, R"({"error":"invalid_grant","error_description":"Invalid login credentials"})",
       "application/json", "Invalid login credentials"},
      {400, R"({"code":400,"error_code":"invalid_credentials","msg":"Invalid login credentials"})",
       "application/json", "Invalid login credentials"},
      {422, R"({"code":422,"error_code":"user_already_exists","msg":"User already registered"})",
       "application/json", "User already registered"},
      {400, R"({"error_description":null,"msg":"Email not confirmed"})", "application/json",
       "Authentication failed (400)."},
      {422, R"({"message":"Unprocessable"})", "application/json", "Authentication failed (422)."},
      {500, "{}", "application/json", "Authentication failed (500)."},
      {302, R"({"msg":"moved"})", "application/json", "moved"},  // no Location: a plain refusal
      // The body is decoded before the status is looked at.
      {502, "<html><body>Bad Gateway</body></html>", "text/html", decoding},
      {500, "", "text/plain", decoding},
      {200, "", "application/json", decoding},
      {200, "not json", "text/plain", decoding},
      {200, R"({"access_token":"a"} trailing)", "application/json", decoding},
      {200, R"({"access_token":"a","access_token":"b"})", "application/json", decoding},
      // A reply is held whole, so one past a few MiB is refused rather than read.
      {200, R"({"access_token":"a"})" + std::string(5 * 1024 * 1024, ' '), "application/json", decoding},
  };
  for (const auto& c : cases) {
    // Both calls go through the same rows, because they are expected to read replies alike.
    for (const std::string path : {"/auth/v1/token", "/auth/v1/signup"}) {
      // A canned answer serves one request only, so it is queued again for each call. It is
      // matched on the path without the query, which is why "/auth/v1/token" also catches
      // "?grant_type=password".
      service.answer_next(path, c.status, c.body, c.content_type);
      auto reply = path == "/auth/v1/token" ? auth::password_grant(settings, "pilot@example.com", password)
                                            : auth::signup_request(settings, "pilot@example.com", password);
      ASSERT_FALSE(reply) << path << " " << c.body;
      EXPECT_EQ(reply.error(), c.text) << path << " " << c.body;
    }
  }

  // A refresh hands a JSON refusal back whole; a refusal that is not JSON is a decoding failure.
  service.answer_next("/auth/v1/token", 401, R"({"msg":"bad"})");
  auto refused = auth::refresh_grant(settings, "token");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->refused());
  EXPECT_EQ(refused->status, 401);
  // The untouched body is expected here, not the "bad" that sign-in would have made of it.
  EXPECT_EQ(refused->document, core::Json({{"msg", "bad"}}));
  service.answer_next("/auth/v1/token", 502, "<html></html>", "text/html");
  auto broken = auth::refresh_grant(settings, "token");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), decoding);

  // A success without the token members is still a success here; the caller finds no session.
  service.answer_next("/auth/v1/token", 200, R"({"user":{"email":"pilot@example.com"}})");
  auto no_session = auth::password_grant(settings, "pilot@example.com", password);
  ASSERT_TRUE(no_session);
  EXPECT_FALSE(no_session->contains("access_token"));
}

TEST(AuthRequests, RecoverJudgesOnlyTheStatus) {
  FakeAuthService service;
  const auto settings = settings_for(service.url());
  struct Case {
    int status;
    std::string body;
    bool ok;
  };
  // Success is any status from 200 to 299, with the rows for 299 and 300 marking the upper edge.
  // The body plays no part: an empty or HTML body passes with 200, and a well-formed message does
  // not rescue a 400.
  const Case cases[] = {
      {200, "{}", true},
      {200, "", true},
      {200, "<html>sent</html>", true},
      {204, "", true},
      {299, R"({"msg":"odd"})", true},
      {400, R"({"msg":"Unable to validate email address: invalid format"})", false},
      {429, R"({"code":429,"error_code":"over_email_send_rate_limit","msg":"email rate limit exceeded"})",
       false},
      {500, "<html>Internal Server Error</html>", false},
      {300, "", false},
  };
  for (const auto& c : cases) {
    service.answer_next("/auth/v1/recover", c.status, c.body);
    auto sent = auth::recover_request(settings, "pilot@example.com");
    EXPECT_EQ(sent.has_value(), c.ok) << c.status << " " << c.body;
    if (!sent) {
      // One fixed sentence covers all these refusals, so the service's own message, such as the
      // rate limit text, does not reach the caller.
      EXPECT_EQ(sent.error(), "Could not send the reset email. Check the address.") << c.status;
    }
  }
}

TEST(AuthRequests, NoReplyGivesTheSendingText) {
  // A port nobody listens on, and a server whose certificate nobody trusts.
  FakeAuthService closed;
  // The URL is taken while the server is up. Stopping it then leaves an address where the
  // connection fails.
  const std::string closed_url = closed.url();
  closed.stop();
  // Its certificate comes from a CA other than the one settings_for passes to the client, so the
  // failure has to come from the TLS handshake.
  testsupport::HttpsServer untrusted(testsupport::untrusted_ca());
  // The server would answer any POST with a good reply. If the client skipped the certificate
  // check, the calls below would succeed and the assertions would fail.
  untrusted.server().Post(".*", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("{}", "application/json");
  });
  untrusted.start();

  for (const std::string& base : {closed_url, untrusted.url()}) {
    const auto settings = settings_for(base);
    const std::string prefix = "error sending request for url (" + base;
    auto grant = auth::password_grant(settings, "pilot@example.com", "secret-pw");
    ASSERT_FALSE(grant);
    // The full text is compared, which also shows that it names the URL and its query but neither
    // the email nor the password. The refresh check below does the same for the token.
    EXPECT_EQ(grant.error(), prefix + "/auth/v1/token?grant_type=password)");
    auto refresh = auth::refresh_grant(settings, "secret-refresh");
    ASSERT_FALSE(refresh);
    EXPECT_EQ(refresh.error(), prefix + "/auth/v1/token?grant_type=refresh_token)");
    auto signup = auth::signup_request(settings, "pilot@example.com", "secret-pw");
    ASSERT_FALSE(signup);
    EXPECT_EQ(signup.error(), prefix + "/auth/v1/signup)");
    auto recover = auth::recover_request(settings, "pilot@example.com");
    ASSERT_FALSE(recover);
    // With no reply at all, recover gives the sending text like the other calls. Its own "Could
    // not send the reset email" sentence is kept for replies with a status outside 200 to 299.
    EXPECT_EQ(recover.error(),
              prefix + "/auth/v1/recover?redirect_to=https://www.brisvane.example/reset-password)");
  }
}

}  // namespace
