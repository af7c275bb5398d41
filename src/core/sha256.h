// SPDX-License-Identifier: MIT
// SHA-256 fed piece by piece, and the digest text every part of the launcher compares: 64 lower-case hex
// digits.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace core {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  // The digest as lower-case hex, or nothing when the library failed along the way.
  [[nodiscard]] std::optional<std::string> finish();

 private:
  struct Deleter {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, Deleter> m_context;
  bool m_ok = false;
};

}  // namespace core
