// SPDX-License-Identifier: MIT
// Side-by-side figures for caring for the installed game, against what a player would otherwise run.
//
//   care_rows [--runs N] [--verify-gib N] [--shell-gib N]
//
// Row 1: verify_game over an installed game of N GiB (default 4: shell files and content files), against
// `sha256sum` over the same files in one process. Ours and the reference take turns; medians compared.
// Row 2: repair of one damaged 4 MiB file inside a shell of N GiB (default 1), served by a real nginx over
// TLS on 127.0.0.1 that serves ranges: the bytes nginx sent for the repair over the damaged entry's
// compressed size. Files live in the temp directory; what nginx serves in /dev/shm.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"
#include "install/pipeline.h"
#include "install/receipt.h"
#include "install/shell_patch.h"
#include "install/verify.h"
#include "publisher.h"
#include "store/config.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t mib = 1ull << 20;

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

double seconds_of(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void sign_in_with(core::Context& ctx, const std::string& version) {
  if (!store::update_config(ctx, [&](store::Config& config) -> core::Result<void> {
        config.accounts = {{"pilot@example.com", true}};
        config.active_email = "pilot@example.com";
        config.installed_version = version;
        config.installed_shell_version = version;
        return {};
      }))
    throw std::runtime_error("could not write the settings");
}

// Row 1: an installed game of `gib` GiB in 64 MiB files, half shell, half content, with its receipt.
void verify_row(int runs, std::uint64_t gib) {
  testsupport::TestApp app;
  const auto folder = app.home.path() / "data" / "com.brisvane.launcher";
  const auto game = folder / "game";
  const auto content = folder / "content";
  const std::uint64_t files = gib * 1024 / 64;
  const std::string block = installtest::random_bytes(64 * mib, 3);
  std::vector<std::string> paths;
  install::Receipt receipt;
  receipt.shell_version = receipt.version.emplace("1.0");
  for (std::uint64_t i = 0; i < files; ++i) {
    std::string bytes = block;
    bytes[0] = static_cast<char>(i);  // every file its own digest
    const bool shell = i % 2 == 0;
    const auto path = shell ? game / "Game.app/Contents/Resources" / ("pack" + std::to_string(i))
                            : content / ("data" + std::to_string(i) + "_P.pak");
    testsupport::write_file(path, bytes);
    paths.push_back(path.string());
    if (!shell)
      receipt.content.push_back({path.filename().string(), "https://cdn.invalid/" + path.filename().string(),
                                 installtest::sha256_hex(bytes), bytes.size()});
  }
  auto shell = install::survey_shell(game);
  if (!shell) throw std::runtime_error(shell.error());
  receipt.shell = std::move(*shell);
  if (!install::write_receipt(folder / "game.receipt.json", receipt)) throw std::runtime_error("receipt");
  sign_in_with(*app.ctx, "1.0");

  std::string files_text;
  for (const auto& path : paths) files_text += " '" + path + "'";
  const std::string reference = "sha256sum" + files_text + " >/dev/null";
  // Not the tool of the row, but the fastest digest a player has at hand: it shows what the cores add.
  const std::string fastest = "openssl dgst -sha256" + files_text + " >/dev/null";
  std::vector<double> ours, theirs, openssl;
  for (int run = 0; run < runs; ++run) {
    ours.push_back(seconds_of([&] {
      auto broken = install::verify_game(*app.ctx);
      if (!broken || !broken->empty()) throw std::runtime_error("verify did not find the game whole");
    }));
    theirs.push_back(seconds_of([&] {
      if (std::system(reference.c_str()) != 0) throw std::runtime_error("sha256sum failed");
    }));
    openssl.push_back(seconds_of([&] {
      if (std::system(fastest.c_str()) != 0) throw std::runtime_error("openssl failed");
    }));
    std::cerr << "  verify run " << run + 1 << ": ours " << ours.back() << " s, sha256sum " << theirs.back()
              << " s, openssl dgst " << openssl.back() << " s\n";
  }
  std::printf(
      "| verify of a %llu GiB install (%llu files) | `sha256sum` over the same files | %.2f s | %.2f s | "
      "%.2f | <= 0.55 |\n",
      static_cast<unsigned long long>(gib), static_cast<unsigned long long>(files), median(ours),
      median(theirs), median(ours) / median(theirs));
}

// Row 2: the bytes a ranged repair of one 4 MiB file fetches from a shell of `gib` GiB.
void repair_row(std::uint64_t gib) {
  testsupport::Nginx nginx;
  installtest::Publisher publisher;
  testsupport::TestApp app{publisher.url()};
  std::vector<installtest::ZipEntry> entries = {{"Game.app/Contents/MacOS/Game", "#!/bin/sh\n", 0755}};
  const std::uint64_t members = gib * 1024 / 4;
  const std::string bytes = installtest::random_bytes(4 * mib, 9);
  for (std::uint64_t i = 0; i < members; ++i) {
    std::string member = bytes;
    member[0] = static_cast<char>(i);
    entries.push_back({"Game.app/Contents/Resources/pack" + std::to_string(i), std::move(member)});
  }
  installtest::write_zip(nginx.root() / "game.zip", entries);
  entries.clear();
  const auto zip_size = fs::file_size(nginx.root() / "game.zip");
  const core::Json manifest = {{"version", "1.0"},
                               {"downloadUrl", nginx.url("/game.zip")},
                               {"sizeBytes", zip_size},
                               {"sha256", nullptr},
                               {"content", core::Json::array()}};
  publisher.set("/launcher/manifest", {.body = manifest.dump()});
  sign_in_with(*app.ctx, "0");
  if (!install::install_update(*app.ctx)) throw std::runtime_error("the install failed");
  const auto damaged = app.home.path() / "data/com.brisvane.launcher/game/Game.app/Contents/Resources/pack7";
  testsupport::write_file(damaged, "damaged");
  const std::size_t before = nginx.requests().size();
  auto repaired = install::repair_game(*app.ctx);
  if (!repaired) throw std::runtime_error(repaired.error());
  std::uint64_t sent = 0;
  const auto requests = nginx.requests();
  for (std::size_t i = before; i < requests.size(); ++i) {
    std::cerr << "  nginx: " << requests[i] << "\n";
    sent += std::stoull(requests[i].substr(4, requests[i].find(' ', 4) - 4));
  }
  // The damaged entry's compressed size, as the archive's central directory gives it.
  const std::string zip = testsupport::read_file(nginx.root() / "game.zip");
  const auto where = install::find_zip_directory(zip, zip.size());
  if (!where) throw std::runtime_error("no central directory");
  const auto listed = install::read_zip_directory(std::string_view(zip).substr(where->offset, where->size));
  if (!listed) throw std::runtime_error("no members");
  const auto member =
      std::ranges::find(*listed, "Game.app/Contents/Resources/pack7", &install::ZipMember::name);
  if (member == listed->end()) throw std::runtime_error("no pack7");
  const double entry = static_cast<double>(member->compressed_size);
  std::printf(
      "| repair of one damaged 4 MiB file in a %llu GiB shell (%.0f MiB zip) | the entry's compressed size | "
      "%.2f MiB | %.2f MiB | %.3f | <= 1.2 |\n",
      static_cast<unsigned long long>(gib), static_cast<double>(zip_size) / mib,
      static_cast<double>(sent) / mib, entry / mib, static_cast<double>(sent) / entry);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::uint64_t verify_gib = 4, shell_gib = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--runs")
      runs = std::atoi(argv[i + 1]);
    else if (flag == "--verify-gib")
      verify_gib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--shell-gib")
      shell_gib = std::strtoull(argv[i + 1], nullptr, 10);
  }
  try {
    std::cout << "| What | Reference, same run | Ours (median) | Reference (median) | Ratio | Target |\n"
              << "|---|---|---|---|---|---|\n";
    verify_row(runs, verify_gib);
    repair_row(shell_gib);
  } catch (const std::exception& error) {
    std::cerr << "care_rows: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
