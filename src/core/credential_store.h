// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <set>
#include <string>

#include "core/result.h"

namespace core {

// The system credential store of refresh tokens, one secret per account e-mail (compared byte for byte).
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored token of an e-mail, or nothing when there is none or it cannot be read.
  virtual std::optional<std::string> lookup(const std::string& email) = 0;
  // Stores the token of an e-mail, replacing an earlier one.
  [[nodiscard]] virtual Result<void> store(const std::string& email, const std::string& token) = 0;
  // Deletes the token of an e-mail; deleting a token that does not exist succeeds.
  [[nodiscard]] virtual Result<void> remove(const std::string& email) = 0;
  // Every e-mail that has a stored token, in one request to the store.
  [[nodiscard]] virtual Result<std::set<std::string>> stored_emails() = 0;
};

}  // namespace core
