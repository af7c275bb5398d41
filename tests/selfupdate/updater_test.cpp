// SPDX-License-Identifier: MIT
#include "selfupdate/updater.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "test_support.h"
#include "update_fixtures.h"

namespace {

namespace fs = std::filesystem;
using fixtures::SignatureKind;

// What the fake update server answers and what it was asked.
struct ServerState {
  // Guards the other fields: the request handlers run on the server's threads while the test
  // thread sets answers and reads the log. It is not recursive, so code holding it must not call
  // serve_record, serve_file or requests.
  std::mutex mutex;
  // 204 means that there is no update, so a test that never calls serve_record gets a check that
  // succeeds and finds nothing.
  int check_status = 204;
  // While this is empty the handler sends no content at all, only the status.
  std::string check_body;
  std::map<std::string, std::string> files;  // download path -> body
  // In order of arrival and never cleared during a test, so the latest request is at the back.
  std::vector<std::pair<std::string, httplib::Headers>> requests;
  std::uint64_t oversized_served = 0;  // bytes the oversized downloads handed to the connection
};

// Bytes an oversized download offers: more than the launcher takes, and (as a bound for a launcher that
// does not stop) not endless.
constexpr std::uint64_t oversized_length = selfupdate::max_update_bytes + (8 << 20);

// Gives each test a fresh 1.0.1 bundle, an HTTPS server and an app whose settings trust `key`. A
// test sets the server's answers with serve_record and serve_file, runs the updater against them,
// then inspects the bundle directory and the logged requests. Only the two key pairs are shared by
// the whole suite; `other` is the pair whose signatures the app must refuse.
class Updater : public ::testing::Test {
 protected:
  // The directory comes first because the key files are written into it; the tests also use it as
  // the work directory for signing.
  static void SetUpTestSuite() {
    keys = new testsupport::TempDir;
    key = new fixtures::Key(fixtures::make_key(keys->path(), "release"));
    other = new fixtures::Key(fixtures::make_key(keys->path(), "other"));
  }
  static void TearDownTestSuite() {
    delete other;
    delete key;
    delete keys;
  }

  void SetUp() override {
    auto& http = server.server();
    // The route spells out system, architecture and running version, so a check that builds any
    // other path does not reach this handler and fails.
    http.Get("/launcher/update/linux/x86_64/1.0.1",
             [this](const httplib::Request& request, httplib::Response& response) {
               std::lock_guard lock(state.mutex);
               state.requests.emplace_back(request.path, request.headers);
               response.status = state.check_status;
               if (!state.check_body.empty()) response.set_content(state.check_body, "application/json");
             });
    // A body over the size limit, announced by its Content-Length ("declared") or not ("undeclared").
    http.Get(R"(/oversized/(declared|undeclared))",
             [this](const httplib::Request& request, httplib::Response& response) {
               {
                 std::lock_guard lock(state.mutex);
                 state.requests.emplace_back(request.path, request.headers);
               }
               // The provider runs after the handler has returned, so it captures only `this` and
               // none of the handler's locals.
               const auto provide = [this](size_t offset, httplib::DataSink& sink) {
                 static const std::string piece(64 << 10, 'z');
                 if (offset >= oversized_length) {
                   sink.done();
                   return true;
                 }
                 // Shortens the last piece so that the total is exactly oversized_length: with
                 // 10240 bytes left it sends 10240 and not 65536.
                 const size_t length = std::min<std::uint64_t>(piece.size(), oversized_length - offset);
                 // The write fails once the launcher has closed the connection. Returning false
                 // ends the transfer, and the failed piece is not counted as served.
                 if (!sink.write(piece.data(), length)) return false;
                 std::lock_guard lock(state.mutex);
                 state.oversized_served += length;
                 return true;
               };
               // A provider registered with a length makes the server send Content-Length; the
               // chunked one below sends none, so the launcher can notice the excess only by
               // counting.
               if (request.matches[1] == "declared") {
                 response.set_content_provider(oversized_length, "application/octet-stream",
                                               [provide](size_t offset, size_t, httplib::DataSink& sink) {
                                                 return provide(offset, sink);
                                               });
               } else {
                 response.set_chunked_content_provider("application/octet-stream", provide);
               }
             });
    http.Get(R"(/dl/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(state.mutex);
      // Logged before the lookup, so a download that ends in 404 shows up in requests() as well.
      state.requests.emplace_back(request.path, request.headers);
      const auto found = state.files.find(request.path);
      if (found == state.files.end()) {
        response.status = 404;
        return;
      }
      if (request.path.starts_with("/dl/chunked")) {
        // Streamed in pieces without a Content-Length header.
        const std::string body = found->second;
        // The body is captured by value because the pieces are sent after this handler has
        // returned and released the lock, when state.files may already have changed.
        response.set_chunked_content_provider(
            "application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
              // A 10000-byte body goes out as 4096, 4096 and 1808 bytes, and the call at offset
              // 10000 ends the stream. An empty body ends on the first call.
              if (offset < body.size()) {
                sink.write(body.data() + offset, std::min<size_t>(4096, body.size() - offset));
              } else {
                sink.done();
              }
              return true;
            });
        return;
      }
      response.set_content(found->second, "application/octet-stream");
    });
    // All routes are registered by now, so no handler is added while the server is already
    // answering.
    server.start();
    fixtures::make_bundle(bundle, "1.0.1");
    // The updater finds its installation from the path of the running executable; pointing it into
    // the bundle makes that bundle the one to replace, not the directory of the test binary.
    app.ctx->self_path = bundle / "brisvane-launcher";
    app.ctx->settings.update_pubkey = key->public_base64;
  }

  void serve_record(const std::string& json, int status = 200) {
    std::lock_guard lock(state.mutex);
    state.check_status = status;
    state.check_body = json;
  }
  void serve_file(const std::string& path, std::string body) {
    std::lock_guard lock(state.mutex);
    state.files[path] = std::move(body);
  }
  std::vector<std::pair<std::string, httplib::Headers>> requests() {
    std::lock_guard lock(state.mutex);
    return state.requests;
  }
  // The darwin entry is a decoy: its URL and signature are unusable here, so an update that
  // succeeds must have picked the linux one. `path` is relative to the test server and has to
  // match a path given to serve_file.
  std::string record_for(const std::string& version, const std::string& path,
                         const std::string& signature) const {
    core::Json record = {
        {"version", version},
        {"notes", "Faster start."},
        {"pub_date", "2026-12-01T10:00:00Z"},
        {"platforms",
         {{"linux-x86_64", {{"url", server.url() + path}, {"signature", signature}}},
          {"darwin-aarch64", {{"url", "https://elsewhere.example/mac"}, {"signature", "x"}}}}}};
    return record.dump();
  }
  // Makes an update by hand, without a check, so that a test can pair any download path with any
  // signature. Version 2.0.0 is the one in `archive`; the installation is left unset, and the
  // updater finds the bundle through the app context.
  selfupdate::Update update_at(const std::string& path, const std::string& signature) const {
    selfupdate::Update update;
    update.version = "2.0.0";
    update.current_version = "1.0.1";
    update.download_url = server.url() + path;
    update.signature = signature;
    return update;
  }
  // The listing of the parent directory includes hidden names, so this also fails when a failed
  // update leaves a work directory or a backup beside the bundle.
  void expect_old_bundle() const {
    EXPECT_EQ(fixtures::read_file(bundle / "VERSION"), "1.0.1\n");
    EXPECT_TRUE(fs::exists(bundle / "old-only.txt"));
    EXPECT_EQ(fixtures::list_dir(bundle.parent_path()), std::vector<std::string>{"Brisvane Launcher"});
  }

  static inline testsupport::TempDir* keys = nullptr;
  static inline fixtures::Key* key = nullptr;
  static inline fixtures::Key* other = nullptr;
  // The declaration order matters from here on: bundle is built from install_root and app from
  // server's URL. Destruction runs in reverse, so the server goes away before the state its
  // handlers use.
  testsupport::TempDir install_root;
  fs::path bundle = install_root.path() / "apps" / "Brisvane Launcher";
  ServerState state;
  testsupport::HttpsServer server;
  testsupport::TestApp app{server.url()};
  // Holds version 2.0.0, which the records and update_at have to name for an install to succeed.
  std::string archive = fixtures::make_tar_gz(fixtures::bundle_entries("2.0.0"));
};

TEST_F(Updater, check_reads_the_release_record) {
  const std::string entry = R"({"url":"https://dl.example/u.tar.gz","signature":"SIG"})";
  // Pastes the version into the JSON text unescaped, so it must not contain quotes or backslashes.
  const auto with_version = [&](const std::string& version) {
    return R"({"version":")" + version + R"(","platforms":{"linux-x86_64-app":)" + entry + "}}";
  };
  // `none` is a successful check with an empty result, which is distinct from `error`, where the
  // check itself fails.
  enum class Outcome { none, update, error };
  // The running version is 1.0.1. The two records without a linux entry fail whether their version
  // is 2.0.0 or 0.9.0, so the platform is looked up even when the version alone would rule out an
  // update. Build metadata counts as newer here: 1.0.1+build.2 is offered over 1.0.1.
  const struct {
    const char* name;
    int status;
    std::string body;
    Outcome outcome;
    const char* detail;  // the update's version, or a piece of the error text
  } cases[] = {
      {"no content", 204, "", Outcome::none, ""},
      {"no content ignores a body", 204, "not json", Outcome::none, ""},
      {"equal version", 200, with_version("1.0.1"), Outcome::none, ""},
      {"lower version", 200, with_version("1.0.0"), Outcome::none, ""},
      {"pre-release of the current version", 200, with_version("1.0.1-beta.1"), Outcome::none, ""},
      {"newer version", 200, with_version("1.2.0"), Outcome::update, "1.2.0"},
      {"pre-release of a newer patch", 200, with_version("1.0.2-beta.1"), Outcome::update, "1.0.2-beta.1"},
      {"build metadata", 200, with_version("1.0.1+build.2"), Outcome::update, "1.0.1+build.2"},
      {"leading v", 200, with_version("v1.2.0"), Outcome::update, "1.2.0"},
      {"other 2xx status", 203, with_version("1.2.0"), Outcome::update, "1.2.0"},
      {"name instead of version", 200, R"({"name":"1.3.0","platforms":{"linux-x86_64":)" + entry + "}}",
       Outcome::update, "1.3.0"},
      {"dynamic record", 200, R"({"version":"1.3.0","url":"https://dl.example/d","signature":"S"})",
       Outcome::update, "1.3.0"},
      {"no entry for this platform, newer", 200,
       R"({"version":"2.0.0","platforms":{"darwin-aarch64":)" + entry + "}}", Outcome::error,
       "no entry for the platform"},
      {"no entry for this platform, older", 200,
       R"({"version":"0.9.0","platforms":{"darwin-aarch64":)" + entry + "}}", Outcome::error,
       "no entry for the platform"},
      {"body not JSON", 200, "<html>", Outcome::error, "not JSON"},
      {"record with a bad version", 200, with_version("1.2"), Outcome::error, "invalid release record"},
      {"record with a bad date", 200,
       R"({"version":"1.2.0","pub_date":"yesterday","url":"u","signature":"s"})", Outcome::error, "RFC 3339"},
      {"server error", 500, "", Outcome::error, "no update endpoint answered"},
      {"not found", 404, "", Outcome::error, "no update endpoint answered"},
  };
  for (const auto& c : cases) {
    serve_record(c.body, c.status);
    auto checked = selfupdate::check(*app.ctx);
    switch (c.outcome) {
      case Outcome::none:
        ASSERT_TRUE(checked) << c.name << ": " << checked.error();
        EXPECT_FALSE(checked->has_value()) << c.name;
        break;
      case Outcome::update:
        ASSERT_TRUE(checked) << c.name << ": " << checked.error();
        ASSERT_TRUE(checked->has_value()) << c.name;
        // The reported version has lost a leading v: the record's "v1.2.0" must come back as
        // "1.2.0".
        EXPECT_EQ((*checked)->version, c.detail) << c.name;
        EXPECT_EQ((*checked)->current_version, "1.0.1");
        break;
      case Outcome::error:
        ASSERT_FALSE(checked) << c.name;
        EXPECT_NE(checked.error().find(c.detail), std::string::npos) << c.name << ": " << checked.error();
        break;
    }
  }
}

TEST_F(Updater, check_describes_the_update_and_asks_as_the_updater) {
  // Both keys fit this platform, with the plain one listed first; the expectations below need the
  // more specific "-app" entry to win regardless of that order.
  serve_record(
      R"({"version":"v2.0.0","notes":"Faster start.","pub_date":"2026-12-01T10:00:00Z","platforms":{)"
      R"("linux-x86_64":{"url":"https://dl.example/plain","signature":"PLAIN"},)"
      R"("linux-x86_64-app":{"url":"https://dl.example/app","signature":"APP"}}})");
  auto checked = selfupdate::check(*app.ctx);
  ASSERT_TRUE(checked) << checked.error();
  ASSERT_TRUE(checked->has_value());
  const auto& update = **checked;
  EXPECT_EQ(update.download_url, "https://dl.example/app");
  EXPECT_EQ(update.signature, "APP");
  const core::Json json = selfupdate::update_to_json(update);
  // Comparing the serialized text pins down the order of the keys as well as their values, as the
  // literal at the end of this test does.
  EXPECT_EQ(json.dump(), core::Json({{"version", "2.0.0"},
                                     {"currentVersion", "1.0.1"},
                                     {"date", "2026-12-01T10:00:00Z"},
                                     {"body", "Faster start."},
                                     {"rawJson", update.raw_json}})
                             .dump());
  EXPECT_EQ(update.raw_json.at("version"), "v2.0.0");  // the record as received

  const auto asked = requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "/launcher/update/linux/x86_64/1.0.1");
  EXPECT_EQ(asked[0].second.find("Accept")->second, "application/json");
  EXPECT_EQ(asked[0].second.find("User-Agent")->second, "brisvane-launcher-updater/1.0.1");
  // The check must not send the user's credentials to the update endpoint.
  EXPECT_EQ(asked[0].second.count("Authorization"), 0u);

  // Absent optional fields are null in the description.
  selfupdate::Update bare;
  bare.version = "2.0.0";
  bare.current_version = "1.0.1";
  EXPECT_EQ(selfupdate::update_to_json(bare).dump(),
            R"({"version":"2.0.0","currentVersion":"1.0.1","date":null,"body":null,"rawJson":null})");
}

TEST_F(Updater, launcher_without_the_bundle_marker_never_updates_itself) {
  // "SIG" is no real signature: check only passes it on, and it would be verified when the update
  // is downloaded.
  serve_record(record_for("2.0.0", "/dl/update.tar.gz", "SIG"));
  // A bundle install finds the update, and where it is installed.
  auto bundled = selfupdate::check(*app.ctx);
  ASSERT_TRUE(bundled) << bundled.error();
  ASSERT_TRUE(bundled->has_value());
  EXPECT_EQ((*bundled)->installation.bundle, bundle);
  EXPECT_EQ((*bundled)->installation.executable, bundle / "brisvane-launcher");
  EXPECT_EQ(requests().size(), 1u);

  // A package manager's install (no marker, or something else under its name) has no update, and the
  // update server is not even asked.
  const auto before = requests().size();
  fs::remove(bundle / ".brisvane-launcher-bundle");
  auto packaged = selfupdate::check(*app.ctx);
  ASSERT_TRUE(packaged) << packaged.error();
  EXPECT_FALSE(packaged->has_value());
  // A directory under the marker's name does not count as a marker; it has to be a file.
  fs::create_directory(bundle / ".brisvane-launcher-bundle");
  auto directory = selfupdate::check(*app.ctx);
  ASSERT_TRUE(directory) << directory.error();
  EXPECT_FALSE(directory->has_value());
  // An existing executable in a system directory without a marker, as a packaged launcher would
  // be.
  app.ctx->self_path = "/usr/bin/env";
  auto system = selfupdate::check(*app.ctx);
  ASSERT_TRUE(system) << system.error();
  EXPECT_FALSE(system->has_value());
  EXPECT_EQ(requests().size(), before);
}

TEST_F(Updater, check_clears_what_an_interrupted_update_left) {
  // A launcher killed right after the swap leaves the old bundle in its work directory.
  const fs::path leftover = bundle.parent_path() / ".Brisvane Launcher.update-new-Ab12Cd";
  fixtures::make_bundle(leftover, "1.0.0");
  // No record is served, so the server answers 204: the cleanup happens even when the check finds
  // no update.
  auto checked = selfupdate::check(*app.ctx);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(fixtures::list_dir(bundle.parent_path()), std::vector<std::string>{"Brisvane Launcher"});

  // Without the bundle (an update that could not put the old one back) its backup is all there is: kept.
  const fs::path kept = bundle.parent_path() / ".Brisvane Launcher.update-backup-Ef34Gh";
  fs::create_directories(kept);
  fs::rename(bundle, kept / "Brisvane Launcher");
  // Called directly because a check would start from the executable, which has just been moved
  // away along with the bundle.
  selfupdate::clear_interrupted_updates(bundle);
  EXPECT_TRUE(fs::exists(kept / "Brisvane Launcher" / "VERSION"));
}

TEST_F(Updater, check_fails_without_a_server) {
  // The app keeps the URL of the stopped server, so the request itself fails, and the error must
  // name the full URL that was asked.
  server.stop();
  auto unreachable = selfupdate::check(*app.ctx);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(),
            "error sending request for url (" + server.url() + "/launcher/update/linux/x86_64/1.0.1)");

  // The error has to name the scheme and not a failed request, which shows that a plain http
  // address is turned down for what it is.
  app.ctx->settings.api_base_url = "http://127.0.0.1:1";
  auto plain = selfupdate::check(*app.ctx);
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().find("does not use https"), std::string::npos);
}

TEST_F(Updater, whole_update_replaces_the_bundle_and_restarts_into_it) {
  // Kept outside the loop because the restart at the end uses the installation found by the check,
  // from before the files were swapped.
  selfupdate::Installation installed_at;
  for (const auto kind : {SignatureKind::prehashed, SignatureKind::legacy}) {
    // The previous pass left version 2.0.0 here, so the old bundle is written anew before each
    // pass.
    fs::remove_all(bundle);
    fixtures::make_bundle(bundle, "1.0.1");
    serve_file("/dl/update.tar.gz", archive);
    serve_record(record_for("2.0.0", "/dl/update.tar.gz", fixtures::sign(*key, archive, kind, keys->path())));

    auto checked = selfupdate::check(*app.ctx);
    ASSERT_TRUE(checked) << checked.error();
    ASSERT_TRUE(checked->has_value());
    installed_at = (*checked)->installation;
    std::vector<core::Json> events;
    auto installed = selfupdate::download_and_install(
        *app.ctx, **checked, [&](const core::Json& event) { events.push_back(event); });
    ASSERT_TRUE(installed) << installed.error();

    EXPECT_EQ(fixtures::read_file(bundle / "VERSION"), "2.0.0\n");
    EXPECT_FALSE(fs::exists(bundle / "old-only.txt"));
    EXPECT_EQ(fixtures::list_dir(bundle.parent_path()), std::vector<std::string>{"Brisvane Launcher"});

    // Started, at least one Progress and Finished.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().dump(),
              core::Json({{"event", "Started"}, {"data", {{"contentLength", archive.size()}}}}).dump());
    EXPECT_EQ(events.back().dump(), R"({"event":"Finished"})");
    size_t received = 0;
    // Skips the first and the last event. The chunk lengths in between have to add up to the
    // archive's size, so no byte goes unreported or is counted twice.
    for (size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i].at("event"), "Progress");
      received += events[i].at("data").at("chunkLength").get<size_t>();
    }
    EXPECT_EQ(received, archive.size());

    // The log holds the requests of both passes, so the download just made is the last one.
    const auto asked = requests();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().first, "/dl/update.tar.gz");
    EXPECT_EQ(asked.back().second.find("Accept")->second, "application/octet-stream");
    EXPECT_EQ(asked.back().second.find("User-Agent")->second, "brisvane-launcher-updater/1.0.1");
  }

  // The restart starts the new bundle's executable, where the check found the running one, with this
  // process's arguments.
  const fs::path record = install_root.path() / "restart-record";
  // Set before the restart, because the new process inherits the environment as it is at that
  // moment.
  setenv("BRISVANE_TEST_RESTART_RECORD", record.c_str(), 1);
  auto restarted = selfupdate::restart(installed_at);
  ASSERT_TRUE(restarted) << restarted.error();
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  const std::string own{std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>()};
  std::string expected;
  // Arguments in cmdline each end in a NUL. The search starts after the first one to skip the
  // program name: "test\0-a\0b\0" gives "-a\nb\n", the format the launcher script writes.
  for (size_t at = own.find('\0') + 1; at < own.size();) {
    const auto end = own.find('\0', at);
    expected += own.substr(at, end - at) + "\n";
    at = end + 1;
  }
  if (expected.empty()) expected = "\n";  // printf prints one empty line without arguments
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The new process runs on its own, so the test polls. It compares sizes because the file exists,
  // still empty, before the script has written to it.
  while (std::chrono::steady_clock::now() < deadline &&
         (!fs::exists(record) || fixtures::read_file(record).size() < expected.size()))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(record));
  EXPECT_EQ(fixtures::read_file(record), expected);
  unsetenv("BRISVANE_TEST_RESTART_RECORD");
}

TEST_F(Updater, failed_updates_leave_the_old_bundle) {
  std::string altered = archive;
  // Flips a single bit in the middle, which leaves the length unchanged.
  altered[altered.size() / 2] ^= 0x10;
  // Cuts into the real end of the gzip stream, since make_tar_gz turns off the padding there. The
  // shortened archive is signed afresh below, so its signature is good and the failure comes from
  // unpacking.
  const std::string broken = archive.substr(0, archive.size() - 30);
  const std::string good_signature = fixtures::sign(*key, archive, SignatureKind::prehashed, keys->path());
  std::string comment_changed = fixtures::unbase64(good_signature);
  // Swaps 11 characters for 11 others, so only the text of the trusted comment changes. The
  // signature over the archive itself still matches; the comment is covered by a signature of its
  // own.
  comment_changed.replace(comment_changed.find("file:update"), 11, "file:ELSEWH");
  serve_file("/dl/update.tar.gz", archive);
  serve_file("/dl/altered.tar.gz", altered);
  serve_file("/dl/broken.tar.gz", broken);
  serve_file("/dl/empty.tar.gz", "");

  const struct {
    const char* name;
    std::string path;
    std::string signature;
    const char* error;
  } cases[] = {
      {"archive altered after signing", "/dl/altered.tar.gz", good_signature, "does not match its contents"},
      {"signed with another key", "/dl/update.tar.gz",
       fixtures::sign(*other, archive, SignatureKind::prehashed, keys->path()), "another key"},
      {"trusted comment altered", "/dl/update.tar.gz", fixtures::base64(comment_changed), "trusted comment"},
      {"signature not base64", "/dl/update.tar.gz", "%%%", "not valid base64"},
      {"broken archive signed by the publisher", "/dl/broken.tar.gz",
       fixtures::sign(*key, broken, SignatureKind::prehashed, keys->path()), "could not unpack"},
      {"download not found", "/dl/missing.tar.gz", good_signature, "status 404"},
      {"empty download", "/dl/empty.tar.gz", good_signature, "does not match its contents"},
  };
  for (const auto& c : cases) {
    std::vector<core::Json> events;
    auto installed = selfupdate::download_and_install(
        *app.ctx, update_at(c.path, c.signature), [&](const core::Json& event) { events.push_back(event); });
    ASSERT_FALSE(installed) << c.name;
    EXPECT_NE(installed.error().find(c.error), std::string::npos) << c.name << ": " << installed.error();
    expect_old_bundle();
    if (c.path == "/dl/empty.tar.gz") {
      // An empty body reports only its end.
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].dump(), R"({"event":"Finished"})");
    }
    // The 404 is refused before any event is sent, so not even Started is reported.
    if (c.path == "/dl/missing.tar.gz") {
      EXPECT_TRUE(events.empty());
    }
  }

  // A launcher that is not a bundle downloads nothing.
  fs::remove(bundle / ".brisvane-launcher-bundle");
  const auto before = requests().size();
  // Building an update by hand skips the check, so this shows that the download looks for the
  // marker itself, before it sends a request.
  EXPECT_FALSE(
      selfupdate::download_and_install(*app.ctx, update_at("/dl/update.tar.gz", good_signature), {}));
  EXPECT_EQ(requests().size(), before);
}

TEST_F(Updater, record_version_must_be_the_signed_launchers_own) {
  // A validly signed older launcher offered under a newer version would roll the player back, and a record
  // whose version the archive does not carry would update at every start.
  const std::string old_archive = fixtures::make_tar_gz(fixtures::bundle_entries("1.0.0"));
  // The same version as the installed bundle: installing it would change nothing, and the next
  // check would again offer 1.0.2.
  const std::string same_archive = fixtures::make_tar_gz(fixtures::bundle_entries("1.0.1"));
  const struct {
    const char* name;
    std::string archive;
    std::string record_version;
    const char* error;
  } cases[] = {
      {"old launcher under a newer version", old_archive, "2.0.0",
       "the launcher update is version 1.0.0, not 2.0.0 as its release says"},
      {"running launcher under a newer version", same_archive, "1.0.2",
       "the launcher update is version 1.0.1, not 1.0.2 as its release says"},
      {"newer launcher under another version", archive, "2.1.0",
       "the launcher update is version 2.0.0, not 2.1.0 as its release says"},
  };
  for (const auto& c : cases) {
    serve_file("/dl/update.tar.gz", c.archive);
    serve_record(record_for(c.record_version, "/dl/update.tar.gz",
                            fixtures::sign(*key, c.archive, SignatureKind::prehashed, keys->path())));
    // The check sees only the record, whose version is newer than 1.0.1, so it offers the update;
    // the mismatch shows only once the archive has been downloaded and its own version can be
    // read.
    auto checked = selfupdate::check(*app.ctx);
    ASSERT_TRUE(checked) << c.name << ": " << checked.error();
    ASSERT_TRUE(checked->has_value()) << c.name;
    auto installed = selfupdate::download_and_install(*app.ctx, **checked, {});
    ASSERT_FALSE(installed) << c.name;
    // Compares the whole message, since it has to name both versions in the right order: first the
    // archive's, then the record's.
    EXPECT_EQ(installed.error(), c.error) << c.name;
    expect_old_bundle();
  }
}

TEST_F(Updater, oversized_downloads_are_refused) {
  const struct {
    const char* path;
    std::uint64_t most_served;  // what the server may have handed out before the launcher stopped it
  } cases[] = {
      // Refused on its Content-Length, before the body is read (a little may sit in buffers).
      {"/oversized/declared", 16 << 20},
      // Read until it passes the limit.
      {"/oversized/undeclared", selfupdate::max_update_bytes + (16 << 20)},
  };
  for (const auto& c : cases) {
    {
      // The counter adds up over all oversized requests, so it is reset for each case; otherwise
      // the first download would count against the second one's limit.
      std::lock_guard lock(state.mutex);
      state.oversized_served = 0;
    }
    std::uint64_t received = 0;
    // The signature belongs to another archive and would not match, but the error must be about
    // the size: the download is given up before any signature is looked at.
    auto installed = selfupdate::download_and_install(
        *app.ctx, update_at(c.path, fixtures::sign(*key, archive, SignatureKind::prehashed, keys->path())),
        [&](const core::Json& event) {
          if (event.at("event") == "Progress")
            received += event.at("data").at("chunkLength").get<std::uint64_t>();
        });
    ASSERT_FALSE(installed) << c.path;
    EXPECT_EQ(installed.error(), "the launcher update is larger than the 256 MiB a launcher update may be")
        << c.path;
    // The piece that would pass the limit must not be reported as progress.
    EXPECT_LE(received, selfupdate::max_update_bytes) << c.path;
    // Held until the end of the loop body; expect_old_bundle reads only the disk, so it does not
    // wait for this lock.
    std::lock_guard lock(state.mutex);
    EXPECT_LE(state.oversized_served, c.most_served) << c.path;
    expect_old_bundle();
  }
}

TEST_F(Updater, download_without_a_length_reports_null_and_still_installs) {
  // The "/dl/chunked" prefix is what makes the handler stream this body without a Content-Length.
  serve_file("/dl/chunked.tar.gz", archive);
  std::vector<core::Json> events;
  auto installed = selfupdate::download_and_install(
      *app.ctx,
      update_at("/dl/chunked.tar.gz", fixtures::sign(*key, archive, SignatureKind::legacy, keys->path())),
      [&](const core::Json& event) { events.push_back(event); });
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_GE(events.size(), 3u);
  // The length is null and not 0, so that a listener can tell an unknown size from an empty
  // download.
  EXPECT_EQ(events.front().dump(), R"({"event":"Started","data":{"contentLength":null}})");
  EXPECT_EQ(events.back().dump(), R"({"event":"Finished"})");
  EXPECT_EQ(fixtures::read_file(bundle / "VERSION"), "2.0.0\n");
}

TEST_F(Updater, restart_fails_when_the_executable_cannot_be_started) {
  fs::permissions(bundle / "brisvane-launcher", fs::perms::owner_read | fs::perms::owner_write);
  // Without any execute bit not even root may run it.
  auto not_executable = selfupdate::restart(*app.ctx);
  ASSERT_FALSE(not_executable);
  EXPECT_NE(not_executable.error().find("cannot be started"), std::string::npos);
  fs::remove(bundle / "brisvane-launcher");
  auto missing = selfupdate::restart(*app.ctx);
  ASSERT_FALSE(missing);
  // Checks the full text to make sure the message names the path that could not be started.
  EXPECT_EQ(missing.error(),
            "the launcher \"" + (bundle / "brisvane-launcher").string() + "\" cannot be started");
  // Outside a launcher bundle nothing is started.
  fixtures::make_bundle(bundle, "1.0.1");
  fs::remove(bundle / ".brisvane-launcher-bundle");
  auto outside = selfupdate::restart(*app.ctx);
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().find("not installed as a launcher bundle"), std::string::npos);
}

}  // namespace

namespace {

// The first run after an update learns which version it replaced, once; any other start learns nothing.
TEST(UpdatedFrom, the_restart_hands_on_the_replaced_version_and_nothing_else) {
  testsupport::TempDir dir;
  const fs::path program = dir.path() / "launcher";
  const fs::path note = dir.path() / "note";
  {
    // The inner scope closes the file before it is run: this flushes the script, and Linux refuses
    // to execute a file that is still open for writing.
    std::ofstream out(program);
    // ${NAME-unset} prints "unset" only when the variable does not exist. A variable that is set
    // but empty would print nothing, so the two cases stay apart.
    out << "#!/bin/sh\nprintf '%s' \"${BRISVANE_UPDATED_FROM-unset}\" > \"$BRISVANE_TEST_NOTE\"\n";
  }
  fs::permissions(program, fs::perms::owner_all);
  setenv("BRISVANE_TEST_NOTE", note.c_str(), 1);
  struct Case {
    const char* what;
    const char* inherited;  // the variable in this process before the restart; null: unset
    std::string replaced;
    std::string seen;
  };
  const Case cases[] = {
      {"after an update", nullptr, "1.0.1", "1.0.1"},
      {"after an update, over an older note", "0.9.0", "1.0.1", "1.0.1"},
      {"a plain restart drops an earlier note", "0.9.0", "", "unset"},
  };
  for (const auto& c : cases) {
    // Removes the note of the previous case, so that the wait below cannot be satisfied by old
    // content.
    fs::remove(note);
    if (c.inherited)
      setenv("BRISVANE_UPDATED_FROM", c.inherited, 1);
    else
      unsetenv("BRISVANE_UPDATED_FROM");
    // The installation is given explicitly, so this restart works without a bundle marker in the
    // directory. An empty `replaced` means a plain restart, which must remove an inherited
    // variable and not just leave it alone.
    auto restarted =
        selfupdate::restart(selfupdate::Installation{dir.path(), program, dir.path()}, c.replaced);
    ASSERT_TRUE(restarted) << c.what << ": " << restarted.error();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // An empty file counts as not ready, because the shell creates the note before printf writes
    // to it.
    while (std::chrono::steady_clock::now() < deadline && (!fs::exists(note) || fs::file_size(note) == 0))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(note)) << c.what;
    EXPECT_EQ(fixtures::read_file(note), c.seen) << c.what;
  }
  unsetenv("BRISVANE_TEST_NOTE");

  // Taking the note removes it: a second look finds nothing, and a text that is not a version is refused.
  struct Take {
    const char* value;
    std::string taken;
  };
  // The first two values are valid versions and come back unchanged, pre-release and build parts
  // included; the other two give an empty string.
  for (const auto& t : {Take{"1.0.1", "1.0.1"}, Take{"2.0.0-rc.1+b5", "2.0.0-rc.1+b5"},
                        Take{"1.0\";alert(1)", ""}, Take{"", ""}}) {
    setenv("BRISVANE_UPDATED_FROM", t.value, 1);
    EXPECT_EQ(selfupdate::take_updated_from(), t.taken) << t.value;
    // The variable must be gone even when its value was refused, so that processes started later
    // do not inherit it.
    EXPECT_EQ(std::getenv("BRISVANE_UPDATED_FROM"), nullptr) << t.value;
    EXPECT_EQ(selfupdate::take_updated_from(), "") << t.value;
  }
}

}  // namespace
