// SPDX-License-Identifier: MIT
// How much memory the install's big streams need: a 1 GiB download (TLS, digest, part file, rename), a 1 GiB
// unpack, and digesting a 1 GiB file. Each reports its speed and how far the process's peak resident set grew
// while it ran; the streams must stay flat, whatever the size.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <fstream>
#include <string>

#include "install/download.h"
#include "install/extract.h"
#include "test_support.h"

namespace {

constexpr std::uint64_t gib = 1ull << 30;
// The 1 GiB total and each 256 MiB zip member are whole multiples of this 64 KiB, so the loops
// that write files can always write full blocks; only pattern_digest allows for a shorter last
// one.
constexpr std::size_t block = 1 << 16;

// Peak and current resident set in KiB, from /proc/self/status.
struct Memory {
  long peak_kib = 0;
  long current_kib = 0;
};

// Each label is six characters long, so substr(6) leaves blanks, a number and "kB"; stol skips the
// blanks and stops at the unit. A line that is not found leaves its field at 0.
Memory memory() {
  std::ifstream status("/proc/self/status");
  Memory out;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) out.peak_kib = std::stol(line.substr(6));
    if (line.starts_with("VmRSS:")) out.current_kib = std::stol(line.substr(6));
  }
  return out;
}

// Sets the peak back to the current resident set, so the next peak belongs to what runs after.
void reset_peak() {
  // The temporary stream is flushed and closed at the end of this statement, so the reset has
  // reached the kernel before the caller takes its first reading.
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Deterministic, poorly compressible bytes for any offset, made a block at a time so nothing big is held.
void fill(std::uint64_t offset, char* out, std::size_t length) {
  // The value depends only on the index of the 8-byte word, so a call that starts in the middle of
  // a word gives the same bytes as one that runs across it. The server, the zip writer and the
  // digest can therefore cut the stream wherever they like and still agree.
  std::uint64_t state = offset / 8 * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < length; ++i) {
    if ((offset + i) % 8 == 0) state = (offset + i) / 8 * 0x9E3779B97F4A7C15ull + 1;
    std::uint64_t x = state ^ (state >> 31);
    x *= 0xBF58476D1CE4E5B9ull;
    // Takes one byte of the mixed word, lowest first: position 13 is byte 5 of word 1, so the
    // shift is 40 bits.
    out[i] = static_cast<char>(x >> (((offset + i) % 8) * 8));
  }
}

// Gives the lowercase hex SHA-256 of the first size bytes of fill's stream, holding one block at a
// time. It is the expected value for both the download and the file digest, so a change to fill
// changes all sides together.
std::string pattern_digest(std::uint64_t size) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  std::string buffer(block, '\0');
  for (std::uint64_t offset = 0; offset < size; offset += block) {
    // A size of 100,000 gives one block of 65,536 bytes and a last one of 34,464.
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(block, size - offset));
    fill(offset, buffer.data(), length);
    EVP_DigestUpdate(context, buffer.data(), length);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(digits[digest[i] >> 4]);
    text.push_back(digits[digest[i] & 0x0f]);
  }
  return text;
}

void report(benchmark::State& state, const Memory& before, std::uint64_t bytes) {
  const Memory after = memory();
  // Growth runs from the resident set before the work to the peak after it, so reset_peak must
  // come before the first reading. With 51,200 KiB before and a peak of 61,440 KiB, it reports 10
  // MiB.
  state.counters["peak_growth_MiB"] = static_cast<double>(after.peak_kib - before.current_kib) / 1024.0;
  state.counters["rss_before_MiB"] = static_cast<double>(before.current_kib) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void download_1gib(benchmark::State& state) {
  const std::uint64_t size = gib;
  testsupport::HttpsServer server;
  server.server().Get("/game.zip", [&](const httplib::Request&, httplib::Response& response) {
    // The server runs in this same process, so its memory counts towards the measured peak too.
    // Handing out at most one block per call, and being called again for the rest, keeps the
    // served gigabyte out of the figure.
    response.set_content_provider(size, "application/octet-stream",
                                  [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                    std::string buffer(std::min<std::size_t>(length, block), '\0');
                                    fill(offset, buffer.data(), buffer.size());
                                    return sink.write(buffer.data(), buffer.size());
                                  });
  });
  server.server().Get("/warm", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("x", "text/plain");
  });
  server.start();
  testsupport::TestApp app(server.url());
  // Worked out before the timed loop, so that hashing the expected bytes costs the measurement
  // nothing.
  const std::string digest = pattern_digest(size);
  const auto destination = app.home.path() / "cache" / "download.zip";
  core::http::Options options;
  options.extra_ca_file = testsupport::test_ca().ca_file.string();
  auto client = core::http::Client::create(options);
  if (!client) return state.SkipWithError(client.error().c_str());

  for (auto _ : state) {
    // One small request first, so loading the trust store and the TLS libraries is not counted as the
    // download's growth.
    (void)install::download_verified(*client, *app.ctx, server.url() + "/warm", std::nullopt,
                                     app.home.path() / "warm.bin", "download", 1);
    reset_peak();
    const Memory before = memory();
    auto result = install::download_verified(*client, *app.ctx, server.url() + "/game.zip", digest,
                                             destination, "download", size);
    if (!result) return state.SkipWithError(result.error().c_str());
    report(state, before, size);
    state.counters["events"] = static_cast<double>(app.events.events().size());
  }
}

// A zip of four 256 MiB files, deflated, written without holding any of it in memory.
void write_big_zip(const std::filesystem::path& path) {
  archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  // The option belongs to the zip format, so the format has to be chosen first.
  archive_write_set_format_option(writer, "zip", "compression-level", "1");
  archive_write_open_filename(writer, path.c_str());
  std::string buffer(block, '\0');
  for (int file = 0; file < 4; ++file) {
    archive_entry* entry = archive_entry_new();
    const std::string name = "Game.app/Contents/Resources/part" + std::to_string(file) + ".bin";
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(gib / 4));
    archive_write_header(writer, entry);
    for (std::uint64_t offset = 0; offset < gib / 4; offset += block) {
      // Each member continues the stream where the one before it ended, file 1 at 268,435,456, so
      // the four members do not repeat each other's data.
      fill(offset + file * (gib / 4), buffer.data(), block);
      archive_write_data(writer, buffer.data(), block);
    }
    archive_entry_free(entry);
  }
  // Closing writes the zip's central directory; the archive is complete only after this.
  archive_write_close(writer);
  archive_write_free(writer);
}

void unpack_1gib(benchmark::State& state) {
  testsupport::TempDir dir;
  const auto zip = dir.path() / "download.zip";
  write_big_zip(zip);
  const auto game = dir.path() / "game";
  for (auto _ : state) {
    // Every pass unpacks into an empty folder, and the clearing comes before the memory readings.
    std::filesystem::remove_all(game);
    std::filesystem::create_directories(game);
    reset_peak();
    const Memory before = memory();
    auto result = install::extract_archive(zip, game);
    if (!result) return state.SkipWithError(result.error().c_str());
    // The speed counts unpacked bytes, not the size of the zip, which is reported separately as
    // archive_MiB.
    report(state, before, gib);
  }
  state.counters["archive_MiB"] = static_cast<double>(std::filesystem::file_size(zip)) / (1 << 20);
}

void hash_1gib(benchmark::State& state) {
  testsupport::TempDir dir;
  const auto path = dir.path() / "content.pak";
  {
    // The inner scope closes the stream, so the whole file is written out before hash_file opens
    // it.
    std::ofstream out(path, std::ios::binary);
    std::string buffer(block, '\0');
    for (std::uint64_t offset = 0; offset < gib; offset += block) {
      fill(offset, buffer.data(), block);
      out.write(buffer.data(), block);
    }
  }
  const std::string expected = pattern_digest(gib);
  for (auto _ : state) {
    reset_peak();
    const Memory before = memory();
    const auto digest = install::hash_file(path);
    // A digest that stopped early or read wrong bytes ends the run as an error instead of passing
    // for a fast one.
    if (digest != expected) return state.SkipWithError("hash_file gave another digest");
    report(state, before, gib);
  }
}

// One iteration matches report, which sets the bytes of a single pass. Real time is used because
// waiting for the disk or other threads would not show in this thread's CPU time.
BENCHMARK(download_1gib)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(unpack_1gib)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(hash_1gib)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
