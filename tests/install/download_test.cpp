// SPDX-License-Identifier: MIT
#include "install/download.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "publisher.h"
#include "shaped_server.h"

namespace {

using installtest::honest_answer;
using installtest::Publisher;
using installtest::RawAnswer;
using installtest::read_file;
using installtest::rest_of_file;
using installtest::Route;
using installtest::SeenRequest;
using installtest::sha256_hex;
using installtest::ShapedServer;
using installtest::whole_file;
using installtest::write_file;

// Exercises verified downloads from the small helpers (part paths, digests, progress throttling,
// Content-Range, file hashing) up to whole transfers. The Download tests fetch from a shared
// publisher and look at placed files, events and what failures leave. The BrokenLine tests give
// each scenario a server with scripted answers, then compare the requests it saw and the bytes it
// sent with what resuming should cost. Pauses are raised from the test thread through the
// `install_paused` flag while another thread downloads, and the flag has to be cleared before the
// next download. The last test repeats pause and resume against nginx.
TEST(PartPath, ExtensionIsReplacedByPart) {
  // Only the last extension goes, so a.tar.gz becomes a.tar.part, while a name without one, such
  // as README, has .part appended. Files that differ only in their extension therefore share one
  // part path.
  const std::pair<const char*, const char*> cases[] = {
      {"/c/download.zip", "/c/download.part"}, {"/c/data_P.pak", "/c/data_P.part"},
      {"/c/x_P.utoc", "/c/x_P.part"},          {"/c/README", "/c/README.part"},
      {"/c/a.tar.gz", "/c/a.tar.part"},        {"relative.bin", "relative.part"},
  };
  for (const auto& [destination, part] : cases)
    EXPECT_EQ(install::part_path(destination), part) << destination;
}

TEST(Digests, CompareIgnoringAsciiCaseOnly) {
  const std::string digest = sha256_hex("abc");
  std::string upper = digest;
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(install::digests_match(digest, digest));
  EXPECT_TRUE(install::digests_match(digest, upper));
  EXPECT_FALSE(install::digests_match(digest, digest.substr(1)));
  EXPECT_FALSE(install::digests_match(digest, digest + "0"));
  // Sixty-four zeros have the length of a real digest, so this mismatch can only be found by
  // comparing the characters, unlike the shorter and longer ones around it.
  EXPECT_FALSE(install::digests_match(digest, std::string(64, '0')));
  EXPECT_FALSE(install::digests_match(digest, ""));
}

TEST(ProgressThrottle, MillionByteChunksReportEveryThirdChunk) {
  install::ProgressThrottle throttle;
  std::vector<std::uint64_t> reports;
  for (int i = 0; i < 10; ++i) {
    if (auto due = throttle.add(1'000'000)) reports.push_back(*due);
  }
  // The count starts over at each report: three chunks make 3,000,000, the first sum above
  // 2,000,000, and the next three lead to 6,000,000. The tenth chunk leaves 1,000,000 bytes
  // unreported, which is why a download needs a final event of its own.
  EXPECT_EQ(reports, (std::vector<std::uint64_t>{3'000'000, 6'000'000, 9'000'000}));

  // The limit itself is not enough. Exactly 2,000,000 bytes report nothing, and one byte more
  // reports the whole sum.
  install::ProgressThrottle exact;
  EXPECT_FALSE(exact.add(2'000'000));
  EXPECT_EQ(exact.add(1), 2'000'001u);
}

TEST(ContentRange, OnlyPlainRangesInsideTheirFileRead) {
  struct Case {
    const char* text;
    std::optional<std::array<std::uint64_t, 3>> range;
  };
  // Both ends are inclusive and count from zero, so the last position must be below the complete
  // size: 0-0/1 is a whole one-byte file, while 0-10/10 reaches one byte too far. The largest
  // accepted size is 2^64 - 1, whose last byte is at 2^64 - 2. Signs, extra spaces and the `*`
  // forms are refused.
  const Case cases[] = {
      {"bytes 300000-699999/700000", std::array<std::uint64_t, 3>{300000, 699999, 700000}},
      {"bytes 0-0/1", std::array<std::uint64_t, 3>{0, 0, 1}},
      {"bytes 0-18446744073709551614/18446744073709551615",
       std::array<std::uint64_t, 3>{0, 18446744073709551614u, 18446744073709551615u}},
      {"bytes 0-1/18446744073709551616", std::nullopt},  // past 64 bits
      {"bytes 5-4/10", std::nullopt},
      {"bytes 0-10/10", std::nullopt},
      {"bytes */10", std::nullopt},
      {"bytes 0-9/*", std::nullopt},
      {"bytes +0-9/10", std::nullopt},
      {"bytes  0-9/10", std::nullopt},
      {"bytes 0-9/10 ", std::nullopt},
      {"items 0-9/10", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto range = install::parse_content_range(c.text);
    ASSERT_EQ(range.has_value(), c.range.has_value()) << c.text;
    if (range) {
      EXPECT_EQ(range->first, (*c.range)[0]) << c.text;
      EXPECT_EQ(range->last, (*c.range)[1]) << c.text;
      EXPECT_EQ(range->complete, (*c.range)[2]) << c.text;
    }
  }
}

TEST(HashFile, DigestsInBlocksAndFailsQuietly) {
  testsupport::TempDir dir;
  write_file(dir.path() / "empty", "");
  EXPECT_EQ(install::hash_file(dir.path() / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Larger than one read block, with a length that is not a multiple of it.
  std::string big(3 * (1 << 20) + 12345, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  write_file(dir.path() / "big", big);
  EXPECT_EQ(install::hash_file(dir.path() / "big"), sha256_hex(big));
  // A file that cannot be opened or read gives an empty optional, which no caller can mistake for
  // the digest of an empty file checked above.
  EXPECT_EQ(install::hash_file(dir.path() / "missing"), std::nullopt);
  EXPECT_EQ(install::hash_file(dir.path()), std::nullopt);  // a directory cannot be read as a file
}

// Makes a predictable body whose byte at position i is i % 251. As 251 is prime, the sequence does
// not line up with round block sizes: the byte at 1,048,576 is 149, not 0, so blocks put together
// in the wrong order give a different body. Bodies of different sizes share their beginning.
std::string pattern(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i % 251);
  return body;
}

// Holds what the publisher tests share. The members depend on their order: the app is built with
// the publisher's address, and the download directory lies inside the app's home.
class Download : public ::testing::Test {
 protected:
  Publisher publisher;
  testsupport::TestApp app{publisher.url()};
  core::http::Client client = [] {
    core::http::Options options;
    // The extra CA file lets the client accept certificates issued by the test CA.
    options.extra_ca_file = testsupport::test_ca().ca_file.string();
    return std::move(*core::http::Client::create(options));
  }();
  // This is only a path. Nothing creates the directory here, so a test that writes no file into it
  // first also covers the creation of missing parents.
  std::filesystem::path dir = app.home.path() / "downloads";

  // Runs one download in the phase "content". `size` is the caller's guess for the progress total,
  // not a limit on the body, so tests may pass numbers such as 1 or 99.
  core::Result<void> get(const std::string& path, const std::optional<std::string>& digest,
                         const std::filesystem::path& destination, std::uint64_t size) {
    return install::download_verified(client, *app.ctx, publisher.url(path), digest, destination, "content",
                                      size);
  }
  // Returns the payloads in the order they were sent. An event with another name fails the test
  // but is still returned, so the counts stay true.
  std::vector<core::Json> events() const {
    std::vector<core::Json> out;
    for (const auto& [name, payload] : app.events.events()) {
      EXPECT_EQ(name, "install-progress");
      out.push_back(payload);
    }
    return out;
  }
};

TEST_F(Download, PlacesAVerifiedFileWithProgressOnTheWay) {
  const std::string body = pattern(7'500'000);
  publisher.set("/f", {.body = body, .piece = 1'000'000});
  const auto destination = dir / "sub" / "dir" / "data_P.pak";  // the directories do not exist yet
  // The guessed size of 99 is deliberately far from the 7,500,000 bytes the server declares, so
  // the totals below show which of the two was used.
  auto result = get("/f", sha256_hex(body), destination, 99);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(destination), body);
  EXPECT_FALSE(std::filesystem::exists(dir / "sub" / "dir" / "data_P.part"));

  const auto seen = events();
  ASSERT_GE(seen.size(), 2u);
  // With a declared length the total is that length, not the size the caller guessed.
  EXPECT_EQ(seen.back().dump(), R"({"phase":"content","downloaded":7500000,"total":7500000})");
  std::uint64_t previous = 0;
  // The last event is left out because it is sent at the end however few bytes came since the
  // previous report. The earlier ones must each lie more than 2,000,000 bytes apart, which allows
  // at most three of them in 7,500,000 bytes.
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
    const auto downloaded = seen[i]["downloaded"].get<std::uint64_t>();
    EXPECT_GT(downloaded - previous, 2'000'000u);
    EXPECT_EQ(seen[i]["total"], 7'500'000u);
    previous = downloaded;
  }
  EXPECT_EQ(seen.size(), 4u);  // after more than 2, 4 and 6 MB, then the final one
}

TEST_F(Download, WithoutLengthTheCallersSizeIsTheTotal) {
  const std::string body = pattern(1'500'000);
  publisher.set("/f", {.body = body, .with_length = false});
  auto result = get("/f", std::nullopt, dir / "x.bin", 4242);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(dir / "x.bin"), body);
  // At most 2,000,000 bytes: the final event only, which reports the download complete.
  ASSERT_EQ(events().size(), 1u);
  // The closing event reports the total as downloaded, so it says 4242 of 4242 although 1,500,000
  // bytes arrived. Progress ends at its full mark even when the guess was wrong.
  EXPECT_EQ(events()[0].dump(), R"({"phase":"content","downloaded":4242,"total":4242})");
}

TEST_F(Download, UpperCaseDigestAndEmptyBodies) {
  publisher.set("/abc", {.body = "abc"});
  std::string upper = sha256_hex("abc");
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(get("/abc", upper, dir / "abc.txt", 3));
  EXPECT_EQ(read_file(dir / "abc.txt"), "abc");

  publisher.set("/empty", {.body = ""});
  // With no bytes to write, the file must still be created and moved into place, since an empty
  // file is a valid download.
  ASSERT_TRUE(get("/empty", std::nullopt, dir / "empty.txt", 0));
  EXPECT_TRUE(std::filesystem::exists(dir / "empty.txt"));
  EXPECT_EQ(std::filesystem::file_size(dir / "empty.txt"), 0u);
}

TEST_F(Download, DigestMismatchKeepsTheOldFileAndLeavesNoPartFile) {
  write_file(dir / "data_P.pak", "old content");
  publisher.set("/f", {.body = "new content"});
  // The second digest is the right one with a character added, so a comparison that looked only at
  // the first 64 characters would let it pass.
  const std::pair<const char*, std::string> wrong[] = {
      {"other digest", sha256_hex("something else")},
      {"digest of the wrong length", sha256_hex("new content") + "0"}};
  for (const auto& [what, digest] : wrong) {
    auto result = get("/f", digest, dir / "data_P.pak", 11);
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error(), "A downloaded file failed the integrity check. Try again.") << what;
    EXPECT_EQ(read_file(dir / "data_P.pak"), "old content") << what;
    EXPECT_FALSE(std::filesystem::exists(dir / "data_P.part")) << what;
  }
}

// The digest covers every byte of a long body in order, whatever the chunking: a single changed byte at the
// start, at a mebibyte boundary or at the very end fails the check, and only the body's own digest passes.
TEST_F(Download, DigestCoversEveryByteOfALongBody) {
  const std::string body = pattern(9 * (1 << 20) + 4321);
  // The piece size is no divisor of a mebibyte, so pieces from the server straddle the block
  // boundaries that the positions below probe.
  publisher.set("/f", {.body = body, .piece = 999'983});
  // The second and third positions, 1,048,575 and 1,048,576, are the last byte of the first
  // mebibyte and the first byte of the second, which would expose a block cut one byte short or
  // started one byte late.
  const std::size_t flips[] = {0, (1 << 20) - 1, 1 << 20, 2 * (1 << 20), body.size() / 2, body.size() - 1};
  for (const std::size_t at : flips) {
    std::string other = body;
    // Flipping the lowest bit changes the byte whatever its value. The change goes into the copy
    // behind the expected digest, so the server can keep sending one unchanged body.
    other[at] = static_cast<char>(other[at] ^ 1);
    auto result = get("/f", sha256_hex(other), dir / "long_P.pak", 1);
    ASSERT_FALSE(result) << "byte " << at;
    EXPECT_EQ(result.error(), "A downloaded file failed the integrity check. Try again.") << "byte " << at;
    EXPECT_FALSE(std::filesystem::exists(dir / "long_P.pak")) << "byte " << at;
  }
  auto result = get("/f", sha256_hex(body), dir / "long_P.pak", 1);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(dir / "long_P.pak"), body);
}

// What each failure leaves behind: the error text, whether a part file remains and with what, and that the
// destination is never touched.
TEST_F(Download, FailuresLeaveWhatTheirTableSays) {
  // This body's digest is expected in each case, so no failure in the table comes from a wrong
  // digest.
  const std::string body = pattern(300'000);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string path;
    std::filesystem::path destination;
    std::string text;
    // For the cut bodies this is the first 100,000 bytes. For the failed rename it is the whole
    // body, as the download was complete by then.
    std::optional<std::string> part_left;  // nullopt: no part file
  };
  // Both paths are spelled out so that cases can block them in advance. A directory with something
  // inside stands in the way of creating a file there and of renaming a file over it.
  const auto dest = dir / "file.pak";
  const auto part = dir / "file.part";
  std::vector<Case> cases = {
      {"parent directory cannot be created", [&] { write_file(app.home.path() / "blocker", "x"); }, "/ok",
       app.home.path() / "blocker" / "file.pak", "Not a directory (os error 20)", std::nullopt},
      {"no response", [] {}, "", dest, "", std::nullopt},
      {"error status", [] {}, "/missing", dest,
       "download failed: HTTP status 404 for url (" + publisher.url("/missing") + ")", std::nullopt},
      {"part file cannot be created", [&] { std::filesystem::create_directories(part / "inside"); }, "/ok",
       dest, "Is a directory (os error 21)", std::nullopt},
      {"body breaks off", [] {}, "/cut", dest, "download interrupted: request or response body error",
       body.substr(0, 100'000)},
      {"chunked body breaks off", [] {}, "/cut-chunked", dest,
       "download interrupted: request or response body error", body.substr(0, 100'000)},
      {"renaming fails",
       [&] { std::filesystem::create_directories(dest.parent_path() / "taken.pak" / "inside"); }, "/ok",
       dir / "taken.pak", "Is a directory (os error 21)", body},
  };
  publisher.set("/ok", {.body = body});
  // Two pieces of 50,000 bytes go out before the connection breaks, so the part file has to keep
  // more than the first piece.
  publisher.set("/cut", {.body = body, .cut_after = 100'000, .piece = 50'000});
  publisher.set("/cut-chunked", {.body = body, .with_length = false, .cut_after = 100'000, .piece = 50'000});

  for (auto& c : cases) {
    // Each case starts from an empty directory with a previous file at `dest`, and only then sets
    // its obstacle. In another order the clean-up would remove the obstacle again.
    std::filesystem::remove_all(dir);
    write_file(dest, "previous");
    c.arrange();
    // True only for cases aimed at `dest`. The blocked parent and the occupied name have no
    // earlier file whose content could be compared.
    const bool placed_before = std::filesystem::is_regular_file(c.destination);
    // An empty path stands for a server that does not answer: port 1 on the loopback address,
    // where a connection is expected to fail. The expected text needs this address too, so it is
    // filled in here and not in the table.
    const auto url = c.path.empty() ? std::string("https://127.0.0.1:1/file.pak") : publisher.url(c.path);
    if (c.path.empty()) c.text = "download failed: error sending request for url (" + url + ")";
    auto result =
        install::download_verified(client, *app.ctx, url, sha256_hex(body), c.destination, "content", 1);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.text) << c.what;
    const auto part_path = install::part_path(c.destination);
    if (c.part_left) {
      ASSERT_TRUE(std::filesystem::is_regular_file(part_path)) << c.what;
      EXPECT_EQ(read_file(part_path), *c.part_left) << c.what;
    } else {
      // Asks for a regular file, not for mere existence, because in one case a directory occupies
      // the part path and is still there afterwards.
      EXPECT_FALSE(std::filesystem::is_regular_file(part_path)) << c.what;
    }
    if (placed_before) {
      EXPECT_EQ(read_file(c.destination), "previous") << c.what;
    }
  }
}

TEST_F(Download, WriteFailureKeepsThePartFile) {
  // A file size limit makes the kernel refuse writes past it (EFBIG once SIGXFSZ is ignored).
  const std::string body = pattern(200'000);
  publisher.set("/f", {.body = body});
  write_file(dir / "file.pak", "previous");
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. With the signal ignored, the write returns an error that
  // the download can report.
  auto* old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit is lowered. An unprivileged process may raise it again up to the hard
  // limit, which it could not do had the hard limit been lowered too.
  small.rlim_cur = 50'000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = get("/f", std::nullopt, dir / "file.pak", 1);
  // The limit and the signal handler belong to the whole process, so both are put back before the
  // first assertion that could leave the test early. Otherwise later tests would fail on files
  // over 50,000 bytes.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "File too large (os error 27)");
  // The kernel accepts the bytes up to the limit and refuses the rest, so exactly 50,000 of the
  // 200,000 bytes are kept.
  EXPECT_EQ(std::filesystem::file_size(dir / "file.part"), 50'000u);
  EXPECT_EQ(read_file(dir / "file.pak"), "previous");
}

// Downloads on a bad line, one request after another against a server whose every answer the case writes:
// what the download ends with, what it asked for and that it never fetched again what it already held.
class BrokenLine : public ::testing::Test {
 protected:
  testsupport::TestApp app;
  core::http::Client client = [] {
    core::http::Options options;
    // A scripted stall ends after one second of silence, which keeps those cases short.
    options.stall_timeout_seconds = 1;
    return std::move(*core::http::Client::create(options));
  }();
  std::filesystem::path destination = app.home.path() / "content" / "data_P.pak";
};

TEST_F(BrokenLine, RetriesContinueThePartFileOnlyWhenThatIsSafe) {
  const std::string old_body = pattern(700'000);
  // Random bytes share no pattern with `old_body`, so a file stitched together from the two cannot
  // have the digest of either.
  const std::string body = installtest::random_bytes(700'000, 7);
  constexpr std::size_t cut = 300'000;
  const std::string digest = sha256_hex(body);
  struct Case {
    const char* what;
    installtest::Responder answer;
    std::optional<std::string> digest;
    std::string text;                   // empty: the file is placed
    std::vector<std::string> ranges;    // the Range header of each request, in order
    std::optional<std::uint64_t> sent;  // body bytes the server sent, when the case pins it
  };
  // Takes a complete answer and lets the connection fail after 300,000 body bytes. The head stays
  // as it was and still announces the full length, so the client can tell that bytes are missing.
  const auto cut_first = [&](RawAnswer answer) {
    answer.cut_after = cut;
    return answer;
  };
  const std::string range = "bytes=" + std::to_string(cut) + "-";
  const Case cases[] = {
      {"dropped after K bytes, then continued from K",
       [&](const SeenRequest& r) {
         // The second request gets only the bytes from 300,000 on. 300,000 + 400,000 is the body
         // size, so the pinned count proves that nothing was sent twice.
         return r.index == 0 ? cut_first(whole_file(body, "\"e1\"")) : honest_answer(r, body, "\"e1\"");
       },
       digest,
       "",
       {"", range},
       body.size()},
      {"a stall counts as a drop",
       [&](const SeenRequest& r) {
         RawAnswer answer =
             r.index == 0 ? cut_first(whole_file(body, "\"e1\"")) : honest_answer(r, body, "\"e1\"");
         // With `stall` set, the server goes silent after the cut instead of closing the
         // connection, so it is the client's one-second limit that ends the request.
         answer.stall = r.index == 0;
         return answer;
       },
       digest,
       "",
       {"", range},
       body.size()},
      {"Last-Modified serves when there is no ETag",
       [&](const SeenRequest& r) {
         // The rest is sent only if If-Range repeats the date exactly. Any other value brings the
         // whole file, and the count would rise from 700,000 to 1,000,000 bytes and fail the case.
         RawAnswer answer = r.index == 0 || r.if_range != "Tue, 15 Dec 2026 10:00:00 GMT"
                                ? cut_first(whole_file(body))
                                : rest_of_file(body, cut);
         // The head is kept without its final line break, so an added header brings its own in
         // front.
         answer.head += "\r\nLast-Modified: Tue, 15 Dec 2026 10:00:00 GMT";
         if (r.index > 0) answer.cut_after.reset();
         return answer;
       },
       digest,
       "",
       {"", range},
       body.size()},
      {"the server ignores Range: the whole file again",
       [&](const SeenRequest& r) {
         // The second answer is a plain 200 although a range was asked for. Its body must replace
         // the part file, not be appended to it, and it is used as it comes: 300,000 + 700,000
         // bytes were sent and there is no third request.
         return r.index == 0 ? cut_first(whole_file(body, "\"e1\"")) : whole_file(body, "\"e1\"");
       },
       digest,
       "",
       {"", range},
       cut + body.size()},
      {"416: started again from zero",
       [&](const SeenRequest& r) {
         if (r.index == 0) return cut_first(whole_file(body, "\"e1\""));
         // The refusal has no body to use, so the third request must come without a Range header.
         // Repeating the same range would only be refused again.
         if (r.index == 1) return RawAnswer{"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0", ""};
         return whole_file(body, "\"e1\"");
       },
       digest,
       "",
       {"", range, ""},
       std::nullopt},
      {"a 206 for another range: started again from zero",
       [&](const SeenRequest& r) {
         if (r.index == 0) return cut_first(whole_file(body, "\"e1\""));
         // This range begins at 299,999, one byte before the end of the part file. Appending it
         // would repeat a byte and shift everything behind it.
         if (r.index == 1) return rest_of_file(body, cut - 1, "\"e1\"");
         return whole_file(body, "\"e1\"");
       },
       digest,
       "",
       {"", range, ""},
       std::nullopt},
      {"a 200 that carries only the asked range: started again from zero",
       [&](const SeenRequest& r) {
         if (r.index == 0) return cut_first(whole_file(body, "\"e1\""));
         if (r.index == 1) {
           RawAnswer answer = rest_of_file(body, cut, "\"e1\"");
           // Only the status line is exchanged. The rest of the head and the 400,000 body bytes
           // stay those of a partial answer, so taking the 200 at its word would place a file
           // without its beginning.
           answer.head.replace(0, answer.head.find("\r\n"), "HTTP/1.1 200 OK");
           return answer;
         }
         return whole_file(body, "\"e1\"");
       },
       digest,
       "",
       {"", range, ""},
       std::nullopt},
      {"the file and its ETag changed: If-Range brings the new file whole",
       [&](const SeenRequest& r) {
         // The request carries the old ETag, which no longer matches, so the answer is the new
         // file from its first byte and the 300,000 old bytes are dropped.
         return r.index == 0 ? cut_first(whole_file(old_body, "\"old\"")) : honest_answer(r, body, "\"new\"");
       },
       digest,
       "",
       {"", range},
       cut + body.size()},
      {"the file changed and If-Range is ignored: the stitched file is fetched once more from zero",
       [&](const SeenRequest& r) {
         if (r.index == 0) return cut_first(whole_file(old_body, "\"old\""));
         // The part file ends up with 300,000 old and 400,000 new bytes. Its length is right, so
         // the digest is what gives it away, and the third request fetches the file without a
         // range.
         if (r.index == 1) return rest_of_file(body, cut, "\"new\"");
         return whole_file(body, "\"new\"");
       },
       digest,
       "",
       {"", range, ""},
       std::nullopt},
      {"a file that is wrong however fetched fails the integrity check after the second try",
       [&](const SeenRequest& r) {
         if (r.index == 0) return cut_first(whole_file(old_body, "\"old\""));
         // The continued file fails its digest, which might be due to the stitching, so one fetch
         // from zero follows. When that fails too, the file itself is wrong and the download ends
         // after three requests.
         return honest_answer(r, old_body, "\"old\"");
       },
       digest,
       std::string(install::integrity_error),
       {"", range, ""},
       std::nullopt},
      {"5xx, 408 and 429, then the file",
       [&](const SeenRequest& r) {
         const char* heads[] = {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0",
                                "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0",
                                "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 3\r\nContent-Length: 0"};
         // The first three answers come from the table and the fourth is the file. Nothing was
         // received in between, so none of the four requests carries a range.
         return r.index < 3 ? RawAnswer{heads[r.index], ""} : whole_file(body, "\"e1\"");
       },
       digest,
       "",
       {"", "", "", ""},
       body.size()},
      {"without an expected digest nothing is continued",
       [&](const SeenRequest& r) {
         // Without a digest, a file stitched from two versions could not be recognised. The first
         // 300,000 bytes are therefore given up and the second request asks for the whole file.
         return r.index == 0 ? cut_first(whole_file(body, "\"e1\"")) : whole_file(body, "\"e1\"");
       },
       std::nullopt,
       "",
       {"", ""},
       cut + body.size()},
      {"404 fails at once",
       [&](const SeenRequest&) {
         return RawAnswer{"HTTP/1.1 404 Not Found\r\nContent-Length: 0", ""};
       },
       digest,
       "download failed: HTTP status 404 for url (URL)",
       {""},
       0},
      {"a length past 64 bits is an error, not a body read until the end",
       [&](const SeenRequest&) {
         // The number is 10^23, while 64 bits end near 1.8 * 10^19. Taking it for a missing length
         // would make these 1000 bytes look like a complete file, and no digest is given that
         // would object.
         return RawAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 100000000000000000000000",
                          body.substr(0, 1000)};
       },
       std::nullopt,
       "download failed: error decoding response body for url (URL)",
       {""},
       std::nullopt},
      {"a length that is not a number is an error",
       [&](const SeenRequest&) {
         // The leading digits must not be read as a length of 12.
         return RawAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 12abc", "x"};
       },
       std::nullopt,
       "download failed: error decoding response body for url (URL)",
       {""},
       std::nullopt},
      {"retries run out: the last failure's text, and the part file holds what arrived",
       [&](const SeenRequest& r) {
         // Each request brings 1000 bytes more and breaks off again.
         RawAnswer answer = honest_answer(r, body, "\"e1\"");
         // The first request and five retries bring 1000 bytes each, so the ranges move on from
         // 1000 to 5000 and 6000 bytes are sent in all. Such small gains do not reset the count of
         // retries.
         answer.cut_after = 1000;
         return answer;
       },
       digest,
       "download interrupted: request or response body error",
       {"", "bytes=1000-", "bytes=2000-", "bytes=3000-", "bytes=4000-", "bytes=5000-"},
       6000},
  };
  for (const auto& c : cases) {
    // Removes the part file and record of the case before, which would otherwise change the ranges
    // this one asks for.
    std::filesystem::remove_all(destination.parent_path());
    app.events.clear();
    ShapedServer server(c.answer);
    auto result = install::download_verified(client, *app.ctx, server.url(), c.digest, destination, "content",
                                             body.size());
    std::string text = c.text;
    // The server's address is known only once it runs, so the table holds the word URL in its
    // place.
    if (const auto at = text.find("URL"); at != std::string::npos) text.replace(at, 3, server.url());
    if (text.empty()) {
      ASSERT_TRUE(result) << c.what << ": " << result.error();
      EXPECT_EQ(read_file(destination), body) << c.what;
      EXPECT_FALSE(std::filesystem::exists(install::part_path(destination))) << c.what;
      EXPECT_FALSE(std::filesystem::exists(install::record_path(install::part_path(destination)))) << c.what;
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), text) << c.what;
      EXPECT_FALSE(std::filesystem::exists(destination)) << c.what;
    }
    std::vector<std::string> ranges;
    // The count and order of requests are compared along with their ranges. An empty string stands
    // for a request without a Range header, so an unexpected restart or extra retry shows up here.
    for (const auto& request : server.requests()) ranges.push_back(request.range);
    EXPECT_EQ(ranges, c.ranges) << c.what;
    if (c.sent) {
      EXPECT_EQ(server.body_bytes_sent(), *c.sent) << c.what;
    }
  }
}

// A line that breaks again and again, but each time after bringing a good part of the file, finishes the
// download: only retries in a row that bring little count towards the limit.
TEST_F(BrokenLine, BreaksAfterRealProgressNeverRunOut) {
  const std::string body = installtest::random_bytes(12 << 20, 31);
  ShapedServer server([&](const SeenRequest& r) {
    RawAnswer answer = honest_answer(r, body, "\"e1\"");
    // 12 MiB in steps of 1.5 MiB takes exactly eight requests, the last of which ends the file
    // just where its cut would fall.
    answer.cut_after = (3 << 20) / 2;  // every request breaks off after 1.5 MiB
    return answer;
  });
  auto result =
      install::download_verified(client, *app.ctx, server.url(), sha256_hex(body), destination, "content", 1);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(destination), body);
  EXPECT_EQ(server.requests().size(), 8u);  // seven breaks, more than five in a row would allow
  EXPECT_EQ(server.body_bytes_sent(), body.size());
}

TEST_F(BrokenLine, RetryWaitsAreAnnouncedInProgressEvents) {
  const std::string body = pattern(5000);
  ShapedServer server([&](const SeenRequest& r) {
    const char* heads[] = {"HTTP/1.1 429 Too Many Requests\r\nRetry-After: 600\r\nContent-Length: 0",
                           "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 7\r\nContent-Length: 0",
                           "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0"};
    // The 5000 bytes of the final answer stay under the reporting threshold, so the events are
    // three announced waits and the closing one.
    return r.index < 3 ? RawAnswer{heads[r.index], ""} : whole_file(body);
  });
  auto result =
      install::download_verified(client, *app.ctx, server.url(), sha256_hex(body), destination, "content", 1);
  ASSERT_TRUE(result) << result.error();
  std::vector<core::Json> seen;
  for (const auto& [name, payload] : app.events.events()) seen.push_back(payload);
  ASSERT_EQ(seen.size(), 4u);
  // The waits are announced as the player would wait them (the test setting only shortens the sleeping): a
  // server's Retry-After up to a minute, else the third backoff step of about 4 s.
  EXPECT_EQ(seen[0].dump(), R"({"phase":"content","downloaded":0,"total":1,"retry_in":60})");
  EXPECT_EQ(seen[1].dump(), R"({"phase":"content","downloaded":0,"total":1,"retry_in":7})");
  const auto third = seen[2]["retry_in"].get<std::uint64_t>();
  // The third answer names no wait, so the backoff decides. A span is checked instead of one
  // number because that step is only about four seconds.
  EXPECT_GE(third, 3u);
  EXPECT_LE(third, 5u);
  EXPECT_EQ(seen[3].dump(), R"({"phase":"content","downloaded":5000,"total":5000})");
}

// A request that cannot be made as asked fails the same way however often it is sent: no retry, no wait.
TEST_F(BrokenLine, RequestsThatCannotBeMadeAreNotRetried) {
  ShapedServer looping([&](const SeenRequest&) {
    // The Location is relative and leads back to this same server, which answers each request
    // alike. One download makes the first request and ten more for the redirects.
    return RawAnswer{"HTTP/1.1 302 Found\r\nLocation: /file\r\nContent-Length: 0", ""};
  });
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://127.0.0.1/file", "download failed: builder error for url (ftp://127.0.0.1/file)"},
      {"http://[", "download failed: builder error"},
      {looping.url(), "download failed: error following redirect for url (" + looping.url() + ")"},
  };
  for (const auto& [url, text] : cases) {
    app.events.clear();
    auto result = install::download_verified(client, *app.ctx, url, std::nullopt, destination, "content", 1);
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error(), text) << url;
    // Waits before a retry are announced as events, so an empty list shows that none was planned.
    EXPECT_TRUE(app.events.events().empty()) << url << ": a retry was announced";
  }
  // The loop was followed ten times once, not once per retry.
  EXPECT_EQ(looping.requests().size(), 11u);
}

// A pause stops a download at once and keeps what it fetched, and the next download continues from there, as
// one after a kill does: the record and the part file are all it needs.
TEST_F(BrokenLine, PauseKeepsThePartFileForTheNextDownload) {
  const std::string body = installtest::random_bytes(800'000, 3);
  constexpr std::size_t held = 250'000;
  // A stall limit long enough that only the pause can end the first request.
  core::http::Options options;
  options.stall_timeout_seconds = 30;
  auto patient = std::move(*core::http::Client::create(options));
  ShapedServer server([&](const SeenRequest& r) {
    RawAnswer answer = honest_answer(r, body, "\"v1\"");
    if (r.index == 0) {
      // The server sends 250,000 bytes and then holds the connection open, so the part file comes
      // to rest at a size the test can wait for.
      answer.cut_after = held;
      answer.stall = true;
    }
    return answer;
  });
  // Written by the download thread and read only after the join. It is empty until then, so a
  // download that never returned a result can be told from a failed one.
  std::optional<core::Result<void>> paused;
  std::thread run([&] {
    paused = install::download_verified(patient, *app.ctx, server.url(), sha256_hex(body), destination,
                                        "content", body.size());
  });
  const auto part = install::part_path(destination);
  // Waits at most 500 times 10 ms, about five seconds, for the part file to hold all that was
  // sent. Pausing sooner would leave fewer bytes than the exact sizes checked below.
  for (int i = 0; i < 500 && !(std::filesystem::exists(part) && std::filesystem::file_size(part) == held);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  app.ctx->install_paused.store(true);
  // The join comes before the assertions because one that fails leaves the test, and destroying a
  // thread that is still joinable ends the whole process.
  run.join();
  ASSERT_TRUE(paused.has_value());
  ASSERT_FALSE(*paused);
  EXPECT_EQ(paused->error(), "Install paused.");
  EXPECT_EQ(std::filesystem::file_size(part), held);
  EXPECT_TRUE(std::filesystem::exists(install::record_path(part)));
  EXPECT_FALSE(std::filesystem::exists(destination));

  // The flag stays set until someone clears it, and the next download would stop at it as well.
  app.ctx->install_paused.store(false);
  auto resumed = install::download_verified(patient, *app.ctx, server.url(), sha256_hex(body), destination,
                                            "content", 1);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(read_file(destination), body);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].range, "bytes=" + std::to_string(held) + "-");
  // The validator has to come from the record on disk, as the two calls share no result. It is
  // sent with its quotes, which are part of an ETag.
  EXPECT_EQ(server.requests()[1].if_range, "\"v1\"");
  EXPECT_EQ(server.body_bytes_sent(), body.size());
}

// Bytes this process has read through read() and pread() so far, as the kernel counts them.
std::uint64_t bytes_read_so_far() {
  // Each line is a name with its colon and a number, so the pairs can be read one after the other.
  // The figure covers all threads of the process, so callers compare two readings and leave room
  // for unrelated reads.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// Within one download, a retry goes on from the digest of the bytes already received: the part file is not
// read back from the start after every break, which would read a file broken five times five times over. (A
// part file left by an earlier download is still read back: the pause and kill cases.)
TEST_F(BrokenLine, RetriesGoOnFromTheDigestSoFarWithoutReadingThePartFileAgain) {
  const std::string body = installtest::random_bytes(std::size_t{24} << 20, 11);
  // Five broken requests bring 20 MiB and the sixth the last 4 MiB. Reading the part file back
  // after each break would cost 4 + 8 + 12 + 16 + 20 = 60 MiB.
  constexpr std::size_t piece = std::size_t{4} << 20;
  struct Case {
    const char* what;
    std::optional<std::string> digest;
    std::string text;  // empty: placed
  };
  const Case cases[] = {
      {"the right file", sha256_hex(body), ""},
      // A continued file that fails its digest is fetched once more from zero, then fails for good.
      {"a file that is not the expected one", sha256_hex("another file"),
       std::string(install::integrity_error)},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(destination.parent_path());
    ShapedServer server([&](const SeenRequest& r) {
      RawAnswer answer = honest_answer(r, body, "\"e1\"");
      // From the sixth request on nothing is cut, so the fetch from zero in the second case
      // arrives whole as the seventh request.
      if (r.index < 5) answer.cut_after = piece;
      return answer;
    });
    const std::uint64_t before = bytes_read_so_far();
    auto result = install::download_verified(client, *app.ctx, server.url(), c.digest, destination, "content",
                                             body.size());
    // Taken before the checks, because reading the placed file for comparison would add its 24 MiB
    // to the count.
    const std::uint64_t read = bytes_read_so_far() - before;
    if (c.text.empty()) {
      ASSERT_TRUE(result) << c.what << ": " << result.error();
      // Compared inside EXPECT_TRUE so that a failure does not print both bodies.
      EXPECT_TRUE(read_file(destination) == body) << c.what;
      EXPECT_EQ(server.requests().size(), 6u) << c.what;
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), c.text) << c.what;
      EXPECT_EQ(server.requests().size(), 7u) << c.what;
    }
    // The allowance is 6 MiB, far below the 60 MiB of repeated reading but with room for what else
    // the process reads.
    EXPECT_LE(read, body.size() / 4) << c.what << ": the part file was read back";
  }
}

// A pause while a part file from an earlier run is read back into the digest stops the reading there, keeps
// the part file and its record, and the next download goes on from them.
TEST_F(BrokenLine, APauseStopsTheReadingBackOfAPartFile) {
  constexpr std::size_t have = std::size_t{256} << 20;
  // The body is all zeros because the part file below is only stretched to its size, and such a
  // hole reads as zeros. The 256 MiB are thus a true beginning of the body and only 1 MiB is left
  // to fetch.
  const std::string body(have + (std::size_t{1} << 20), '\0');
  const auto part = install::part_path(destination);
  ShapedServer server([&](const SeenRequest& r) { return honest_answer(r, body, "\"e1\""); });
  std::filesystem::create_directories(part.parent_path());
  { std::ofstream sparse(part, std::ios::binary); }
  std::filesystem::resize_file(part, have);
  // The record has to agree with the download in digest, size and URL, and its validator with the
  // server's ETag. Otherwise the part file would be dropped and there would be no reading back to
  // interrupt.
  write_file(
      install::record_path(part),
      core::Json{
          {"sha256", sha256_hex(body)}, {"size", body.size()}, {"url", server.url()}, {"validator", "\"e1\""}}
          .dump());
  std::atomic<bool> ended{false};
  // Starts as a failure so that the variable has a value before the thread writes the real one. It
  // is read again only after the join.
  core::Result<void> result = core::fail("not run");
  std::thread run([&] {
    result = install::download_verified(client, *app.ctx, server.url(), sha256_hex(body), destination,
                                        "content", body.size());
    ended = true;
  });
  // The part file is open once the reading back has begun.
  const auto held_open = [&] {
    std::error_code error;
    // Descriptors may be closed between the listing and the look at their link, so both steps take
    // an error code and a vanished entry simply does not match.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", error)) {
      std::error_code link_error;
      if (std::filesystem::read_symlink(fd.path(), link_error) == part) return true;
    }
    return false;
  };
  while (!ended && !held_open()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  // Noted before the flag is set, so whatever is read until the thread notices the pause counts
  // against the limit of 64 MiB, a quarter of the part file.
  const std::uint64_t at_pause = bytes_read_so_far();
  app.ctx->install_paused = true;
  run.join();
  const std::uint64_t read_after = bytes_read_so_far() - at_pause;
  app.ctx->install_paused = false;
  ASSERT_FALSE(result) << "the download ended before the pause";
  EXPECT_EQ(result.error(), "Install paused.");
  EXPECT_LT(read_after, have / 4) << "the reading back went on after the pause";
  EXPECT_EQ(std::filesystem::file_size(part), have);
  EXPECT_TRUE(std::filesystem::exists(install::record_path(part)));

  auto again = install::download_verified(client, *app.ctx, server.url(), sha256_hex(body), destination,
                                          "content", body.size());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(std::filesystem::file_size(destination), body.size());
  // The request starts at 268,435,456, the full size of the part file, so the interrupted reading
  // back cost none of the bytes held.
  EXPECT_EQ(server.requests().back().range, "bytes=" + std::to_string(have) + "-");
}

// A record that does not describe the download at hand never lets its part file be continued.
TEST_F(BrokenLine, ARecordForAnotherDownloadStartsFromZero) {
  const std::string body = installtest::random_bytes(100'000, 5);
  const std::string digest = sha256_hex(body);
  const auto part = install::part_path(destination);
  // Builds a record in the form the download reads. The validator is the ETag the server sends, so
  // a case differs from a usable record only in the field it changes.
  const auto record = [](const std::string& sha256, std::uint64_t size, const std::string& url) {
    return core::Json{{"sha256", sha256}, {"size", size}, {"url", url}, {"validator", "\"v\""}}.dump();
  };
  struct Case {
    const char* what;
    std::function<std::string(const std::string& url)> record;
  };
  const Case cases[] = {
      {"another digest", [&](const std::string& url) { return record(sha256_hex("x"), body.size(), url); }},
      {"another URL", [&](const std::string& url) { return record(digest, body.size(), url + "?v=2"); }},
      {"a part file longer than the file", [&](const std::string& url) { return record(digest, 10, url); }},
      {"not a record", [&](const std::string&) { return std::string(R"({"sha256":)"); }},
  };
  for (const auto& c : cases) {
    ShapedServer server([&](const SeenRequest& r) { return honest_answer(r, body, "\"v\""); });
    // These are the true first bytes of the body, so a continued download would also place the
    // right file. Only the empty Range header checked below shows that it began from zero.
    write_file(part, body.substr(0, 40'000));
    write_file(install::record_path(part), c.record(server.url()));
    auto result =
        install::download_verified(client, *app.ctx, server.url(), digest, destination, "content", 1);
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    EXPECT_EQ(read_file(destination), body) << c.what;
    ASSERT_EQ(server.requests().size(), 1u) << c.what;
    EXPECT_EQ(server.requests()[0].range, "") << c.what;
    // The next case must not find the file placed by this one.
    std::filesystem::remove(destination);
  }
}

// Links planted in the places a download writes (its part file, the part file's record and the record's
// temporary file) are replaced, never written through: the file outside stays as it was, and the download
// places a file of its own.
TEST_F(BrokenLine, LinksInTheDownloadsPlacesAreNeverWrittenThrough) {
  const std::string body = installtest::random_bytes(200'000, 9);
  const std::string digest = sha256_hex(body);
  const auto part = install::part_path(destination);
  // Lies beside the content directory and not in it, so clearing that directory between cases
  // leaves it in place.
  const auto outside = app.home.path() / "outside.txt";
  // As a true beginning of the body it would be a usable part file if it were a file of the
  // download's own. A download that followed the link would ask for bytes from 50,000 on and
  // append to the file outside.
  const std::string kept =
      body.substr(0, 50'000);  // what the file outside holds: the first bytes of the body
  const auto record_for = [&](const std::string& url) {
    return core::Json{{"sha256", digest}, {"size", body.size()}, {"url", url}, {"validator", "\"v\""}}.dump();
  };
  struct Case {
    const char* what;
    std::function<void(const std::string& url)> plant;
  };
  const Case cases[] = {
      {"a part file that is a symbolic link",
       [&](const std::string&) { std::filesystem::create_symlink(outside, part); }},
      {"a symbolic link with a record that would continue it",
       [&](const std::string& url) {
         std::filesystem::create_symlink(outside, part);
         write_file(install::record_path(part), record_for(url));
       }},
      {"a hard link with a record that would continue it",
       [&](const std::string& url) {
         // A hard link looks like any regular file, so a check for symbolic links does not reveal
         // it. What sets it apart is its link count of two.
         std::filesystem::create_hard_link(outside, part);
         write_file(install::record_path(part), record_for(url));
       }},
      {"a record whose temporary file is a symbolic link",
       [&](const std::string&) {
         auto temporary = install::record_path(part);
         // The record is first written under its own name with .tmp added, so a link at that name
         // would lead the write elsewhere before the record exists.
         temporary += ".tmp";
         std::filesystem::create_symlink(outside, temporary);
       }},
      {"a record that is a symbolic link",
       [&](const std::string&) { std::filesystem::create_symlink(outside, install::record_path(part)); }},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(destination.parent_path());
    std::filesystem::create_directories(destination.parent_path());
    // Written anew for each case, so damage done by one cannot carry over into the next.
    write_file(outside, kept);
    ShapedServer server([&](const SeenRequest& r) { return honest_answer(r, body, "\"v\""); });
    // The links need the directory and the records need the server's address, so planting comes
    // after both and just before the download.
    c.plant(server.url());
    auto result = install::download_verified(client, *app.ctx, server.url(), digest, destination, "content",
                                             body.size());
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    EXPECT_TRUE(read_file(outside) == kept) << c.what << ": the file outside was written";
    EXPECT_FALSE(std::filesystem::is_symlink(destination)) << c.what;
    EXPECT_TRUE(read_file(destination) == body) << c.what;
    // A count of one shows that the placed file shares no storage with the file outside, which
    // comparing contents could not tell.
    EXPECT_EQ(std::filesystem::hard_link_count(destination), 1u) << c.what;
    ASSERT_EQ(server.requests().size(), 1u) << c.what;
    EXPECT_EQ(server.requests()[0].range, "") << c.what << ": went on from a file that is not its own";
  }
}

// A reply longer than the file the publisher lists (announced, or a body without a length that does not end)
// fails before the bytes past the file's size reach the disk, and leaves no part file to go on from.
TEST_F(BrokenLine, RepliesLongerThanTheListedSizeNeverGrowThePartFile) {
  const std::string body = installtest::random_bytes(100'000, 13);
  // The first 100,000 bytes are exactly the expected file. A download that stopped reading there
  // would pass the digest, so the surplus itself has to be the failure.
  const std::string longer = body + installtest::random_bytes(400'000, 14);
  struct Case {
    const char* what;
    RawAnswer answer;
  };
  const Case cases[] = {
      {"a length far past the listed size", whole_file(longer, "\"v\"")},
      {"a body without a length", {"HTTP/1.1 200 OK\r\nConnection: close", longer}},
  };
  const auto part = install::part_path(destination);
  for (const auto& c : cases) {
    std::filesystem::remove_all(destination.parent_path());
    ShapedServer server([&](const SeenRequest&) { return c.answer; });
    auto result =
        install::download_verified(client, *app.ctx, server.url(), sha256_hex(body), destination, "content",
                                   body.size(), std::nullopt, install::Durability::flushed, body.size());
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(
        result.error(),
        "download failed: the server sent more than the expected 100000 bytes for url (" + server.url() + ")")
        << c.what;
    EXPECT_FALSE(std::filesystem::exists(destination)) << c.what;
    EXPECT_FALSE(std::filesystem::exists(part)) << c.what;
    EXPECT_FALSE(std::filesystem::exists(install::record_path(part))) << c.what;
    EXPECT_EQ(server.requests().size(), 1u)
        << c.what << ": the server sends the wrong file, asking again helps not";
  }
}

// Against a real nginx, as a CDN serves files: a paused download continues through If-Range with nginx's own
// ETag; once the file was written again on the server (a new ETag), If-Range brings it whole instead.
TEST(CdnDownloads, APausedDownloadContinuesOnlyWhileTheFileIsUnchanged) {
  // Throttled, so that the pause falls in the middle of the file.
  testsupport::Nginx nginx("limit_rate 4m;");
  testsupport::TestApp app;
  core::http::Options options;
  options.extra_ca_file = testsupport::test_ca().ca_file.string();
  auto client = std::move(*core::http::Client::create(options));
  // At 4 MiB a second these 3,000,000 bytes take about 0.7 seconds, which leaves time to pause
  // after the first million.
  const std::string body = installtest::random_bytes(3'000'000, 17);
  const auto destination = app.home.path() / "content" / "cdn_P.pak";
  const auto part = install::part_path(destination);
  struct Case {
    const char* what;
    bool rewritten;             // the file is written again on the server while the download is paused
    std::string second_status;  // what nginx answers the continuing request
  };
  const Case cases[] = {{"unchanged", false, "206"}, {"written again", true, "200"}};
  for (const auto& c : cases) {
    std::filesystem::remove_all(destination.parent_path());
    write_file(nginx.root() / "cdn_P.pak", body);
    // nginx forms its ETag from the modification time in seconds and the length. The rewritten
    // file has the same length, so the first time is set an hour back to make sure the two ETags
    // differ.
    std::filesystem::last_write_time(nginx.root() / "cdn_P.pak",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    std::optional<core::Result<void>> first;
    std::thread run([&] {
      first = install::download_verified(client, *app.ctx, nginx.url("/cdn_P.pak"), sha256_hex(body),
                                         destination, "content", body.size());
    });
    const auto far_enough = [&] {
      // The part file may not exist yet, and the form with an error code reports that instead of
      // throwing.
      std::error_code error;
      const auto size = std::filesystem::file_size(part, error);
      return !error && size >= 1'000'000;
    };
    for (int i = 0; i < 2000 && !far_enough(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    app.ctx->install_paused.store(true);
    run.join();
    app.ctx->install_paused.store(false);
    ASSERT_TRUE(first && !*first) << c.what;
    ASSERT_EQ(first->error(), "Install paused.") << c.what;
    // Measured after the join, when nothing writes to the part file any more. The pause falls at a
    // different byte in each run, so the expected range is built from this size.
    const auto held = std::filesystem::file_size(part);
    // The same bytes are written again, so the digest still fits and only the ETag tells the two
    // files apart.
    if (c.rewritten) write_file(nginx.root() / "cdn_P.pak", body);

    auto second = install::download_verified(client, *app.ctx, nginx.url("/cdn_P.pak"), sha256_hex(body),
                                             destination, "content", body.size());
    ASSERT_TRUE(second) << c.what << ": " << second.error();
    EXPECT_EQ(read_file(destination), body) << c.what;
    const auto lines = nginx.requests();
    ASSERT_FALSE(lines.empty()) << c.what;
    // With 1,200,000 bytes held, a 206 sends the remaining 1,800,000 and a 200 all 3,000,000. The
    // Range header is the same in both cases: nginx decides by If-Range whether to honour it.
    const std::string sent =
        c.second_status == "206" ? std::to_string(body.size() - held) : std::to_string(body.size());
    const std::string range = "\"bytes=" + std::to_string(held) + "-\"";
    EXPECT_EQ(lines.back(), c.second_status + " " + sent + " " + range) << c.what;
  }
}

}  // namespace
