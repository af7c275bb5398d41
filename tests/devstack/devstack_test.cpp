// SPDX-License-Identifier: MIT
// The dev stack served for real over HTTPS on 127.0.0.1 and spoken to through a certificate-checking client:
// its auth service, the game's manifest and files, and the launcher update endpoint.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>

#include "auth_service.h"
#include "catalog.h"
#include "crypto.h"
#include "launcher_updates.h"
#include "server.h"

namespace fs = std::filesystem;
using devstack::Json;

namespace {

// Owns a new directory for one test and deletes it with its contents when the object goes out of
// scope. Keep a single object per directory, since the destructor removes the path whoever else
// still uses it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string; afterwards the same string holds the real directory name.
    std::string pattern = (fs::temp_directory_path() / "devstack-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal instead of throwing, because an exception
    // leaving a destructor would end the whole test program. A leftover folder is ignored.
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

// Reads the whole file unchanged. A file that cannot be opened gives an empty string rather than
// an error, so callers notice it only through the comparison they make with the result.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates missing parent folders, replaces what the file held and then sets exactly the given
// permissions. The default is 0600; pass owner_all (0700) for a file that must count as
// executable.
void write_file(const fs::path& path, const std::string& bytes,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the permissions change and before a later step reads the file.
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, perms);
}

// Runs a shell command line made only of this test's own paths; yields its exit status.
int run(const std::string& command) {
  // The redirection is added to the end of the line, so pass one simple command. A command the
  // shell cannot find yields 127, and one ended by a signal yields -1, so both differ from 0.
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One archive member as stored. The mode keeps its file type bits, so callers mask it with 0777
// before comparing permissions.
struct ArchiveEntryInfo {
  std::string path;
  mode_t mode;
  std::string bytes;
};

// Every entry of a zip or tar.gz archive held in memory.
std::vector<ArchiveEntryInfo> archive_entries(const std::string& bytes) {
  std::vector<ArchiveEntryInfo> out;
  archive* a = archive_read_new();
  // All formats and filters are enabled, so the same function opens the game's shell archive and
  // the launcher's update without being told which kind it gets.
  archive_read_support_format_all(a);
  archive_read_support_filter_all(a);
  // EXPECT and not ASSERT: the fatal macros return without a value, which does not compile in a
  // function that returns a vector.
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  archive_entry* entry = nullptr;
  // The loop ends at the end of the archive and equally at a read error, so a damaged archive
  // shows up as missing entries in the result.
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    // The path is copied into a string here because the pointer belongs to the entry, which the
    // next header call reuses.
    ArchiveEntryInfo info{archive_entry_pathname(entry), archive_entry_mode(entry), {}};
    char buffer[65536];
    la_ssize_t n;
    // Data comes in pieces of at most 64 KiB; 0 means the end of this entry and a negative value
    // an error, and both end the loop.
    while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0)
      info.bytes.append(buffer, static_cast<size_t>(n));
    out.push_back(std::move(info));
  }
  archive_read_free(a);
  return out;
}

// Gives each test its own data folder, a stack running in the test process, a clock the test moves
// by hand, captured mail and log lines, and a client that trusts only the stack's CA. Tests talk
// to the stack through the client and change its settings through the data folder, so they cover
// both ways in.
class DevstackTest : public ::testing::Test {
 protected:
  // Runs with the default options before each test body. A test that needs others calls start
  // again itself.
  void SetUp() override { start(); }

  // Starts a stack with the test defaults and connects a client to it. On a second call the new
  // stack starts on the same data folder while the old one still exists; the assignment to stack
  // then destroys the old one. The client is rebuilt as well, because it is bound to the old port.
  void start(std::function<void(devstack::StackOptions&)> adjust = {}) {
    devstack::StackOptions options;
    options.data_dir = dir.path() / "data";
    options.game_executable = DEMO_GAME_EXE;
    options.payload_size = 64 * 1024;
    // The expiry test moves the clock by exactly this many seconds, so change the two together.
    options.refresh_ttl = 1000;
    // Seconds between mails to one address. Tests step the clock by 60 or 61 to get past it.
    options.email_interval = 60;
    // The stack reads time through this function, so a change to now counts from the next request
    // on and no test has to sleep.
    options.now = [this] { return now.load(); };
    options.mail = [this](const std::string& line) {
      // The lock lets the stack call this from a thread other than the test's, while the test
      // reads the lines through mail_lines.
      std::lock_guard lock(mutex);
      mails.push_back(line);
    };
    options.log = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      log.push_back(line);
    };
    // Runs after the defaults are set, so a test can override any of them, including the
    // callbacks.
    if (adjust) adjust(options);
    auto started = devstack::Stack::start(std::move(options));
    // A fatal failure here during SetUp keeps the test body from running. When a test calls start
    // itself, the macro leaves only this function, and the earlier stack and client stay in place.
    ASSERT_TRUE(started.has_value()) << started.error();
    stack = std::move(*started);
    client = std::make_unique<httplib::SSLClient>("127.0.0.1", stack->port());
    // The stack's certificate is signed by its own CA, so with verification on the client needs
    // this file or the handshake fails.
    client->set_ca_cert_path(stack->info().ca_file.c_str());
    client->enable_server_certificate_verification(true);
  }

  // The folder the running stack works on. The admin functions take it too, which is how a test
  // acts on a stack without going through HTTPS.
  fs::path data() const { return dir.path() / "data"; }

  // POST to the auth service with the publishable key and a JSON body.
  std::pair<int, Json> auth_post(const std::string& path, const Json& body) {
    httplib::Headers headers = {{"apikey", stack->info().publishable_key}};
    auto res = client->Post(path.c_str(), headers, body.dump(), "application/json");
    // A false result means that no HTTP reply arrived. Status 0 matches no expected status, so the
    // caller's check fails too instead of dereferencing an absent reply.
    if (!res) {
      ADD_FAILURE() << "no reply for " << path << ": " << httplib::to_string(res.error());
      return {0, Json()};
    }
    // An empty body becomes a null value, because parsing an empty string throws. A body that is
    // not JSON still throws, which the test framework reports as a failure.
    return {res->status, res->body.empty() ? Json() : Json::parse(res->body)};
  }

  std::pair<int, Json> sign_up(const std::string& email, const std::string& password) {
    return auth_post("/auth/v1/signup", {{"email", email}, {"password", password}});
  }
  std::pair<int, Json> sign_in(const std::string& email, const std::string& password) {
    // The password and refresh grants share one path; the query parameter selects between them, so
    // it has to stay in the path given to auth_post.
    return auth_post("/auth/v1/token?grant_type=password", {{"email", email}, {"password", password}});
  }
  std::pair<int, Json> refresh(const std::string& token) {
    return auth_post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", token}});
  }

  // Reads the stored state, lets the caller change it and writes it back, so the settings the
  // caller leaves alone keep their values. The tests send requests straight afterwards without a
  // restart and expect the new settings to apply.
  void set_state(const std::function<void(devstack::StackState&)>& change) {
    auto state = devstack::read_state(data());
    ASSERT_TRUE(state.has_value()) << state.error();
    change(*state);
    ASSERT_TRUE(devstack::write_state(data(), *state).has_value());
  }

  // Fetches a path, or an absolute URL of this stack, and checks the status. Several tests call it
  // only for that check and drop the body.
  std::string get_body(const std::string& url_or_path, int expected_status = 200) {
    std::string path = url_or_path;
    // The origin is cut off by its length and not compared, so only pass URLs that begin with the
    // stack's own url(). With an origin of 22 characters, the path starts at index 22.
    if (path.starts_with("https://")) path = path.substr(stack->url().size());
    auto res = client->Get(path.c_str());
    if (!res) {
      ADD_FAILURE() << "no reply for " << path;
      return {};
    }
    EXPECT_EQ(res->status, expected_status) << path;
    // Only a 200 is held to the length rule; the 204 and the refusals are checked by status alone.
    if (res->status == 200) {
      EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(res->body.size())) << path;
    }
    return res->body;
  }

  // Returns a copy made under the lock, so the caller can go through the lines while the stack
  // adds more.
  std::vector<std::string> mail_lines() {
    std::lock_guard lock(mutex);
    return mails;
  }
  std::string log_text() {
    std::lock_guard lock(mutex);
    std::string all;
    for (const auto& l : log) all += l + "\n";
    return all;
  }

  // Members are destroyed in reverse order, and this order matters: the client goes first, then
  // the stack, and only then the lines, the mutex and the clock that the stack's callbacks use.
  // The folder goes last, when nothing works in it any more.
  TempDir dir;
  // Seconds since the epoch. Atomic because the test changes it while the stack may be reading it
  // from another thread.
  std::atomic<std::int64_t> now{1800000000};
  std::mutex mutex;
  std::vector<std::string> mails;
  std::vector<std::string> log;
  std::unique_ptr<devstack::Stack> stack;
  std::unique_ptr<httplib::SSLClient> client;
};

// The address is given with surrounding blanks, a tab and capitals. It has to come back trimmed
// and in lower case, and a sign-in with a trailing space has to find the same account.
TEST_F(DevstackTest, sign_up_opens_a_session_and_sign_in_accepts_the_trimmed_email) {
  const auto [status, session] = sign_up("  Pilot@Example.COM\t", "hunter22");
  ASSERT_EQ(status, 200) << session.dump();
  EXPECT_TRUE(session["access_token"].is_string());
  EXPECT_EQ(session["token_type"], "bearer");
  EXPECT_EQ(session["expires_in"], 3600);
  // An exact comparison works because the clock stands still unless the test moves it.
  EXPECT_EQ(session["expires_at"], now.load() + 3600);
  EXPECT_TRUE(session["refresh_token"].is_string());
  EXPECT_EQ(session["user"]["email"], "pilot@example.com");

  const auto [in_status, in_session] = sign_in("pilot@example.com ", "hunter22");
  ASSERT_EQ(in_status, 200) << in_session.dump();
  // A sign-in opens a session of its own, so the refresh token differs while the user id stays the
  // same.
  EXPECT_NE(in_session["refresh_token"], session["refresh_token"]);
  EXPECT_EQ(in_session["user"]["id"], session["user"]["id"]);
  // The access token is a JWT whose claims name the account.
  const std::string jwt = in_session["access_token"];
  // Two dots separate the three parts of a JWT: header, claims and signature.
  ASSERT_EQ(std::count(jwt.begin(), jwt.end(), '.'), 2);
}

// Compares the whole reply body with the expected one, so an extra or missing field fails as well
// as a changed message.
TEST_F(DevstackTest, refusals_have_the_services_error_shapes) {
  // The one account that exists in this test. The wrong password, existing account and missing key
  // cases rely on it.
  ASSERT_EQ(sign_up("taken@example.com", "goodpass").first, 200);
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    std::optional<std::string> apikey;  // nullopt: header left out
    int status;
    Json expected;
  };
  const std::string key = stack->info().publishable_key;
  // A wrong password and an unknown account must give the same reply, so a sign-in does not tell
  // whether an address is registered. The weak password has 5 characters, one short of the minimum
  // of 6. The existing account is named with a capital T, which shows that addresses are compared
  // without regard to case.
  const std::vector<Case> cases = {
      {"wrong password",
       "/auth/v1/token?grant_type=password",
       R"({"email":"taken@example.com","password":"nope"})",
       key,
       400,
       {{"code", 400}, {"error_code", "invalid_credentials"}, {"msg", "Invalid login credentials"}}},
      {"unknown account",
       "/auth/v1/token?grant_type=password",
       R"({"email":"who@example.com","password":"goodpass"})",
       key,
       400,
       {{"code", 400}, {"error_code", "invalid_credentials"}, {"msg", "Invalid login credentials"}}},
      {"weak password",
       "/auth/v1/signup",
       R"({"email":"new@example.com","password":"12345"})",
       key,
       422,
       {{"code", 422},
        {"error_code", "weak_password"},
        {"msg", "Password should be at least 6 characters."},
        {"weak_password", {{"reasons", {"length"}}}}}},
      {"account exists",
       "/auth/v1/signup",
       R"({"email":"Taken@example.com","password":"another1"})",
       key,
       422,
       {{"code", 422}, {"error_code", "user_already_exists"}, {"msg", "User already registered"}}},
      {"bad address",
       "/auth/v1/signup",
       R"({"email":"not-an-address","password":"goodpass"})",
       key,
       400,
       {{"code", 400},
        {"error_code", "validation_failed"},
        {"msg", "Unable to validate email address: invalid format"}}},
      {"body not JSON",
       "/auth/v1/signup",
       "email=a",
       key,
       400,
       {{"code", 400}, {"error_code", "bad_json"}, {"msg", "Could not parse request body as JSON"}}},
      {"unknown refresh token",
       "/auth/v1/token?grant_type=refresh_token",
       R"({"refresh_token":"abc"})",
       key,
       400,
       {{"error", "invalid_grant"}, {"error_description", "Invalid Refresh Token: Refresh Token Not Found"}}},
      {"no apikey",
       "/auth/v1/token?grant_type=password",
       R"({"email":"taken@example.com","password":"goodpass"})",
       std::nullopt,
       401,
       {{"message", "No API key found in request"},
        {"hint", "No `apikey` request header or url param was found."}}},
      {"wrong apikey",
       "/auth/v1/signup",
       R"({"email":"x@example.com","password":"goodpass"})",
       key + "x",
       401,
       {{"message", "Invalid API key"}, {"hint", "Double check your Supabase API key."}}},
  };
  for (const Case& c : cases) {
    // Posts directly instead of through auth_post, which always sends the right key and a valid
    // JSON body; these cases need a missing key, a wrong one and a body that does not parse.
    httplib::Headers headers;
    if (c.apikey) headers.emplace("apikey", *c.apikey);
    auto res = client->Post(c.path.c_str(), headers, c.body, "application/json");
    // Fatal, because the lines below dereference the reply.
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(Json::parse(res->body), c.expected) << c.name << ": " << res->body;
  }
  // A refused sign-up creates nothing.
  auto accounts = devstack::list_accounts(data());
  ASSERT_TRUE(accounts.has_value());
  // Only the account from the start of the test remains, although four of the refused cases were
  // sign-ups with another address.
  EXPECT_EQ(accounts->size(), 1u);
}

// Looks into the files of the data folder, because replies of the service would not show how
// secrets are stored.
TEST_F(DevstackTest, passwords_and_refresh_tokens_are_kept_only_as_digests) {
  const auto a = sign_up("a@example.com", "same-password");
  const auto b = sign_up("b@example.com", "same-password");
  ASSERT_EQ(a.first, 200);
  ASSERT_EQ(b.first, 200);
  const std::string users = read_file(data() / "auth" / "users.json");
  const std::string tokens = read_file(data() / "auth" / "refresh_tokens.json");
  EXPECT_EQ(users.find("same-password"), std::string::npos);
  const Json parsed = Json::parse(users);
  // Both accounts chose the same password, so equal hashes here would mean that no salt went into
  // them.
  const std::string hash_a = parsed["users"][0]["password"], hash_b = parsed["users"][1]["password"];
  EXPECT_TRUE(hash_a.starts_with("scrypt$"));
  EXPECT_NE(hash_a, hash_b);  // salted
  for (const auto* session : {&a.second, &b.second}) {
    const std::string refresh_token = (*session)["refresh_token"];
    EXPECT_EQ(tokens.find(refresh_token), std::string::npos);
    // Finding the SHA-256 of the token proves that the session was stored; without this check the
    // search above would also succeed on an empty file.
    EXPECT_NE(tokens.find(devstack::sha256_hex(refresh_token)), std::string::npos);
  }
  EXPECT_EQ(fs::status(data() / "auth" / "users.json").permissions() & fs::perms::others_read,
            fs::perms::none);
}

// A refresh exchanges the token for a new one in the same session. Presenting a used token again
// counts as reuse and ends that session, including the token that replaced it.
TEST_F(DevstackTest, refresh_tokens_rotate_and_reusing_an_old_one_ends_its_session) {
  ASSERT_EQ(sign_up("rot@example.com", "password1").first, 200);
  const auto first = sign_in("rot@example.com", "password1").second;
  const auto other = sign_in("rot@example.com", "password1").second;  // a second session of the same account
  const std::string r1 = first["refresh_token"];

  // Moves the clock so that the expiry below can only match if it was computed at the refresh: the
  // first session would have expired 10 seconds earlier.
  now += 10;
  const auto [s2, second] = refresh(r1);
  ASSERT_EQ(s2, 200) << second.dump();
  const std::string r2 = second["refresh_token"];
  EXPECT_NE(r2, r1);
  EXPECT_EQ(second["expires_at"], now.load() + 3600);
  EXPECT_EQ(second["user"]["email"], "rot@example.com");

  // r1 was exchanged above, so this second use is the reuse that ends the session. It has to come
  // before the check of r2, which would otherwise still be valid.
  const auto [reuse_status, reuse] = refresh(r1);
  EXPECT_EQ(reuse_status, 400);
  EXPECT_EQ(reuse,
            (Json{{"error", "invalid_grant"}, {"error_description", "Invalid Refresh Token: Already Used"}}));
  // The token handed out by the rotation belonged to the same session, so it is gone too.
  const auto [after_status, after] = refresh(r2);
  EXPECT_EQ(after_status, 400);
  EXPECT_EQ(after["error"], "invalid_grant");
  // The account's other session is untouched.
  EXPECT_EQ(refresh(other["refresh_token"]).first, 200);
  // A missing token is a request error of the same form.
  EXPECT_EQ(auth_post("/auth/v1/token?grant_type=refresh_token", Json::object()).second,
            (Json{{"error", "invalid_request"}, {"error_description", "refresh_token required"}}));
}

TEST_F(DevstackTest, refresh_tokens_expire_and_can_be_revoked) {
  ASSERT_EQ(sign_up("exp@example.com", "password1").first, 200);
  const std::string old_token = sign_in("exp@example.com", "password1").second["refresh_token"];
  // The clock lands exactly on the lifetime, so a token of age 1000 already counts as expired; the
  // last valid age is 999.
  now += 1000;  // the test stack's refresh lifetime
  EXPECT_EQ(refresh(old_token).second["error_description"], "Invalid Refresh Token: Refresh Token Expired");

  const std::string a = sign_in("exp@example.com", "password1").second["refresh_token"];
  const std::string b = sign_in("exp@example.com", "password1").second["refresh_token"];
  // The address is given in capitals, so the admin function has to match it without regard to
  // case, as the service does.
  auto revoked = devstack::revoke_sessions(data(), "EXP@example.com", now);
  ASSERT_TRUE(revoked.has_value()) << revoked.error();
  // Four sessions were opened: one by the sign-up, one for old_token, then a and b. The first two
  // are past their lifetime, so only a and b count as revoked.
  EXPECT_EQ(*revoked, 2);
  EXPECT_EQ(refresh(a).first, 400);
  EXPECT_EQ(refresh(b).first, 400);
  // An unknown account is an error and not a count of 0, so a mistyped address does not look like
  // success.
  EXPECT_FALSE(devstack::revoke_sessions(data(), "nobody@example.com", now).has_value());
}

TEST_F(DevstackTest, with_confirmation_on_sign_up_opens_no_session_until_the_link_is_followed) {
  // Switched on in the data folder of the running stack, so it holds for the sign-ups that follow.
  set_state([](devstack::StackState& s) { s.confirm_email = true; });
  const auto [status, user] = sign_up("conf@example.com", "password1");
  ASSERT_EQ(status, 200) << user.dump();
  // With confirmation on, the reply is the user itself and not a session with a user inside it,
  // which is why the email is read from the top level below.
  EXPECT_FALSE(user.contains("access_token"));
  EXPECT_EQ(user["email"], "conf@example.com");
  EXPECT_TRUE(user["email_confirmed_at"].is_null());
  EXPECT_EQ(sign_in("conf@example.com", "password1").second,
            (Json{{"code", 400}, {"error_code", "email_not_confirmed"}, {"msg", "Email not confirmed"}}));

  const auto lines = mail_lines();
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  // The group takes the link up to the next white space. The dot before the top-level domain is
  // escaped so that it matches only a dot.
  ASSERT_TRUE(std::regex_search(lines[0], m, std::regex(R"(mail to conf@example\.com: .* (https://\S+))")))
      << lines[0];
  const std::string link = m[1];
  EXPECT_NE(get_body(link).find("is confirmed"), std::string::npos);
  EXPECT_EQ(sign_in("conf@example.com", "password1").first, 200);
  // The link works once.
  get_body(link, 403);

  // Signing up again before confirming sends a new link, but not twice within the interval.
  ASSERT_EQ(sign_up("late@example.com", "password1").first, 200);
  // This refused attempt carries the new password too, but comes within the 60 seconds since the
  // first mail.
  EXPECT_EQ(sign_up("late@example.com", "password2").first, 429);
  // Exactly the interval: at 60 seconds the next mail is allowed again.
  now += 60;
  ASSERT_EQ(sign_up("late@example.com", "password2").first, 200);
  // The admin command confirms without the link; the latest password counts.
  ASSERT_TRUE(devstack::confirm_account(data(), "late@example.com", now).has_value());
  // The accepted second sign-up replaced the password of the still unconfirmed account, so the
  // first one no longer works.
  EXPECT_EQ(sign_in("late@example.com", "password1").first, 400);
  EXPECT_EQ(sign_in("late@example.com", "password2").first, 200);
}

// A reset request for an unknown address gets the same 200 and empty object as one for a real
// account, so the reply does not reveal who is registered.
TEST_F(DevstackTest, recover_answers_alike_for_unknown_addresses_and_limits_repeats) {
  ASSERT_EQ(sign_up("lost@example.com", "password1").first, 200);
  const std::string path = "/auth/v1/recover?redirect_to=https://www.brisvane.example/reset-password";
  EXPECT_EQ(auth_post(path, {{"email", "lost@example.com"}}), (std::pair<int, Json>{200, Json::object()}));
  EXPECT_EQ(auth_post(path, {{"email", "nobody@example.com"}}), (std::pair<int, Json>{200, Json::object()}));
  const auto [limited_status, limited] = auth_post(path, {{"email", "lost@example.com"}});
  EXPECT_EQ(limited_status, 429);
  EXPECT_EQ(limited["error_code"], "over_email_send_rate_limit");
  EXPECT_EQ(auth_post(path, {{"email", "bad address"}}).first, 400);
  now += 61;
  EXPECT_EQ(auth_post(path, {{"email", "lost@example.com"}}).first, 200);
  const auto lines = mail_lines();
  // Five requests were made but only two mails went out: the first and the last one for the real
  // account. The unknown address, the repeat within the interval and the malformed address sent
  // nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("https://www.brisvane.example/reset-password"), std::string::npos);
}

TEST_F(DevstackTest, reset_link_leads_to_a_page_that_sets_a_new_password_once) {
  ASSERT_EQ(sign_up("forgot@example.com", "old-password").first, 200);
  // Points the reset link at the stack's own page, so the test can follow it through to the form.
  const std::string path = "/auth/v1/recover?redirect_to=" + stack->url() + "/reset-password";
  ASSERT_EQ(auth_post(path, {{"email", "forgot@example.com"}}).first, 200);
  const auto lines = mail_lines();
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines[0], m, std::regex(R"(mail to forgot@example\.com: .* (https://\S+))")))
      << lines[0];
  const std::string link = m[1];
  ASSERT_TRUE(link.starts_with(stack->url() + "/reset-password?token=")) << link;
  // The 6 is the length of "token=", so the substring starts at the token itself. This relies on
  // the token being the last parameter of the link.
  const std::string token = link.substr(link.find("token=") + 6);

  // Opening the page must not use up the token, since the submissions below still need it.
  const std::string form = get_body(link);
  EXPECT_NE(form.find("forgot@example.com"), std::string::npos) << form;
  EXPECT_NE(form.find("<form method=\"post\" action=\"/reset-password\">"), std::string::npos) << form;

  // Submits the form as a browser would, but puts the fields together without escaping, so tokens
  // and passwords used here must hold no characters that have a meaning in a form body, such as &
  // or +.
  const auto submit = [&](const std::string& token_field, const std::string& password) {
    auto res = client->Post("/reset-password", "token=" + token_field + "&password=" + password,
                            "application/x-www-form-urlencoded");
    return res ? std::pair<int, std::string>{res->status, res->body} : std::pair<int, std::string>{0, ""};
  };
  struct Case {
    std::string what, token, password;
    int status;
    std::string text;
  };
  // The order matters, as the cases share one token. The wrong token has the right length, so it
  // is refused for its value; the short password must leave the real token usable; the third case
  // uses it up, and the fourth shows that it is spent.
  const std::vector<Case> cases = {
      {"a wrong token is refused", std::string(token.size(), 'x'), "new-password", 403,
       "invalid or has expired"},
      {"a short password is refused and the form shown again", token, "short", 422,
       "Password should be at least 6 characters."},
      {"the right token sets the password", token, "new-password", 200, "Sign in from the launcher"},
      {"the link works once", token, "third-password", 403, "invalid or has expired"},
  };
  for (const Case& c : cases) {
    const auto [status, body] = submit(c.token, c.password);
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_NE(body.find(c.text), std::string::npos) << c.what << ": " << body;
  }
  // Checks the result by signing in: the old password stopped working, and neither the short nor
  // the third one replaced "new-password".
  EXPECT_EQ(sign_in("forgot@example.com", "old-password").first, 400);
  EXPECT_EQ(sign_in("forgot@example.com", "new-password").first, 200);
  // A used link no longer shows the form either, not just refuses the submission.
  get_body(link, 403);

  // A link older than an hour no longer works.
  now += 61;
  ASSERT_EQ(auth_post(path, {{"email", "forgot@example.com"}}).first, 200);
  // Takes the rest of the line from the link on, so this needs the link to be the last thing in
  // the mail line.
  const std::string late = mail_lines().back().substr(mail_lines().back().find("https://"));
  // Exactly one hour, so a link of that age is already refused.
  now += 3600;
  get_body(late, 403);
  // Refused requests are logged as well, and their token must stay out of the log just like a
  // valid one.
  EXPECT_EQ(log_text().find(late.substr(late.find("token=") + 6)), std::string::npos) << "token in the log";
}

// Sends passwords, tokens, the key and a confirmation link through the service, then searches the
// whole log for each of them.
TEST_F(DevstackTest, the_request_log_holds_no_secret) {
  // With confirmation on, the sign-up mails a link, and following it puts a secret into the query
  // of a GET request.
  set_state([](devstack::StackState& s) { s.confirm_email = true; });
  ASSERT_EQ(sign_up("log@example.com", "Sekr1t-pass").first, 200);
  // Takes everything from the link to the end of the line, and at() throws if no mail was sent.
  const std::string link = mail_lines().at(0).substr(mail_lines().at(0).find("https://"));
  get_body(link);
  const auto session = sign_in("log@example.com", "Sekr1t-pass").second;
  const std::string refreshed = refresh(session["refresh_token"]).second["refresh_token"];
  // A form-encoded body is merged into httplib's parameters; it must not reach the log either.
  client->Post("/auth/v1/token?grant_type=password", {{"apikey", stack->info().publishable_key}},
               "email=log%40example.com&password=Sekr1t-pass", "application/x-www-form-urlencoded");
  const std::string text = log_text();
  // The list covers the secrets in both directions: the password, key and link token that were
  // sent, and the access and refresh tokens that were handed out.
  for (const std::string& secret : {std::string("Sekr1t-pass"), session["refresh_token"].get<std::string>(),
                                    session["access_token"].get<std::string>(), refreshed,
                                    stack->info().publishable_key, link.substr(link.find("token=") + 6)})
    EXPECT_EQ(text.find(secret), std::string::npos) << "found a secret in:\n" << text;
  // The log must still have its request lines, or the search above would succeed on an empty log.
  // The harmless grant_type stays readable.
  EXPECT_NE(text.find("POST /auth/v1/token?grant_type=password 200"), std::string::npos) << text;
  // Only the value of the token is replaced; the rest of the query is kept, so the line still
  // tells what was requested.
  EXPECT_NE(text.find("GET /auth/v1/verify?token=[hidden]&type=signup 200"), std::string::npos) << text;
}

// Switches the running stack through releases 1, 2 and 3 and compares their manifests with each
// other, so a release is checked for what it keeps as well as for what it changes.
TEST_F(DevstackTest, manifest_and_files_of_the_three_releases) {
  // Selects the release in the stored state and then fetches the manifest, so the stack has to
  // serve the new release without a restart.
  const auto manifest_of = [&](int release) {
    set_state([release](devstack::StackState& s) { s.release = release; });
    return Json::parse(get_body("/launcher/manifest?platform=linux"));
  };
  // Reduces a manifest to names and digests, which lets two releases be compared without their
  // URLs and sizes.
  const auto names = [](const Json& m) {
    std::map<std::string, std::string> out;  // name -> sha256
    for (const Json& c : m["content"]) out[c["name"]] = c["sha256"];
    return out;
  };

  const Json r1 = manifest_of(1);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r1.items()) keys.push_back(k);
  // Compares vectors, so the order of the keys counts and not only their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "downloadUrl", "sizeBytes", "sha256", "shellVersion",
                                            "content", "patchNotes"}));
  EXPECT_EQ(r1["version"], "1.0.0");
  EXPECT_EQ(r1["shellVersion"], "1.0.0");
  // Every file downloads with its length, size and digest as the manifest says.
  const std::string shell = get_body(r1["downloadUrl"]);
  EXPECT_EQ(shell.size(), r1["sizeBytes"]);
  EXPECT_EQ(devstack::sha256_hex(shell), r1["sha256"].get<std::string>());
  for (const Json& c : r1["content"]) {
    const std::string bytes = get_body(c["url"]);
    EXPECT_EQ(bytes.size(), c["sizeBytes"]) << c["name"];
    EXPECT_EQ(devstack::sha256_hex(bytes), c["sha256"].get<std::string>()) << c["name"];
  }
  // The shell is a Game.app bundle with its executable named by Info.plist.
  std::map<std::string, ArchiveEntryInfo> entries;
  for (auto& e : archive_entries(shell)) entries[e.path] = e;
  ASSERT_TRUE(entries.contains("Game.app/Contents/Info.plist"));
  EXPECT_NE(entries["Game.app/Contents/Info.plist"].bytes.find(
                "<key>CFBundleExecutable</key>\n  <string>BrisvaneSimulator</string>"),
            std::string::npos);
  const auto& exe = entries["Game.app/Contents/MacOS/BrisvaneSimulator"];
  // The mask drops the file type bits and leaves the permissions; 0755 is needed for the program
  // to be started after unpacking.
  EXPECT_EQ(exe.mode & 0777, 0755);
  EXPECT_EQ(exe.bytes, read_file(DEMO_GAME_EXE));
  EXPECT_EQ(entries["Game.app/Contents/Resources/shell-version.txt"].bytes, "1.0.0\n");

  // Release 2 changes content only: the same shell, one changed pack, the patch file replaced.
  const Json r2 = manifest_of(2);
  EXPECT_EQ(r2["version"], "1.0.1");
  EXPECT_EQ(r2["shellVersion"], r1["shellVersion"]);
  // The same URL as well as the same version: a launcher that has the shell of release 1 has
  // nothing new to download for it.
  EXPECT_EQ(r2["downloadUrl"], r1["downloadUrl"]);
  const auto n1 = names(r1), n2 = names(r2);
  EXPECT_EQ(n2.at("Base.pak"), n1.at("Base.pak"));
  EXPECT_EQ(n2.at("Docs/Readme.txt"), n1.at("Docs/Readme.txt"));
  EXPECT_NE(n2.at("Aircraft.pak"), n1.at("Aircraft.pak"));
  EXPECT_FALSE(n2.contains("Update_1_P.pak"));
  EXPECT_TRUE(n2.contains("Update_2_P.pak"));
  // The names checked above show that release 2 has at least four content entries, so index 2
  // exists.
  get_body(r2["content"][2]["url"]);

  // Release 3 changes the shell and keeps release 2's content.
  const Json r3 = manifest_of(3);
  EXPECT_EQ(r3["shellVersion"], "1.1.0");
  EXPECT_NE(r3["sha256"], r1["sha256"]);
  // Compares names and digests together, so a content file that was rebuilt with other bytes would
  // fail here.
  EXPECT_EQ(names(r3), n2);

  get_body("/launcher/manifest?platform=macos", 404);
  get_body("/downloads/" + std::string(64, '0') + "/Base.pak", 404);
}

// Follows one update through its whole life: nothing published, refused publications, a published
// archive whose signature is checked with an outside tool, one that was tampered with, and the
// withdrawal at the end.
TEST_F(DevstackTest, launcher_update_is_204_until_published_then_a_signed_archive) {
  EXPECT_EQ(get_body("/launcher/update/linux/x86_64/1.0.1", 204), "");

  const fs::path bundle = dir.path() / "bundle";
  // The bundle gets no marker file yet, because the first refusals below are about a folder
  // without one.
  write_file(bundle / "brisvane-launcher", "#!/bin/sh\necho new\n", fs::perms::owner_all);
  write_file(bundle / "share" / "icon.png", "png");
  // A folder without the marker is not a bundle.
  devstack::PublishOptions not_bundle{bundle / "share", "1.0.2", "", now, false};
  EXPECT_FALSE(devstack::publish_update(data(), not_bundle).has_value());
  devstack::PublishOptions bad_version{bundle, "one", "", now, false};
  EXPECT_FALSE(devstack::publish_update(data(), bad_version).has_value());
  // The launcher installs an update only when the bundle's marker names the published version, so a bundle
  // that names none, or another one, is not published.
  const struct {
    const char* marker;
    const char* error;
  } refused[] = {
      {"", "its .brisvane-launcher-bundle names no version"},
      {"# a bundle\n", "its .brisvane-launcher-bundle names no version"},
      {"version=1.0.1\n", "holds launcher 1.0.1 (as its .brisvane-launcher-bundle says), not 1.0.2"},
  };
  for (const auto& r : refused) {
    // Replaces the marker in each round, while the requested version stays 1.0.2, so only the
    // marker can cause the different errors.
    write_file(bundle / devstack::bundle_marker, r.marker);
    auto mismatch = devstack::publish_update(data(), {bundle, "1.0.2", "", now, false});
    ASSERT_FALSE(mismatch.has_value()) << r.marker;
    EXPECT_NE(mismatch.error().find(r.error), std::string::npos) << mismatch.error();
  }
  // A refused publication must leave nothing behind that the endpoint would offer.
  EXPECT_EQ(get_body("/launcher/update/linux/x86_64/1.0.1", 204), "");
  // The comment line shows that the version need not be on the first line of the marker.
  write_file(bundle / devstack::bundle_marker, "# a bundle\nversion=1.0.2\n");

  auto published = devstack::publish_update(data(), {bundle, "1.0.2", "Faster start", now, false});
  ASSERT_TRUE(published.has_value()) << published.error();
  const Json record = Json::parse(get_body("/launcher/update/linux/x86_64/1.0.1"));
  EXPECT_EQ(record["version"], "1.0.2");
  EXPECT_EQ(record["notes"], "Faster start");
  EXPECT_EQ(record["pub_date"], devstack::rfc3339(now));
  const Json entry = record["platforms"]["linux-x86_64"];
  ASSERT_TRUE(entry.is_object()) << record.dump();
  // A launcher at the published version or above it gets 204, so an update never leads back to an
  // older version.
  for (const char* current : {"1.0.2", "1.0.3", "2.0.0"})
    EXPECT_EQ(get_body(std::string("/launcher/update/linux/x86_64/") + current, 204), "") << current;
  // A prerelease ranks below its release, so 1.0.2-beta.1 is offered 1.0.2.
  EXPECT_EQ(get_body("/launcher/update/linux/x86_64/1.0.2-beta.1", 200).empty(), false);

  // The archive: every entry under one top-level folder, the bundle's files with their modes.
  const std::string archive = get_body(entry["url"]);
  std::map<std::string, ArchiveEntryInfo> entries;
  for (auto& e : archive_entries(archive)) {
    EXPECT_TRUE(e.path.starts_with("brisvane-launcher/")) << e.path;
    entries[e.path] = e;
  }
  ASSERT_TRUE(entries.contains("brisvane-launcher/.brisvane-launcher-bundle"));
  // 0700 is the owner_all that write_file gave the program above, so the archive kept the mode of
  // the source file.
  EXPECT_EQ(entries["brisvane-launcher/brisvane-launcher"].mode & 0777, 0700);
  EXPECT_EQ(entries["brisvane-launcher/share/icon.png"].bytes, "png");

  // The signature and the public key, as the launcher receives them, check out with the minisign tool.
  const auto key_text = devstack::base64_decode(stack->info().update_pubkey);
  ASSERT_TRUE(key_text.has_value());
  // minisign writes the key id in the comment without leading zeros, so only the key line has a fixed length.
  EXPECT_TRUE(key_text->starts_with("untrusted comment: minisign public key ")) << *key_text;
  const auto key_line = key_text->substr(key_text->find('\n') + 1);
  // 42 bytes make 14 groups of three, each written as 4 characters: 56, plus the newline gives 57.
  EXPECT_EQ(key_line.size(), 57u) << "56 base64 characters of the 42-byte key, and the line's end: "
                                  << key_line;
  const auto signature_text = devstack::base64_decode(entry["signature"].get<std::string>());
  ASSERT_TRUE(signature_text.has_value());
  EXPECT_TRUE(signature_text->starts_with("untrusted comment:"));
  const fs::path check = dir.path() / "check";
  // Written in decoded form, because the command-line tool expects the plain text files and not
  // the base64 around them.
  write_file(check / "key.pub", *key_text);
  write_file(check / "update.tar.gz", archive);
  write_file(check / "update.tar.gz.minisig", *signature_text);
  // The command names fixed files, so it can run again below after the archive and the signature
  // have been overwritten.
  const std::string verify = "minisign -V -p " + (check / "key.pub").string() + " -m " +
                             (check / "update.tar.gz").string() + " -x " +
                             (check / "update.tar.gz.minisig").string();
  EXPECT_EQ(run(verify), 0);

  // A tampered publication serves an archive that no longer matches its signature.
  write_file(bundle / devstack::bundle_marker, "version=1.0.3\n");
  // The version is given with a leading v while the marker has none; the two are taken as the same
  // version.
  ASSERT_TRUE(devstack::publish_update(data(), {bundle, "v1.0.3", "", now, true}).has_value());
  const Json tampered = Json::parse(get_body("/launcher/update/linux/x86_64/1.0.1"));
  write_file(check / "update.tar.gz", get_body(tampered["platforms"]["linux-x86_64"]["url"]));
  write_file(check / "update.tar.gz.minisig",
             *devstack::base64_decode(tampered["platforms"]["linux-x86_64"]["signature"].get<std::string>()));
  // The same command and key succeeded above, so a failure now comes from the archive and not from
  // a missing tool.
  EXPECT_NE(run(verify), 0);
  // Only the published archive is served.
  get_body(entry["url"], 404);

  // After the withdrawal the endpoint answers as it did before the first publication.
  ASSERT_TRUE(devstack::unpublish_update(data()).has_value());
  get_body("/launcher/update/linux/x86_64/1.0.1", 204);
}

// What a download request came back with: the head, the body bytes that arrived, and whether the body was
// whole (the connection was not closed before its length).
struct Fetched {
  // Stays 0 when no response head arrived, which equals no expected status.
  int status = 0;
  httplib::Headers headers;
  std::string body;
  // True only if the request ended without an error, which includes receiving the full announced
  // length.
  bool complete = false;

  // Gives an empty string for an absent header, so a test can require that a header is missing by
  // comparing with "".
  std::string header(const char* name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Uses the streaming form of Get and collects the pieces itself. With the plain form, a connection
// that breaks off yields only an error, and the bytes that had arrived would be lost, yet the
// drop-once test needs them.
Fetched fetch(httplib::SSLClient& client, const std::string& path, const httplib::Headers& headers = {}) {
  Fetched out;
  auto res = client.Get(
      path.c_str(), headers,
      [&](const httplib::Response& head) {
        // Runs once the head is in and before the body, so status and headers are known even if
        // the body breaks off. Returning false here would cancel the request.
        out.status = head.status;
        out.headers = head.headers;
        return true;
      },
      [&](const char* data, size_t length) {
        out.body.append(data, length);
        return true;
      });
  // The result is false when the connection ended before the announced length, even though the
  // head and a part of the body were received.
  out.complete = static_cast<bool>(res);
  // Covers a reply for which the head callback did not run, by taking its status and headers from
  // the result.
  if (res && out.status == 0) {
    out.status = res->status;
    out.headers = res->headers;
  }
  return out;
}

// The path of a release's content file and its bytes as the data folder holds them.
std::pair<std::string, std::string> content_file(const devstack::Stack& stack, const std::string& name) {
  // Looks the name up in release 1 and reads the bytes from disk, so tests compare a download with
  // its source and not with another download.
  for (const auto& file : devstack::find_release(stack.catalog(), 1)->content) {
    if (file.name == name) return {file.url_path, read_file(stack.catalog().files.at(file.url_path))};
  }
  ADD_FAILURE() << "release 1 has no " << name;
  return {};
}

// Takes the validators from a plain download first, then sends them back with ranges. A range
// counts only if If-Range is absent or matches the file exactly; otherwise the whole file comes
// with a 200.
TEST_F(DevstackTest, downloads_answer_ranges_by_their_validator) {
  const auto [path, bytes] = content_file(*stack, "Base.pak");
  // The cases below start at byte 1000 and take the last 100, so a shorter file would make their
  // expected values meaningless.
  ASSERT_GT(bytes.size(), 1000u);
  const std::string size = std::to_string(bytes.size());
  const Fetched plain = fetch(*client, path);
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, bytes);
  const std::string etag = plain.header("ETag");
  const std::string modified = plain.header("Last-Modified");
  // A strong validator: quoted, without the weak prefix.
  EXPECT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
  EXPECT_TRUE(modified.ends_with(" GMT")) << modified;
  EXPECT_EQ(plain.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(plain.header("Content-Range"), "");

  struct Case {
    const char* label;
    httplib::Headers headers;
    int status;
    std::string body;
    std::string content_range;
  };
  const std::size_t n = 1000;
  // Content-Range counts bytes from 0 and includes the last one. For a file of 5000 bytes,
  // "bytes=1000-" gives "bytes 1000-4999/5000", which is 4000 bytes.
  const std::string last = std::to_string(bytes.size() - 1);
  // An ETag marked weak must not match, since pieces may only be joined if the file is identical
  // byte for byte. An end past the file is cut to its last byte, but a start at or past the end
  // gets 416 with the size. In the last case the stale validator wins over that 416, so If-Range
  // has to be looked at before the range.
  const std::vector<Case> cases = {
      {"from an offset to the end",
       {{"Range", "bytes=1000-"}},
       206,
       bytes.substr(n),
       "bytes 1000-" + last + "/" + size},
      {"from an offset, If-Range naming the current ETag",
       {{"Range", "bytes=1000-"}, {"If-Range", etag}},
       206,
       bytes.substr(n),
       "bytes 1000-" + last + "/" + size},
      {"from an offset, If-Range naming the Last-Modified date",
       {{"Range", "bytes=1000-"}, {"If-Range", modified}},
       206,
       bytes.substr(n),
       "bytes 1000-" + last + "/" + size},
      {"a stale ETag in If-Range: the whole file",
       {{"Range", "bytes=1000-"}, {"If-Range", "\"stale\""}},
       200,
       bytes,
       ""},
      {"the current ETag marked weak: the whole file",
       {{"Range", "bytes=1000-"}, {"If-Range", "W/" + etag}},
       200,
       bytes,
       ""},
      {"another date in If-Range: the whole file",
       {{"Range", "bytes=1000-"}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}},
       200,
       bytes,
       ""},
      {"a closed range", {{"Range", "bytes=10-19"}}, 206, bytes.substr(10, 10), "bytes 10-19/" + size},
      {"a closed range running past the end",
       {{"Range", "bytes=1000-99999999999"}},
       206,
       bytes.substr(n),
       "bytes 1000-" + last + "/" + size},
      {"the last bytes",
       {{"Range", "bytes=-100"}},
       206,
       bytes.substr(bytes.size() - 100),
       "bytes " + std::to_string(bytes.size() - 100) + "-" + last + "/" + size},
      {"several ranges: the whole file", {{"Range", "bytes=0-1,5-6"}}, 200, bytes, ""},
      {"a range starting at the end", {{"Range", "bytes=" + size + "-"}}, 416, "", "bytes */" + size},
      {"a range past the end", {{"Range", "bytes=99999999999-"}}, 416, "", "bytes */" + size},
      {"past the end with a stale If-Range: the whole file",
       {{"Range", "bytes=" + size + "-"}, {"If-Range", "\"stale\""}},
       200,
       bytes,
       ""},
  };
  for (const Case& c : cases) {
    const Fetched got = fetch(*client, path, c.headers);
    EXPECT_EQ(got.status, c.status) << c.label;
    // Holds for the 416 replies too: they are refusals, but finished ones.
    EXPECT_TRUE(got.complete) << c.label;
    // Partial and refused replies carry the same ETag as the full one, so a client can tell which
    // file the answer is about.
    EXPECT_EQ(got.header("ETag"), etag) << c.label;
    EXPECT_EQ(got.header("Content-Range"), c.content_range) << c.label;
    // The body of a 416 is left open; only its status and headers are fixed.
    if (c.status != 416) {
      EXPECT_EQ(got.body.size(), c.body.size()) << c.label;
      // Compares inside EXPECT_TRUE, so a mismatch does not print the binary content of both
      // sides.
      EXPECT_TRUE(got.body == c.body) << c.label;
      EXPECT_EQ(got.header("Content-Length"), std::to_string(c.body.size())) << c.label;
    }
  }

  // A launcher update archive is served by the same rules.
  const fs::path bundle = dir.path() / "bundle";
  write_file(bundle / "brisvane-launcher", "#!/bin/sh\necho new\n", fs::perms::owner_all);
  write_file(bundle / devstack::bundle_marker, "version=1.0.2\n");
  ASSERT_TRUE(devstack::publish_update(data(), {bundle, "1.0.2", "", now, false}).has_value());
  const Json record = Json::parse(get_body("/launcher/update/linux/x86_64/1.0.1"));
  std::string archive_path = record["platforms"]["linux-x86_64"]["url"];
  // The record holds an absolute URL, while fetch takes a path on this stack.
  archive_path = archive_path.substr(stack->url().size());
  const Fetched archive = fetch(*client, archive_path);
  ASSERT_EQ(archive.status, 200);
  const Fetched rest =
      fetch(*client, archive_path, {{"Range", "bytes=5-"}, {"If-Range", archive.header("ETag")}});
  EXPECT_EQ(rest.status, 206);
  EXPECT_EQ(rest.body, archive.body.substr(5));
  EXPECT_EQ(fetch(*client, archive_path, {{"Range", "bytes=5-"}, {"If-Range", "\"stale\""}}).body,
            archive.body);
}

// With drop-once on, the first request of each download breaks off part way through its body; the launcher's
// resume (a Range with If-Range) then gets the rest, and later requests are whole.
TEST_F(DevstackTest, drop_once_breaks_off_each_download_once) {
  // Replaces the stack from SetUp by one with drop-once on, working on the same data folder.
  start([](devstack::StackOptions& options) { options.drop_once = true; });
  // The option ends up in the stored state, where the admin command used further down can change
  // it.
  EXPECT_TRUE(devstack::read_state(data())->drop_once);
  const auto [path, bytes] = content_file(*stack, "Base.pak");
  const Fetched first = fetch(*client, path);
  EXPECT_EQ(first.status, 200);
  EXPECT_FALSE(first.complete);
  // The head still announces the full length. That is how the client can tell that the body was
  // cut short.
  EXPECT_EQ(first.header("Content-Length"), std::to_string(bytes.size()));
  // Both bounds matter: some bytes must have arrived for a resume to make sense, and some must be
  // missing.
  ASSERT_GT(first.body.size(), 0u);
  ASSERT_LT(first.body.size(), bytes.size());
  EXPECT_EQ(first.body, bytes.substr(0, first.body.size()));

  // Asks for the bytes from the received length on. With 300 bytes received this is "bytes=300-",
  // because offsets start at 0 and byte 300 is the first one missing.
  const Fetched resumed = fetch(
      *client, path,
      {{"Range", "bytes=" + std::to_string(first.body.size()) + "-"}, {"If-Range", first.header("ETag")}});
  EXPECT_EQ(resumed.status, 206);
  EXPECT_TRUE(resumed.complete);
  EXPECT_TRUE(first.body + resumed.body == bytes);
  const Fetched again = fetch(*client, path);
  EXPECT_TRUE(again.complete);
  EXPECT_TRUE(again.body == bytes);

  // Another file breaks off on its own first request, also when that request is a range.
  const auto [other, other_bytes] = content_file(*stack, "Aircraft.pak");
  const Fetched ranged = fetch(*client, other, {{"Range", "bytes=100-"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_FALSE(ranged.complete);
  // The request covers all but the first 100 bytes, so a broken reply has to be shorter than that
  // remainder, not just shorter than the file.
  EXPECT_LT(ranged.body.size(), other_bytes.size() - 100);
  EXPECT_TRUE(fetch(*client, other).complete);

  // The admin command switches it while the stack runs: off, nothing breaks off; each "on" starts a round in
  // which every download breaks off once more.
  const fs::path admin = fs::path(DEMO_GAME_EXE).parent_path() / "launcher-devstack";
  // The paths are quoted for the shell, and the trailing space is there because the on or off word
  // is appended to it.
  const std::string command = "'" + admin.string() + "' --data-dir '" + data().string() + "' drop-once ";
  ASSERT_EQ(run(command + "off"), 0);
  EXPECT_TRUE(fetch(*client, path).complete);
  ASSERT_EQ(run(command + "on"), 0);
  EXPECT_FALSE(fetch(*client, path).complete);
  EXPECT_TRUE(fetch(*client, path).complete);
  // The setting is already on here, so this shows that a repeated "on" starts a new round and is
  // not ignored as no change.
  ASSERT_EQ(run(command + "on"), 0);
  EXPECT_FALSE(fetch(*client, path).complete);
  EXPECT_TRUE(fetch(*client, path).complete);
  // An unknown word makes the command fail.
  EXPECT_NE(run(command + "maybe"), 0);

  // Launcher updates are fetched whole into memory and never resumed, so they are never broken off.
  const fs::path bundle = dir.path() / "bundle";
  write_file(bundle / "brisvane-launcher", "#!/bin/sh\necho new\n", fs::perms::owner_all);
  write_file(bundle / devstack::bundle_marker, "version=1.0.2\n");
  ASSERT_TRUE(devstack::publish_update(data(), {bundle, "1.0.2", "", now, false}).has_value());
  const Json record = Json::parse(get_body("/launcher/update/linux/x86_64/1.0.1"));
  const std::string archive = record["platforms"]["linux-x86_64"]["url"];
  // Drop-once is still on and this is the first request for the archive, so a whole download shows
  // that updates are exempt.
  EXPECT_TRUE(fetch(*client, archive.substr(stack->url().size())).complete);
  EXPECT_NE(log_text().find("broken off"), std::string::npos) << log_text();
}

// A stop returns while clients hold connections: mid-body in a slow download, mid-body with a client that no
// longer reads, idle between requests, and right after the start. A stop that hangs fails here instead of
// stalling the suite.
TEST_F(DevstackTest, stop_returns_while_connections_are_held_open) {
  // One way of holding a connection. The hold function runs on its own thread, sets held once the
  // connection is in the wanted condition, and may wait for stopped before it lets go.
  struct Case {
    const char* label;
    std::uint64_t rate;
    std::uint64_t payload;
    // Opens the connection the stop has to deal with; told when the stop returned.
    std::function<void(devstack::Stack&, std::promise<void>& held, std::shared_future<void> stopped)> hold;
  };
  // Builds the hold function for a download, either one that keeps reading or one that stops at
  // the first piece of the body. The flag is copied into the inner function, because it outlives
  // this call.
  const auto download = [](bool keep_reading) {
    return [keep_reading](devstack::Stack& s, std::promise<void>& held, std::shared_future<void> stopped) {
      httplib::SSLClient c("127.0.0.1", s.port());
      c.set_ca_cert_path(s.info().ca_file.c_str());
      c.enable_server_certificate_verification(true);
      const std::string path = devstack::find_release(s.catalog(), 1)->content[0].url_path;
      // A promise can be set only once and a second attempt throws, while the body callback may
      // run many times; the flag lets tell be called repeatedly.
      bool told = false;
      const auto tell = [&] {
        if (!told) held.set_value();
        told = true;
      };
      c.Get(
          path.c_str(),
          [&](const httplib::Response&) {
            // A reading client reports as soon as the head has arrived, so the stop comes while
            // the body is still under way.
            if (keep_reading) tell();
            return true;
          },
          [&](const char*, size_t) {
            // A client that stopped reading leaves the server's writes blocked once the socket is full.
            if (!keep_reading) {
              tell();
              // Waiting inside the callback keeps the client from taking more data while its
              // connection stays open, until the stop has returned.
              stopped.wait();
            }
            return true;
          });
      // Reports even if the request failed before a callback ran; otherwise the test would wait
      // for held forever.
      tell();
    };
  };
  // The unread download uses 32 MiB, far more than the 64 KiB of the other cases, so that data is
  // left to send when the client stops reading.
  const std::vector<Case> cases = {
      {"a slow download under way", 1024, 64 * 1024, download(true)},
      {"a client that stopped reading mid-body", 0, 32ull << 20, download(false)},
      {"an idle connection kept alive", 0, 64 * 1024,
       [](devstack::Stack& s, std::promise<void>& held, std::shared_future<void> stopped) {
         httplib::SSLClient c("127.0.0.1", s.port());
         c.set_ca_cert_path(s.info().ca_file.c_str());
         c.enable_server_certificate_verification(true);
         // Keeps the connection open after the reply, which makes it idle and not closed when the
         // stop begins.
         c.set_keep_alive(true);
         c.Get("/launcher/manifest?platform=linux");
         held.set_value();
         // The client must live until the stop has returned, because its destructor closes the
         // connection.
         stopped.wait();
       }},
      {"no connection, right after the start", 0, 64 * 1024,
       [](devstack::Stack&, std::promise<void>& held, std::shared_future<void>) { held.set_value(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts a fresh stack for each case, since the previous one has been stopped; its options
    // come from the case.
    start([&](devstack::StackOptions& options) {
      options.download_rate = c.rate;
      options.payload_size = c.payload;
    });
    std::promise<void> held;
    std::promise<void> stopped_promise;
    // Shared, because the hold function takes its own copy and may wait on it more than once.
    std::shared_future<void> stopped = stopped_promise.get_future().share();
    std::thread holder([&] { c.hold(*stack, held, stopped); });
    // The stop may only begin when the connection is really held, or the case would test a stack
    // without clients.
    held.get_future().wait();
    // The stop runs on another thread, so this one can give up waiting after 20 seconds.
    auto stop = std::async(std::launch::async, [&] { stack->stop(); });
    const bool returned = stop.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Not fatal on purpose of the steps below: leaving here with the holder thread unjoined would
    // end the program, and its client would stay blocked.
    EXPECT_TRUE(returned) << "the stop did not return";
    // Set even after a failed wait, so that waiting clients let go and the holder can be joined.
    stopped_promise.set_value();
    holder.join();
    // The task uses the stack by reference, so it has to be finished before the next case replaces
    // it.
    stop.wait();
  }
}

// The order is 1 if the first version is later, -1 if it is earlier, 0 if both rank the same, and
// empty if one of them is not a valid version.
TEST(Versions, compare_by_semantic_version_precedence) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> order;
  };
  // Numbers compare as numbers, so 1.10.0 is above 1.9.9 and beta.2 below beta.10. A prerelease
  // ranks below its release, a word above a number, and a longer prerelease above its own
  // beginning. Build data after + does not count, and a leading v is accepted. Two-part versions
  // and leading zeros are invalid.
  const Case cases[] = {
      {"1.0.2", "1.0.1", 1},
      {"1.0.1", "1.0.1", 0},
      {"1.0.0", "1.0.1", -1},
      {"v1.10.0", "1.9.9", 1},
      {"1.0.2-beta.1", "1.0.1", 1},
      {"1.0.1-beta.1", "1.0.1", -1},
      {"1.0.1-beta.2", "1.0.1-beta.10", -1},
      {"1.0.1-alpha", "1.0.1-1", 1},
      {"1.0.1-a.b", "1.0.1-a", 1},
      {"1.0.1+build.2", "1.0.1", 0},
      {"1.0", "1.0.1", std::nullopt},
      {"01.0.0", "1.0.0", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(devstack::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

// Initialising the same folder again must keep the CA and the keys, because launchers set up with
// them would otherwise no longer accept the stack.
TEST(StackInit, data_folder_keeps_its_ca_and_keys_across_starts) {
  TempDir dir;
  auto first = devstack::init_stack(dir.path(), std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error();
  // The prefix checked on the next line has 15 characters, which leaves 31 for the generated part.
  EXPECT_EQ(first->publishable_key.size(), 46u);
  EXPECT_TRUE(first->publishable_key.starts_with("sb_publishable_"));
  // Read before the second call, so the comparison is with the first content even if both calls
  // name the same file.
  const std::string ca = read_file(first->ca_file);
  auto second = devstack::init_stack(dir.path(), std::nullopt);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(read_file(second->ca_file), ca);
  EXPECT_EQ(second->update_pubkey, first->update_pubkey);
  EXPECT_EQ(second->publishable_key, first->publishable_key);
  // A key given by the caller takes the place of the stored one, unlike the call without a key
  // above.
  auto chosen = devstack::init_stack(dir.path(), std::string("sb_publishable_chosen"));
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->publishable_key, "sb_publishable_chosen");
  // A key containing a space is refused with an error and not stored in a changed form.
  EXPECT_FALSE(devstack::init_stack(dir.path(), std::string("has space")).has_value());
  // The private signing key must not be readable by the group.
  EXPECT_EQ(fs::status(dir.path() / "minisign" / "launcher-update.key").permissions() & fs::perms::group_read,
            fs::perms::none);
}

// Shows that the other tests really depend on the stack's CA: with the system's certificates the
// request gets no reply at all.
TEST_F(DevstackTest, clients_that_do_not_trust_the_stack_ca_are_refused) {
  httplib::SSLClient untrusting("127.0.0.1", stack->port());
  untrusting.set_ca_cert_path("/etc/ssl/certs/ca-certificates.crt");
  untrusting.enable_server_certificate_verification(true);
  // The result converts to false when the handshake fails, so this is not an HTTP error status but
  // no response.
  EXPECT_FALSE(untrusting.Get("/launcher/manifest?platform=linux"));
  // The same certificate is valid for "localhost".
  httplib::SSLClient by_name("localhost", stack->port());
  by_name.set_ca_cert_path(stack->info().ca_file.c_str());
  by_name.enable_server_certificate_verification(true);
  auto res = by_name.Get("/launcher/manifest?platform=linux");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Runs the demo game twice with a record file and checks what it wrote: one JSON line for each
// run, with the arguments as the program received them.
TEST(DemoGame, records_its_arguments_when_asked) {
  TempDir dir;
  const fs::path record = dir.path() / "args.jsonl";
  // The variables are set only for this one command. The first argument contains a space and the
  // second has an empty value, so the record shows that neither is split or dropped.
  const std::string command = "BRISVANE_DEMO_GAME_RECORD='" + record.string() +
                              "' BRISVANE_DEMO_GAME_HEADLESS=1 '" DEMO_GAME_EXE
                              "' '-SWContent=/tmp/a b' -SWVersion=";
  ASSERT_EQ(run(command), 0);
  // The second run has to add to the file; if it replaced the content, the count below would be 1.
  ASSERT_EQ(run(command), 0);
  std::istringstream lines(read_file(record));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    EXPECT_EQ(Json::parse(line), (Json{{"args", {"-SWContent=/tmp/a b", "-SWVersion="}}}));
    ++count;
  }
  EXPECT_EQ(count, 2);
}

}  // namespace
