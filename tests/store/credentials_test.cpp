// SPDX-License-Identifier: MIT
#include "store/credentials.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "store/config.h"
#include "store/paths.h"
#include "test_support.h"

namespace {

// The label the keyring shows for the launcher's item of `email`, or nothing when there is no such item.
std::optional<std::string> item_label(const std::string& email) {
  GError* error = nullptr;
  // The table is made without destroy functions, so it keeps the two pointers as they are: `email`
  // has to outlive the search, and the unref at the end frees the table alone.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("email"), const_cast<char*>(email.c_str()));
  const SecretSchema schema = {"com.brisvane.launcher",
                               SECRET_SCHEMA_NONE,
                               {{"email", SECRET_SCHEMA_ATTRIBUTE_STRING}},
                               0,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr};
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) {
    g_clear_error(&error);
    g_hash_table_unref(attributes);
    return std::nullopt;
  }
  // A failed search is treated like one without a match: the error is cleared, the list is null
  // and the result is nothing. With several matches only the first item's label is read.
  GList* items = secret_service_search_sync(service, &schema, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_clear_error(&error);
  std::optional<std::string> label;
  if (items != nullptr) {
    // The label comes back as a newly allocated string, so it is copied into `label` and then
    // freed; g_free accepts null.
    gchar* text = secret_item_get_label(SECRET_ITEM(items->data));
    if (text != nullptr) label = text;
    g_free(text);
  }
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);
  g_hash_table_unref(attributes);
  return label;
}

class SecretServiceStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only a missing Secret Service skips: everything after this talks to a real one.
    GError* error = nullptr;
    // Asking for an open session makes this probe cover the secret transfer too: a service that
    // answers but cannot open a session also skips the test.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr) {
      const std::string reason = error != nullptr ? error->message : "unknown reason";
      g_clear_error(&error);
      GTEST_SKIP() << "no Secret Service reachable: " << reason;
    }
    g_object_unref(service);
    store = store::make_secret_service_store();
    prefix = "keyring-test-" + std::to_string(::getpid()) + "-";
  }

  void TearDown() override {
    // GoogleTest calls TearDown even after SetUp has skipped, and then no store was made.
    if (!store) return;
    for (const auto& email : used) (void)store->remove(email);
  }

  // Notes the address for TearDown before the test can store anything under it, so the item is
  // removed even when an ASSERT ends the test early. It returns a copy, which later growth of
  // `used` cannot invalidate.
  std::string email(const std::string& name) {
    used.push_back(prefix + name + "@example.com");
    return used.back();
  }

  std::unique_ptr<core::CredentialStore> store;
  std::string prefix;
  std::vector<std::string> used;
};

TEST_F(SecretServiceStore, StoresReplacesListsAndDeletesTokens) {
  const auto first = email("first");
  const auto second = email("second");
  EXPECT_EQ(store->lookup(first), std::nullopt);

  ASSERT_TRUE(store->store(first, "token-one"));
  EXPECT_EQ(store->lookup(first), "token-one");
  ASSERT_TRUE(store->store(first, "token-two"));  // replaces, does not add a second item
  EXPECT_EQ(store->lookup(first), "token-two");
  ASSERT_TRUE(store->store(second, "token-three"));

  auto emails = store->stored_emails();
  ASSERT_TRUE(emails) << emails.error();
  // Checks membership instead of comparing whole sets, because a real keyring may hold items that
  // this test did not create.
  EXPECT_TRUE(emails->contains(first));
  EXPECT_TRUE(emails->contains(second));

  const auto label = item_label(first);
  ASSERT_TRUE(label);
  EXPECT_NE(label->find("Brisvane Launcher"), std::string::npos) << *label;
  EXPECT_NE(label->find(first), std::string::npos) << *label;

  ASSERT_TRUE(store->remove(first));
  EXPECT_EQ(store->lookup(first), std::nullopt);
  EXPECT_EQ(store->lookup(second), "token-three");
  EXPECT_TRUE(store->remove(first)) << "deleting a token that is not there succeeds";
  emails = store->stored_emails();
  ASSERT_TRUE(emails);
  EXPECT_FALSE(emails->contains(first));
}

TEST_F(SecretServiceStore, EmailsAreComparedByteForByte) {
  const auto lower = email("case");
  std::string upper = lower;
  // The prefix starts with 'k', so this address differs from `lower` in the case of one letter.
  upper[0] = 'K';
  // This address was not made by email(), so it has to be registered for cleanup by hand.
  used.push_back(upper);
  ASSERT_TRUE(store->store(lower, "lower-token"));
  // Looked up before `upper` has an item of its own: a match that ignored case would return
  // "lower-token" here.
  EXPECT_EQ(store->lookup(upper), std::nullopt);
  ASSERT_TRUE(store->store(upper, "upper-token"));
  EXPECT_EQ(store->lookup(lower), "lower-token");
  EXPECT_EQ(store->lookup(upper), "upper-token");
}

TEST_F(SecretServiceStore, ReadConfigMovesTheOlderTokenIntoTheKeyring) {
  const auto owner = email("migrated");
  testsupport::TestApp app("https://127.0.0.1:1", store.get());
  auto path = store::config_path(*app.ctx);
  ASSERT_TRUE(path);
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before read_config opens it.
  std::ofstream(*path) << R"({"email":")" + owner + R"(","refresh_token":"older-refresh"})";
  const auto config = store::read_config(*app.ctx);
  ASSERT_EQ(config.accounts.size(), 1u);
  EXPECT_EQ(store->lookup(owner), "older-refresh");
}

// Listing the stored e-mails while another thread (or program) stores and deletes items must not fail
// because an item found by the search is gone a moment later.
TEST_F(SecretServiceStore, ListingSurvivesItemsDeletedMeanwhile) {
  const auto stable = email("stable");
  ASSERT_TRUE(store->store(stable, "kept"));
  std::vector<std::string> churned;
  // All addresses are made before the thread starts, because email() appends to `used` without a
  // lock. The thread then only reads `churned`.
  for (int i = 0; i < 4; ++i) churned.push_back(email("churn-" + std::to_string(i)));

  std::atomic<bool> done{false};
  std::thread churn([&] {
    auto other = store::make_secret_service_store();
    for (int round = 0; round < 40; ++round) {
      // Each round stores all four items and then removes them, so over 40 rounds items keep
      // appearing and vanishing between a listing's search and its reads.
      for (const auto& address : churned) (void)other->store(address, "short-lived");
      for (const auto& address : churned) (void)other->remove(address);
    }
    done = true;
  });
  int listings = 0;
  while (!done) {
    auto emails = store->stored_emails();
    ASSERT_TRUE(emails) << emails.error();
    // The thread never touches this item, so every listing has to include it, whatever happens to
    // the others.
    EXPECT_TRUE(emails->contains(stable));
    ++listings;
  }
  churn.join();
  // Had the thread finished before the first listing, the loop would have checked nothing; this
  // makes such a run fail.
  EXPECT_GT(listings, 0);
}

// Uses no fixture, so it runs without a Secret Service as well. It expects the same replace,
// exact-case and repeated-remove behaviour as the tests of the real keyring.
TEST(MemoryStore, BehavesLikeAKeyringAndCountsListings) {
  store::MemoryCredentialStore memory;
  EXPECT_EQ(memory.lookup("a@b.c"), std::nullopt);
  ASSERT_TRUE(memory.store("a@b.c", "1"));
  ASSERT_TRUE(memory.store("a@b.c", "2"));
  EXPECT_EQ(memory.lookup("a@b.c"), "2");
  EXPECT_EQ(memory.lookup("A@b.c"), std::nullopt);
  EXPECT_EQ(memory.stored_emails().value(), std::set<std::string>{"a@b.c"});
  // One stored_emails() call has been made so far; the stores and lookups before it must not
  // count.
  EXPECT_EQ(memory.listings(), 1);
  ASSERT_TRUE(memory.remove("a@b.c"));
  ASSERT_TRUE(memory.remove("a@b.c"));
  EXPECT_TRUE(memory.stored_emails().value().empty());
}

}  // namespace
