// SPDX-License-Identifier: MIT
// The page compiled into the program must be exactly the page build: every file, byte for byte, under its
// path from the site root with its media type, and the document and logo in the shape the window expects.
#include "shell/page_assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes unchanged for the comparison. A file that cannot be opened reads as
// an empty string.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Needs four bytes from `at` on. The bytes 00 00 07 32 give 7 * 256 + 50 = 1842. The cast to
// unsigned char stops bytes from 0x80 up being sign-extended and spilling ones into the higher
// bits.
std::uint32_t big_endian_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Returns copies in table order, or an empty vector when nothing matches. Tests use it to find
// files whose names carry a hash and so cannot be written out here.
std::vector<std::string> paths_under(std::string_view prefix, std::string_view suffix) {
  std::vector<std::string> found;
  for (const auto& file : shell::page_files()) {
    if (file.path.starts_with(prefix) && file.path.ends_with(suffix)) found.emplace_back(file.path);
  }
  return found;
}

}  // namespace

TEST(page_assets, every_built_file_is_embedded_byte_for_byte_with_its_media_type) {
  const fs::path dist = PAGE_DIST_DIR;
  std::size_t on_disk = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++on_disk;
    // Turns a path on disk into the table's key: assets/a.js under the build folder becomes
    // "/assets/a.js", with forward slashes on every platform.
    const std::string path = "/" + entry.path().lexically_relative(dist).generic_string();
    const shell::PageFile* file = shell::find_page_file(path);
    // Stops the test on null because the next line dereferences the pointer.
    ASSERT_NE(file, nullptr) << path;
    EXPECT_EQ(file->bytes, read_file(entry.path())) << path;
  }
  // The loop proves that each file on disk is embedded; equal counts also rule out extra entries
  // in the table that have no file in the build.
  EXPECT_EQ(shell::page_files().size(), on_disk);

  struct Case {
    std::string suffix;
    std::string media_type;
  };
  // A suffix with no files passes without a check, and files with other suffixes are not checked
  // for their media type.
  for (const Case& c : {Case{".html", "text/html"}, Case{".js", "text/javascript"}, Case{".css", "text/css"},
                        Case{".png", "image/png"}, Case{".svg", "image/svg+xml"}}) {
    for (const auto& path : paths_under("/", c.suffix)) {
      EXPECT_EQ(shell::find_page_file(path)->media_type, c.media_type) << path;
    }
  }
}

TEST(page_assets, lookup_is_exact_and_the_root_is_not_mapped) {
  const auto files = shell::page_files();
  // find_page_file does a binary search with this same ordering, so an unsorted table could hide
  // files that are present.
  EXPECT_TRUE(
      std::is_sorted(files.begin(), files.end(),
                     [](const shell::PageFile& a, const shell::PageFile& b) { return a.path < b.path; }));
  for (const auto& file : files) {
    EXPECT_TRUE(file.path.starts_with('/')) << file.path;
    // Comparing addresses also catches duplicate paths: the search returns the first of two equal
    // entries, so the second would fail here.
    EXPECT_EQ(shell::find_page_file(file.path), &file);
  }
  // Near misses, for which the binary search may still land on a neighbouring entry; only its
  // final equality test turns them into null. A caller that wants the document for "/" has to ask
  // for "/index.html" itself.
  for (const char* missing : {"/", "", "index.html", "/index.htm", "/INDEX.HTML", "/index.html/", "/assets/",
                              "/../index.html", "/index.html?x=1"}) {
    EXPECT_EQ(shell::find_page_file(missing), nullptr) << missing;
  }
}

TEST(page_assets, document_links_one_script_one_stylesheet_and_the_root_icon) {
  const shell::PageFile* index = shell::find_page_file("/index.html");
  ASSERT_NE(index, nullptr);
  const std::string html(index->bytes);
  EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(html.find("<meta charset=\"UTF-8\" />"), std::string::npos);
  EXPECT_NE(html.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />"),
            std::string::npos);
  EXPECT_NE(html.find("<title>SableWren Launcher</title>"), std::string::npos);

  // Only whitespace may surround the root div, so any other element in the body, a script
  // included, fails the match.
  const std::regex body_only_root(R"(<body>\s*<div id="root"></div>\s*</body>)");
  EXPECT_TRUE(std::regex_search(html, body_only_root));

  const auto scripts = paths_under("/assets/", ".js");
  const auto sheets = paths_under("/assets/", ".css");
  // Exactly one of each is required before element 0 is used below.
  ASSERT_EQ(scripts.size(), 1u);
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_NE(html.find("<script type=\"module\" crossorigin src=\"" + scripts[0] + "\"></script>"),
            std::string::npos);
  EXPECT_NE(html.find("href=\"" + sheets[0] + "\""), std::string::npos);

  std::smatch icon;
  // The path class excludes further slashes, so the icon must sit at the site root and not under
  // /assets/. The "re" delimiter is needed because the pattern itself contains a parenthesis
  // followed by a quote, which would end a plain raw string. `icon` points into `html`, which must
  // outlive it.
  ASSERT_TRUE(std::regex_search(
      html, icon, std::regex(R"re(<link rel="icon" type="image/svg\+xml" href="(/[^"/]+\.svg)" />)re")));
  EXPECT_NE(shell::find_page_file(icon[1].str()), nullptr);
  // The page asks for nothing from elsewhere.
  EXPECT_EQ(html.find("http://"), std::string::npos);
  EXPECT_EQ(html.find("https://"), std::string::npos);
}

TEST(page_assets, logo_is_a_hashed_1842_by_1339_rgba_png) {
  const auto logos = paths_under("/assets/brisvane-logo", ".png");
  ASSERT_EQ(logos.size(), 1u);
  EXPECT_TRUE(std::regex_match(logos[0], std::regex(R"(/assets/brisvane-logo-[A-Za-z0-9_-]{6,}\.png)")))
      << logos[0];
  const std::string_view png = shell::find_page_file(logos[0])->bytes;
  // A PNG opens with an 8-byte signature and a 25-byte IHDR chunk, 33 bytes together, so the fixed
  // offsets below stay in range.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  // The chunk's length field fills bytes 8 to 11 and its type follows at 12. Its data starts at 16
  // with the width, then the height at 20.
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(big_endian_u32(png, 16), 1842u);
  EXPECT_EQ(big_endian_u32(png, 20), 1339u);
  EXPECT_EQ(static_cast<unsigned char>(png[24]), 8);  // bits per channel
  EXPECT_EQ(static_cast<unsigned char>(png[25]), 6);  // colour type: RGB with alpha
  // The stylesheet names no fonts or images of its own.
  const std::string css(shell::find_page_file(paths_under("/assets/", ".css")[0])->bytes);
  EXPECT_EQ(css.find("url("), std::string::npos);
  EXPECT_EQ(css.find("@font-face"), std::string::npos);
  EXPECT_EQ(css.find("@import"), std::string::npos);
}
