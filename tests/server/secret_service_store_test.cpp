// The registry and its Secret Service store against a real keyring daemon. scripts/with-test-services.sh
// starts a private D-Bus session with an unlocked gnome-keyring and sets VELORINE_TEST_KEYRING=1.

#include "platform/secret/secret_service_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/device_registry.h"
#include "support/pairing.h"

namespace velorine::platform {
namespace {

using server::DeviceRegistry;
using server::KeychainError;
using ::testing::HasSubstr;

// The schema other tools (secret-tool among them) tag their items with.
const SecretSchema kGenericSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Finds items by attributes alone, as secret-tool's lookup does.
const SecretSchema kAnySchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("VELORINE_TEST_KEYRING") == nullptr) {
      if (std::getenv("CI") != nullptr) {
        FAIL() << "no Secret Service: VELORINE_TEST_KEYRING is unset; run through scripts/with-test-services.sh";
      }
      GTEST_SKIP() << "no Secret Service for this run (VELORINE_TEST_KEYRING is unset); "
                      "run through scripts/with-test-services.sh";
    }
  }
  void TearDown() override {
    if (IsSkipped() || std::getenv("VELORINE_TEST_KEYRING") == nullptr) return;
    SecretServiceStore store(service_);
    EXPECT_FALSE(store.remove(server::kPairedDevicesAccount));
    EXPECT_FALSE(store.remove("other"));
  }

  // Each test has a service of its own, so that a run never touches the host's real pairings.
  const std::string service_ = "dev.velorine.test-" + std::to_string(getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

// A collection of its own, made, locked and unlocked with a password through gnome-keyring's interface for
// tools (the Secret Service API would ask for the password in a prompt), so that the login collection the
// other tests use stays unlocked. Deleted again at the end.
class LockedCollection {
 public:
  static constexpr char kPassword[] = "velorine-locked";

  LockedCollection() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    EXPECT_EQ(error, nullptr);
    // An unlock prompt must never reach a real display: the prompter is started by the bus.
    GVariantBuilder environment;
    g_variant_builder_init(&environment, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&environment, "{ss}", "DISPLAY", "");
    g_variant_builder_add(&environment, "{ss}", "WAYLAND_DISPLAY", "");
    unref(call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "UpdateActivationEnvironment",
               g_variant_new("(a{ss})", &environment), nullptr));

    GVariant* opened = call(kSecrets, kServicePath, "org.freedesktop.Secret.Service", "OpenSession",
                            g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"));
    if (opened == nullptr) return;
    GVariant* output = nullptr;
    const char* session = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    session_ = session;
    g_variant_unref(output);
    g_variant_unref(opened);

    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string("velorine locked test"));
    GVariant* created = call(kSecrets, kServicePath, kToolInterface, "CreateWithMasterPassword",
                             g_variant_new("(a{sv}@(oayays))", &properties, master()), G_VARIANT_TYPE("(o)"));
    if (created == nullptr) return;
    const char* path = nullptr;
    g_variant_get(created, "(&o)", &path);
    path_ = path;
    g_variant_unref(created);
  }

  ~LockedCollection() {
    if (!path_.empty()) {
      unlock();
      unref(call(kSecrets, path_.c_str(), "org.freedesktop.Secret.Collection", "Delete", nullptr,
                 G_VARIANT_TYPE("(o)")));
    }
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  bool ready() const { return !path_.empty(); }

  bool store(const SecretSchema& schema, const std::string& service, const char* account, const char* text) {
    GError* error = nullptr;
    const bool stored = secret_password_store_sync(&schema, path_.c_str(), "locked item", text, nullptr, &error,
                                                   "service", service.c_str(), "account", account,
                                                   static_cast<const char*>(nullptr));
    EXPECT_EQ(error, nullptr) << error->message;
    return stored;
  }

  void lock() {
    const gchar* paths[] = {path_.c_str()};
    unref(call(kSecrets, kServicePath, "org.freedesktop.Secret.Service", "Lock",
               g_variant_new("(@ao)", g_variant_new_objv(paths, 1)), G_VARIANT_TYPE("(aoo)")));
  }

  void unlock() {
    unref(call(kSecrets, kServicePath, kToolInterface, "UnlockWithMasterPassword",
               g_variant_new("(o@(oayays))", path_.c_str(), master()), nullptr));
  }

 private:
  static constexpr char kSecrets[] = "org.freedesktop.secrets";
  static constexpr char kServicePath[] = "/org/freedesktop/secrets";
  static constexpr char kToolInterface[] = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

  GVariant* master() const {
    return g_variant_new("(o@ay@ays)", session_.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                         g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword, sizeof kPassword - 1, 1),
                         "text/plain");
  }

  GVariant* call(const char* name, const char* path, const char* interface, const char* method, GVariant* arguments,
                 const GVariantType* replyType) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, name, path, interface, method, arguments, replyType,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    EXPECT_EQ(error, nullptr) << method << ": " << error->message;
    if (error != nullptr) g_error_free(error);
    return reply;
  }
  static void unref(GVariant* value) {
    if (value != nullptr) g_variant_unref(value);
  }

  GDBusConnection* bus_ = nullptr;
  std::string session_;
  std::string path_;
};

std::optional<base::Bytes> readValue(SecretServiceStore& store, std::string_view account) {
  auto result = store.read(account);
  EXPECT_TRUE(result) << (result ? "" : result.error().description);
  return result ? result.value() : std::nullopt;
}

TEST_F(Keyring, StoreWritesReplacesReadsAndRemovesItems) {
  SecretServiceStore store(service_);
  EXPECT_EQ(readValue(store, server::kPairedDevicesAccount), std::nullopt);

  ASSERT_FALSE(store.write(server::kPairedDevicesAccount, base::toBytes(R"({"devices":[]})")));
  ASSERT_FALSE(store.write("other", base::toBytes("something else")));
  EXPECT_EQ(readValue(store, server::kPairedDevicesAccount), base::toBytes(R"({"devices":[]})"));

  // Replacing keeps one item; bytes that are not text survive unchanged.
  const base::Bytes binary = {0x00, 0xFF, 0x10, 0x00, 0xC3, 0x28};
  ASSERT_FALSE(store.write(server::kPairedDevicesAccount, binary));
  EXPECT_EQ(readValue(store, server::kPairedDevicesAccount), binary);
  EXPECT_EQ(readValue(store, "other"), base::toBytes("something else"));
  EXPECT_EQ(readValue(*std::make_unique<SecretServiceStore>(service_ + ".elsewhere"), "other"), std::nullopt);

  EXPECT_FALSE(store.remove(server::kPairedDevicesAccount));
  EXPECT_EQ(readValue(store, server::kPairedDevicesAccount), std::nullopt);
  EXPECT_FALSE(store.remove(server::kPairedDevicesAccount));  // already gone: fine
  EXPECT_EQ(readValue(store, "other"), base::toBytes("something else"));
}

TEST_F(Keyring, RegistrySurvivesARestartAndForgetsWhatWasRemoved) {
  DeviceRegistry::Device paired;
  DeviceRegistry::PairingCode code;
  {
    DeviceRegistry registry(std::make_shared<SecretServiceStore>(service_));
    ASSERT_TRUE(registry.isPersistent());
    const auto first = registry.pairingCode();
    const base::Bytes challenge(32, 3);
    const auto proof = velorine::testing::pairProof(first.key, challenge, first.id);
    auto device = registry.pair("Ayşe'nin iPhone'u", first.id, proof, challenge);
    ASSERT_TRUE(device);
    paired = *device;
    code = registry.pairingCode();
  }
  {
    DeviceRegistry registry(std::make_shared<SecretServiceStore>(service_));
    EXPECT_TRUE(registry.isPersistent());
    EXPECT_EQ(registry.devices(), std::vector{paired});
    EXPECT_EQ(registry.pairingCode(), code);
    registry.remove(paired.id);
  }
  DeviceRegistry registry(std::make_shared<SecretServiceStore>(service_));
  EXPECT_TRUE(registry.devices().empty());
  EXPECT_EQ(registry.pairingCode(), code);
}

// Items are matched by service and account alone, so an item written by another tool under the generic
// schema is ours too (and one we write is visible to those tools).
TEST_F(Keyring, ItemsOfTheGenericSchemaAreTheSameItems) {
  GError* error = nullptr;
  ASSERT_TRUE(secret_password_store_sync(&kGenericSchema, SECRET_COLLECTION_DEFAULT, "written elsewhere", "from a tool",
                                         nullptr, &error, "service", service_.c_str(), "account", "other",
                                         static_cast<const char*>(nullptr)));
  ASSERT_EQ(error, nullptr);

  SecretServiceStore store(service_);
  EXPECT_EQ(readValue(store, "other"), base::toBytes("from a tool"));
  ASSERT_FALSE(store.write("other", base::toBytes("replaced")));
  // Updated in place, not shadowed by a second item of our schema.
  gchar* text = secret_password_lookup_sync(&kGenericSchema, nullptr, &error, "service", service_.c_str(), "account",
                                            "other", static_cast<const char*>(nullptr));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "replaced");
  secret_password_free(text);
}

TEST_F(Keyring, TheDefaultServiceIsTheApplicationsOwn) {
  const std::string account = "velorine-test-" + std::to_string(getpid());
  SecretServiceStore store;
  ASSERT_FALSE(store.write(account, base::toBytes("x")));
  GError* error = nullptr;
  gchar* text = secret_password_lookup_sync(&kAnySchema, nullptr, &error, "service", "dev.velorine", "account",
                                            account.c_str(), static_cast<const char*>(nullptr));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "x");
  secret_password_free(text);
  EXPECT_FALSE(store.remove(account));
}

// A lookup that cannot unlock the item (the prompt was dismissed, or no prompt could be shown) ends
// without a value and without an error. Reading that as "no item" made the registry save a fresh state,
// which replaced every pairing as soon as the keyring was unlocked again.
TEST_F(Keyring, ALockedItemIsAReadErrorAndTheRegistryLeavesItAlone) {
  LockedCollection collection;
  ASSERT_TRUE(collection.ready());
  const std::string saved =
      R"({"devices":[],"pairingID":"pair-BBBBBBBBBBBBBBBB","pairingKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})";
  ASSERT_TRUE(collection.store(kGenericSchema, service_, "paired-devices", saved.c_str()));
  collection.lock();

  SecretServiceStore store(service_);
  const auto read = store.read(server::kPairedDevicesAccount);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, KeychainError::Kind::failed);
  EXPECT_THAT(read.error().description, HasSubstr("locked"));
  EXPECT_THAT(read.error().description, ::testing::Not(HasSubstr("pair-BBBB")));
  EXPECT_EQ(readValue(store, "other"), std::nullopt);  // an account with no item at all is still "no item"

  std::vector<std::string> logged;
  DeviceRegistry registry(std::make_shared<SecretServiceStore>(service_),
                          {[&](const std::string& line) { logged.push_back(line); }, {}, {}});
  EXPECT_FALSE(registry.isPersistent());
  EXPECT_THAT(logged, ::testing::ElementsAre(HasSubstr("the item is locked")));
  registry.regeneratePairingCode();

  // Once unlocked, the saved pairings are there, unchanged, and no second item was made beside them.
  collection.unlock();
  EXPECT_EQ(readValue(store, server::kPairedDevicesAccount), base::toBytes(saved));
  GError* error = nullptr;
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service_.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>("paired-devices"));
  GList* items = secret_service_search_sync(nullptr, &kAnySchema, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  EXPECT_EQ(g_list_length(items), 1u);
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attributes);
}

// Without a Secret Service the registry still works, in memory, and says so; it never writes the
// pairings anywhere else. Runs in a fresh process so that no bus connection from other tests is reused.
TEST(NoSecretService, RegistryRunsInMemoryAndSaysSo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velorine-test-bus", 1);
        unsetenv("DISPLAY");
        auto store = std::make_shared<SecretServiceStore>("dev.velorine.test-absent");
        const auto read = store->read(server::kPairedDevicesAccount);
        const bool unavailable = !read && read.error().kind == KeychainError::Kind::unavailable;
        std::string logged;
        DeviceRegistry registry(store, {[&](const std::string& line) { logged += line; }, {}, {}});
        registry.regeneratePairingCode();
        std::fprintf(stderr, "%s\n", logged.c_str());
        std::exit(unavailable && !registry.isPersistent() && registry.credentials().size() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "No Secret Service is available .*kept in memory for this run only");
}

}  // namespace
}  // namespace velorine::platform
