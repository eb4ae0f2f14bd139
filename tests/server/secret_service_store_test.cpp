// The registry and its Secret Service store against a real keyring daemon. scripts/with-test-services.sh
// starts a private D-Bus session with an unlocked gnome-keyring and sets VELORINE_TEST_KEYRING=1.

#include "platform/secret/secret_service_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "protocol/auth.h"
#include "server/device_registry.h"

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
    const auto proof =
        protocol::hmacSha256(first.key, protocol::authenticationTranscript(challenge, false, first.id));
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
        DeviceRegistry registry(store, {[&](const std::string& line) { logged += line; }, {}});
        registry.regeneratePairingCode();
        std::fprintf(stderr, "%s\n", logged.c_str());
        std::exit(unavailable && !registry.isPersistent() && registry.credentials().size() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "No Secret Service is available .*kept in memory for this run only");
}

}  // namespace
}  // namespace velorine::platform
