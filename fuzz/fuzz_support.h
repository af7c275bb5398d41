// SPDX-License-Identifier: MIT
// Helpers shared by the fuzz targets: the input as text, splitting one input into several fields, and a
// scratch directory for the unpack targets.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at each occurrence of `separator` (a byte the seeds use between fields), into at most `count`
// fields; the last field keeps the rest, separators included. Missing fields are empty.
inline std::vector<std::string_view> split(std::string_view input, char separator, std::size_t count) {
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < count) {
    const auto at = input.find(separator);
    if (at == std::string_view::npos) break;
    fields.push_back(input.substr(0, at));
    input.remove_prefix(at + 1);
  }
  fields.push_back(input);
  fields.resize(count);
  return fields;
}

// Stops the run with a message when an invariant of the reader does not hold; libFuzzer keeps the input.
[[noreturn]] inline void violated(const char* what) {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

inline void require(bool holds, const char* what) {
  if (!holds) violated(what);
}

// A private directory made once per process: <tmp>/fuzz-XXXXXX. Each unpack gets a fresh `out` folder inside
// it, next to an `outside` folder that must stay as it is.
struct Sandbox {
  std::filesystem::path root;
  std::filesystem::path out;
  std::filesystem::path outside;

  Sandbox() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) violated("cannot make the scratch directory");
    root = pattern;
    out = root / "work" / "out";
    outside = root / "outside";
    std::filesystem::create_directories(outside);
    std::filesystem::create_directories(root / "work");
  }
  ~Sandbox() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // A fresh, empty `out`; the working directory is moved into it, so relative escapes land in the sandbox.
  // (libFuzzer must then be given absolute corpus and artifact paths, as scripts/fuzz does.)
  void reset() {
    std::error_code ignored;
    std::filesystem::remove_all(out, ignored);
    std::filesystem::create_directories(out);
    if (chdir(out.c_str()) != 0) violated("cannot enter the scratch directory");
  }

  // Every path under `dir`, links not followed.
  static std::set<std::string> listing(const std::filesystem::path& dir) {
    std::set<std::string> names;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(dir, error), end; !error && it != end;
         it.increment(error))
      names.insert(it->path().lexically_relative(dir).string());
    return names;
  }

  // Checks after an unpack: nothing appeared beside `out` (but the named `kept` files) or in `outside`, the
  // working directory stayed where it was, and when the unpack was refused, `out` is empty.
  void check(bool unpacked, const std::set<std::string>& kept = {}) const {
    for (const auto& name : listing(root)) {
      const bool inside = name == "outside" || name == "work" || name == "work/out" ||
                          name.starts_with("work/out/") || kept.contains(name);
      if (!inside) std::fprintf(stderr, "found outside: %s\n", name.c_str());
      require(inside, "an archive wrote outside its directory");
    }
    require(listing(outside).empty(), "an archive wrote into a sibling directory");
    if (!unpacked) {
      for (const auto& name : listing(out)) std::fprintf(stderr, "left behind: %s\n", name.c_str());
      require(listing(out).empty(), "a refused archive left something behind");
    }
    std::error_code error;
    require(std::filesystem::current_path(error) == out, "the unpack changed the working directory");
  }
};

}  // namespace fuzz
