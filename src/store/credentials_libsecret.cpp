// SPDX-License-Identifier: MIT
// The listing below reads item paths and attributes over D-Bus, which libsecret offers only in its
// "unstable" part (stable in practice since 0.18).
#define SECRET_WITH_UNSTABLE 1
#define SECRET_API_SUBJECT_TO_CHANGE 1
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

constexpr const char* no_keyring_text =
    "No keyring is available to remember this account. Sign in without “Remember me”, or start your "
    "desktop's keyring.";

// Whether a failure says that no Secret Service can be reached at all: no session bus, or a bus on which no
// program offers the service and none can be started for it. Failures of a service that is there (a locked
// keyring, a refused prompt) are not this.
bool service_unreachable(const GError* error) {
  if (error == nullptr) return false;
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
        return true;
      default:
        return false;
    }
  }
  if (error->domain != G_IO_ERROR) return false;
  // An I/O failure is the bus's own when the session bus itself cannot be reached.
  GError* bus_error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);
  if (bus == nullptr) {
    g_clear_error(&bus_error);
    return true;
  }
  g_object_unref(bus);
  return false;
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
    if (service_unreachable(error)) {
      g_error_free(error);
      return core::fail(no_keyring_text);
    }
    if (!stored || error != nullptr)
      return core::fail(take_message(error, "the keyring refused to store the token"));
    return {};
  }

  core::Result<void> remove(const std::string& email) override {
    GError* error = nullptr;
    secret_password_clear_sync(token_schema(), nullptr, &error, "email", email.c_str(), nullptr);
    // Clearing an item that does not exist returns FALSE without an error: that is success here, and so is
    // clearing where there is no keyring to hold one.
    if (service_unreachable(error)) {
      g_error_free(error);
      return {};
    }
    if (error != nullptr) return core::fail(take_message(error, "the keyring refused to delete the token"));
    return {};
  }

  core::Result<std::set<std::string>> stored_emails() override {
    // One search for the items' paths, then each item's attributes. Item objects are not made: making one for
    // an item that another command or program deleted a moment ago fails the whole listing, whereas an item
    // gone by the time its attributes are read is simply no longer stored.
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (service == nullptr && service_unreachable(error)) {
      g_error_free(error);
      return std::set<std::string>{};  // no keyring holds nothing
    }
    if (service == nullptr) return core::fail(take_message(error, "the keyring could not be reached"));
    const std::unique_ptr<SecretService, decltype(&g_object_unref)> owned_service(service, g_object_unref);

    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    const gboolean searched = secret_service_search_for_dbus_paths_sync(service, token_schema(), attributes,
                                                                        nullptr, &unlocked, &locked, &error);
    g_hash_table_unref(attributes);
    const std::unique_ptr<gchar*, decltype(&g_strfreev)> owned_unlocked(unlocked, g_strfreev);
    const std::unique_ptr<gchar*, decltype(&g_strfreev)> owned_locked(locked, g_strfreev);
    if (!searched && service_unreachable(error)) {
      g_error_free(error);
      return std::set<std::string>{};
    }
    if (!searched || error != nullptr)
      return core::fail(take_message(error, "the keyring could not be searched"));

    GDBusProxy* proxy = G_DBUS_PROXY(service);
    GDBusConnection* bus = g_dbus_proxy_get_connection(proxy);
    const gchar* bus_name = g_dbus_proxy_get_name(proxy);
    std::set<std::string> emails;
    for (gchar** paths : {unlocked, locked}) {
      for (gchar** path = paths; path != nullptr && *path != nullptr; ++path) {
        GError* item_error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, bus_name, *path, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &item_error);
        if (reply == nullptr) {
          g_clear_error(&item_error);
          continue;
        }
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        const gchar* email = nullptr;
        if (g_variant_is_of_type(value, G_VARIANT_TYPE("a{ss}")) &&
            g_variant_lookup(value, "email", "&s", &email))
          emails.insert(email);
        g_variant_unref(value);
        g_variant_unref(reply);
      }
    }
    return emails;
  }
};

}  // namespace

std::unique_ptr<core::CredentialStore> make_secret_service_store() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace store
