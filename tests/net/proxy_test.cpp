// SPDX-License-Identifier: MIT
// Every kind of request the launcher makes, sent through a real tinyproxy with https_proxy set: what each
// operation reads must be the origin server's answer, never the proxy's answer to CONNECT.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <set>

#include "auth/accounts.h"
#include "auth/client.h"
#include "core/http.h"
#include "install/download.h"
#include "install/manifest.h"
#include "selfupdate/updater.h"
#include "test_support.h"
#include "update_fixtures.h"

namespace {

namespace fs = std::filesystem;

// The expected text of the download case spells this number out, so the two have to change
// together.
constexpr std::size_t archive_size = 5'003'308;
constexpr std::uint64_t manifest_size = 123'456;  // what a manifest might say; the server's length wins

// Two HTTPS servers stand behind one proxy: `publisher` answers the launcher's requests and
// `elsewhere` is the target of a redirect. A successful CONNECT is answered with 200, so the
// routes answer mostly with other statuses, and code that took the proxy's status for the server's
// would give a visibly different outcome.
class ThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& api = publisher.server();
    api.Get("/launcher/manifest", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      // The body looks like a manifest on purpose: if the 404 were missed, the case would report
      // "version 9" and not an error.
      res.set_content(R"({"version":"9","downloadUrl":"u","sizeBytes":1})", "application/json");
    });
    api.Get("/moved/launcher/manifest", [this](const httplib::Request&, httplib::Response& res) {
      // The target is another host and port, so following it needs a second tunnel, whose CONNECT
      // answer must not be mistaken for the server's either.
      res.set_redirect(elsewhere.url() + "/launcher/gone");
    });
    api.Get("/files/game.zip", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(archive_size, 'z'), "application/zip");
    });
    api.Post("/auth/v1/token", [](const httplib::Request&, httplib::Response& res) {
      res.status = 400;
      // The sign-in case expects the error_description from this body, which shows that the body
      // is read from the server along with its status.
      res.set_content(R"({"error":"invalid_grant","error_description":"Invalid login credentials"})",
                      "application/json");
    });
    api.Post("/auth/v1/recover", [](const httplib::Request&, httplib::Response& res) {
      res.status = 400;
      res.set_content(R"({"msg":"Unable to validate email address: invalid format"})", "application/json");
    });
    api.Get("/launcher/update/linux/x86_64/1.0.1", [this](const httplib::Request&, httplib::Response& res) {
      // Read when the request arrives, so a case chooses the answer by setting update_status
      // before it runs the check.
      res.status = update_status;
      // A record that would be an update, were its status read as success.
      if (update_status != 204)
        res.set_content(R"({"version":"9.0.0","url":"https://dl.example/u","signature":"S"})",
                        "application/json");
    });
    elsewhere.server().Get("/launcher/gone", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(R"({"version":"9","downloadUrl":"u","sizeBytes":1})", "application/json");
    });
    // The servers start only after all their routes are registered.
    publisher.start();
    elsewhere.start();

    fixtures::make_bundle(bundle, "1.0.1");
    app.ctx->self_path = bundle / "brisvane-launcher";
    // The version is part of the update route registered above, so this value, the bundle's and
    // the route have to agree.
    app.ctx->settings.version = "1.0.1";

    // libcurl reads these itself; a no_proxy naming 127.0.0.1 would send everything around the proxy.
    for (const char* name : {"no_proxy", "NO_PROXY", "http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      ::unsetenv(name);
    ::setenv("https_proxy", proxy.url().c_str(), 1);
  }
  // The environment belongs to the whole process, so a proxy left set would reach later tests,
  // after this one's proxy is gone.
  void TearDown() override { ::unsetenv("https_proxy"); }

  // Written as host:port, the form in which the proxy lists its tunnels, so that the two can be
  // compared as text.
  std::string port_of(const testsupport::HttpsServer& server) const {
    return "127.0.0.1:" + std::to_string(server.port());
  }

  // `app` is built with the URL of `publisher`, and `bundle` from `install_root`, so each has to
  // be declared after the member it uses.
  testsupport::Tinyproxy proxy;
  testsupport::HttpsServer publisher;
  testsupport::HttpsServer elsewhere;
  testsupport::TestApp app{publisher.url()};
  testsupport::TempDir install_root;
  fs::path bundle = install_root.path() / "apps" / "Brisvane Launcher";
  int update_status = 204;
};

// The outcome of an operation as one line: its error text, or what it yielded.
std::string outcome(const core::Result<void>& result, const std::string& success) {
  // Turning both results into text lets cases of different types share one expected string.
  return result ? success : "error: " + result.error();
}

TEST_F(ThroughProxy, EveryRequestReadsTheOriginServersAnswer) {
  struct Case {
    const char* what;
    std::function<std::string()> run;
    std::string expected;
  };
  // What the launcher makes of its update endpoint answering with `status`.
  const auto update_check = [&](int status) {
    // The route handler reads this field, so it is set before the request goes out.
    update_status = status;
    auto checked = selfupdate::check(*app.ctx);
    if (!checked) return "error: " + checked.error();
    // There are two layers: the outer result says whether the check worked, the inner one whether
    // it found an update.
    return *checked ? "update to " + (*checked)->version : std::string("no update");
  };
  const Case cases[] = {
      {"manifest 404",
       [&] {
         auto manifest = install::fetch_manifest(*app.ctx);
         return manifest ? "version " + manifest->version : "error: " + manifest.error();
       },
       "error: Could not reach the update server."},
      {"manifest redirected to another host that answers 404",
       [&] {
         // The base URL is changed for this one request and put back before returning, because the
         // later cases use the same app.
         app.ctx->settings.api_base_url = publisher.url() + "/moved";
         auto manifest = install::fetch_manifest(*app.ctx);
         app.ctx->settings.api_base_url = publisher.url();
         return manifest ? "version " + manifest->version : "error: " + manifest.error();
       },
       "error: Could not reach the update server."},
      {"download with a Content-Length",
       [&] {
         core::http::Options options;
         // The test server's certificate is accepted only with this extra CA file, and this client
         // is built by hand rather than by the launcher.
         options.extra_ca_file = app.ctx->settings.extra_ca_file;
         auto client = core::http::Client::create(options);
         // Drops events from earlier cases, so the totals below come from this download alone.
         app.events.clear();
         auto done =
             install::download_verified(*client, *app.ctx, publisher.url() + "/files/game.zip", std::nullopt,
                                        app.home.path() / "game.zip", "download", manifest_size);
         // A set, so one value means that every event named the same total. Had the manifest's
         // size been reported even once, 123456 would appear beside 5003308.
         std::set<std::uint64_t> totals;
         std::uint64_t last = 0;
         for (const auto& [name, payload] : app.events.events()) {
           totals.insert(payload["total"].get<std::uint64_t>());
           last = payload["downloaded"].get<std::uint64_t>();
         }
         std::string seen;
         for (const auto total : totals) seen += " " + std::to_string(total);
         return outcome(done, "totals" + seen + ", last at " + std::to_string(last) + ", file of " +
                                  std::to_string(fs::file_size(app.home.path() / "game.zip")));
       },
       "totals 5003308, last at 5003308, file of 5003308"},
      {"sign-in refused with 400",
       [&] {
         auto grant = auth::password_grant(app.ctx->settings, "pilot@example.com", "wrong");
         return grant ? "signed in" : "error: " + grant.error();
       },
       "error: Invalid login credentials"},
      {"password reset refused with 400",
       [&] { return outcome(auth::reset_password(*app.ctx, "not-an-address"), "sent"); },
       "error: Could not send the reset email. Check the address."},
      {"update endpoint 204", [&] { return update_check(204); }, "no update"},
      {"update endpoint 404", [&] { return update_check(404); },
       "error: no update endpoint answered with a release record"},
  };
  // The cases run in the order listed, on one shared fixture; each result is compared as text and
  // a failure does not stop the rest.
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.expected) << c.what;

  // Each request really went through the proxy: a tunnel to each of the two servers.
  const auto tunnels = proxy.tunnels();
  // The set removes repeats, leaving the distinct servers reached; a request that went around the
  // proxy would not be listed.
  const std::set<std::string> hosts(tunnels.begin(), tunnels.end());
  EXPECT_EQ(hosts, (std::set<std::string>{port_of(publisher), port_of(elsewhere)}));
  // Two servers alone could be explained by two requests, so the number of tunnels must also be at
  // least the number of cases, here seven.
  EXPECT_GE(tunnels.size(), std::size(cases));
}

// A proxy that wants credentials refuses every tunnel alike: the download says so at once instead of retrying
// or reporting a bare sending error.
TEST(ProxyRefusal, ATunnelRefusedForCredentialsIsNotRetried) {
  // The extra configuration line makes the proxy demand a name and password, and it refuses a
  // CONNECT without them with status 407.
  testsupport::Tinyproxy proxy("BasicAuth pilot secret\n");
  testsupport::HttpsServer publisher;
  // Atomic because the handler counts on a thread of the server while the test reads the value on
  // its own.
  std::atomic<int> requests{0};
  publisher.server().Get("/files/game.zip", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("zip", "application/zip");
  });
  publisher.start();
  testsupport::TestApp app{publisher.url()};
  // This test does not use the fixture, so it clears the same variables itself; any of them could
  // choose another proxy or bypass this one.
  for (const char* name : {"no_proxy", "NO_PROXY", "http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    ::unsetenv(name);
  ::setenv("https_proxy", proxy.url().c_str(), 1);
  core::http::Options options;
  options.extra_ca_file = app.ctx->settings.extra_ca_file;
  auto client = core::http::Client::create(options);
  ASSERT_TRUE(client) << client.error();
  // The size of 3 matches the body "zip", so the refused tunnel is the only thing that can make
  // this download fail.
  auto done = install::download_verified(*client, *app.ctx, publisher.url() + "/files/game.zip", std::nullopt,
                                         app.home.path() / "game.zip", "download", 3);
  ::unsetenv("https_proxy");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "The proxy refused the connection (407). Check the proxy settings.");
  // The server is running and has the route, so zero shows that the refusal happened at the proxy
  // and no request went around it.
  EXPECT_EQ(requests.load(), 0);
  // Retries would have announced their waits.
  EXPECT_TRUE(app.events.events().empty());
}

}  // namespace
