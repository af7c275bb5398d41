// SPDX-License-Identifier: MIT
#include <libsecret/secret.h>

#include "store/credentials.h"

namespace store {

namespace {

const SecretSchema* token_schema() {
  static const SecretSchema schema = {"com.brisvane.launcher",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"email", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

std::string take_message(GError* error, const char* fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
  if (error != nullptr) g_error_free(error);
  return text;
}

class SecretServiceStore final : public core::CredentialStore {
 public:
  std::optional<std::string> lookup(const std::string& email) override {
    GError* error = nullptr;
    gchar* secret =
        secret_password_lookup_sync(token_schema(), nullptr, &error, "email", email.c_str(), nullptr);
    if (error != nullptr) g_error_free(error);
    if (secret == nullptr) return std::nullopt;
    std::string token = secret;
    secret_password_free(secret);
    return token;
  }

  core::Result<void> store(const std::string& email, const std::string& token) override {
    GError* error = nullptr;
    const std::string label = "Brisvane Launcher sign-in for " + email;
    const gboolean stored =
        secret_password_store_sync(token_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), token.c_str(),
                                   nullptr, &error, "email", email.c_str(), nullptr);
    if (!stored || error != nullptr)
      return core::fail(take_message(error, "the keyring refused to store the token"));
    return {};
  }

  core::Result<void> remove(const std::string& email) override {
    GError* error = nullptr;
    secret_password_clear_sync(token_schema(), nullptr, &error, "email", email.c_str(), nullptr);
    // Clearing an item that does not exist returns FALSE without an error: that is success here.
    if (error != nullptr) return core::fail(take_message(error, "the keyring refused to delete the token"));
    return {};
  }

  core::Result<std::set<std::string>> stored_emails() override {
    GError* error = nullptr;
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    GList* items =
        secret_password_searchv_sync(token_schema(), attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    if (error != nullptr) return core::fail(take_message(error, "the keyring could not be searched"));
    std::set<std::string> emails;
    for (GList* node = items; node != nullptr; node = node->next) {
      GHashTable* found = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(node->data));
      if (found == nullptr) continue;
      if (const auto* email = static_cast<const char*>(g_hash_table_lookup(found, "email")))
        emails.insert(email);
      g_hash_table_unref(found);
    }
    g_list_free_full(items, g_object_unref);
    return emails;
  }
};

}  // namespace

std::unique_ptr<core::CredentialStore> make_secret_service_store() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace store
