/*
 * Runs the device registry against a scripted keychain store and checks what it returns, what it
 * saves and how often it announces a change. Registries made through `Fixture::start()` have no
 * writer, so loading and saving happen inside the calls; later tests pass a `ManualExecutor` and
 * step it by hand, which separates the moment a change takes effect in memory from the moment it
 * reaches the store. A successful pairing replaces the pairing code, so a proof has to be built
 * from the code as it stands just before the call. The HMAC hook and its flag are shared by the
 * whole executable, so an injected fault lasts exactly as long as its guard object.
 */
#include "server/device_registry.h"

#include <dlfcn.h>
#include <openssl/evp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/manual_executor.h"
#include "server/scripted_keychain_store.h"
#include "support/pairing.h"

namespace {

// An injected OpenSSL fault. This executable's EVP_MAC_CTX_new comes before libcrypto's, so every HMAC the
// code under test computes goes through here; while a `MacContextFault` exists it fails as it would when
// OpenSSL is out of memory, and otherwise hands over to the real one.
std::atomic<bool> macContextFails{false};

// Sets the flag for the length of a scope, so a failing assertion that leaves the test early still
// restores HMAC for the tests after it. The flag is a plain on/off value and not a count: of two
// nested guards, the inner one's end would already switch the fault off.
struct MacContextFault {
  MacContextFault() { macContextFails = true; }
  ~MacContextFault() { macContextFails = false; }
  // A copy's destructor would clear the flag while the original guard is still in scope, ending
  // the fault too soon.
  MacContextFault(const MacContextFault&) = delete;
  MacContextFault& operator=(const MacContextFault&) = delete;
};

}  // namespace

// C linkage gives this function the unmangled name that libcrypto exports, which is what lets the
// dynamic linker bind callers to it.
extern "C" EVP_MAC_CTX* EVP_MAC_CTX_new(EVP_MAC* mac) {
  using Real = EVP_MAC_CTX* (*)(EVP_MAC*);
  // `RTLD_NEXT` searches the objects after this one, so it finds the library's function; calling
  // `EVP_MAC_CTX_new` by name here would call this hook again without end. The static is looked up
  // on the first call and then kept.
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "EVP_MAC_CTX_new"));
  // A failed lookup looks the same as the injected fault: the caller gets null, as from a failed
  // allocation, and no null pointer is called.
  if (macContextFails || real == nullptr) return nullptr;
  return real(mac);
}

namespace velorine::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ScriptedKeychainStore;
using Json = nlohmann::json;

// A quarter has an exact binary form, so this date can be compared with `==` without rounding
// getting in the way.
constexpr base::Date kPairedAt{700'000'000.25};

// Sixteen characters from a 64-letter alphabet carry 16 × 6 = 96 bits. The anchors make a longer
// or shorter identifier fail, not just one with a wrong letter.
const std::regex kPairingIDPattern("^pair-[A-Za-z0-9_-]{16}$");
const std::regex kDeviceIDPattern("^dev-[A-Za-z0-9_-]{16}$");

// The same seed gives the same 32 bytes, so a proof can be rebuilt at will, and two different
// seeds stand for two different challenges.
base::Bytes challenge(std::uint8_t seed) { return base::Bytes(32, seed); }

// `hello` picks the kind of proof: true for what `authenticate` expects, false for what `pair`
// expects. The tests swap it on purpose to show that one kind is not taken for the other. The
// identifier comes before the challenge here, but after it in the two helpers called below.
base::Bytes proofFor(base::ByteView key, bool hello, std::string_view id, base::ByteView challengeBytes) {
  return hello ? velorine::testing::helloProof(key, challengeBytes, id)
               : velorine::testing::pairProof(key, challengeBytes, id);
}

// A registry over a scripted store, with a fixed pairing time and a record of its log lines and of how
// often its change handler ran.
struct Fixture {
  // Shared with the registry, so a test can seed the item, inject errors and count writes while
  // the registry is using the store.
  std::shared_ptr<ScriptedKeychainStore> store = std::make_shared<ScriptedKeychainStore>();
  std::vector<std::string> logLines;
  base::Date now = kPairedAt;
  int changes = 0;
  // Declared last and so destroyed first: the log, clock and change callbacks point into this
  // fixture, and the members they touch must outlive the registry.
  std::unique_ptr<DeviceRegistry> registry;

  // The third option, the writer, stays empty, so saves are done by the time a call returns. The
  // change handler is attached after construction, so whatever the constructor loads or saves is
  // not counted in `changes`. The callbacks capture `this`, so the fixture must stay where it is
  // from here on.
  DeviceRegistry& start() {
    registry = std::make_unique<DeviceRegistry>(
        store, DeviceRegistry::Options{[this](const std::string& line) { logLines.push_back(line); },
                                       [this] { return now; }, {}});
    registry->setOnChange([this] { ++changes; });
    return *registry;
  }

  // Plays the phone's part with whatever code the registry shows now; `registry` must already be
  // set. The code is read in one call and used in another, so a change from another thread in
  // between makes the result empty.
  std::optional<DeviceRegistry::Device> pairWithCurrentCode(const std::string& name = "Ayşe'nin iPhone'u") {
    const auto code = registry->pairingCode();
    const auto c = challenge(7);
    return registry->pair(name, code.id, proofFor(code.key, false, code.id, c), c);
  }

  // An absent item parses as JSON null, so comparisons simply fail; an item that is present but is
  // not JSON makes `parse` throw.
  Json stored() const { return Json::parse(store->text(kPairedDevicesAccount).value_or("null")); }
};

TEST(DeviceRegistry, FirstStartSavesAFreshStateWithOnlyThePairingCode) {
  Fixture f;
  auto& registry = f.start();

  const auto code = registry.pairingCode();
  EXPECT_TRUE(std::regex_match(code.id, kPairingIDPattern)) << code.id;
  EXPECT_EQ(code.key.size(), 32u);
  EXPECT_THAT(registry.credentials(), ElementsAre(protocol::Credential{code.id, code.key}));
  EXPECT_TRUE(registry.devices().empty());
  EXPECT_TRUE(registry.isPersistent());

  const auto saved = f.stored();
  EXPECT_EQ(saved, (Json{{"devices", Json::array()}, {"pairingID", code.id}, {"pairingKey", base::base64Encode(code.key)}}));
  // 32 bytes make 11 groups of three, the last one padded, and 11 × 4 = 44 characters, so the
  // padding is part of the stored form.
  EXPECT_EQ(saved["pairingKey"].get<std::string>().size(), 44u);
  EXPECT_EQ(f.changes, 0);
  EXPECT_TRUE(f.logLines.empty());
}

TEST(DeviceRegistry, StoredFormIsCompactJsonWithBase64KeysAndReferenceDates) {
  Fixture f;
  // An eighth is exact in binary, so the date has one short decimal form and the text comparison
  // below does not depend on how digits are rounded.
  f.now = base::Date{700'000'000.125};
  auto& registry = f.start();
  const auto device = f.pairWithCurrentCode("Çağrı & Ümit's \"phone\"");
  ASSERT_TRUE(device);
  const auto code = registry.pairingCode();

  // The whole text is compared, not the parsed value, which pins the alphabetical key order, the
  // lack of spaces, the non-ASCII letters left as UTF-8, and quotes as the one thing escaped in
  // this name.
  const std::string expected = R"({"devices":[{"id":")" + device->id + R"(","key":")" +
                               base::base64Encode(device->key) +
                               R"(","name":"Çağrı & Ümit's \"phone\"","pairedAt":700000000.125}],"pairingID":")" +
                               code.id + R"(","pairingKey":")" + base::base64Encode(code.key) + R"("})";
  EXPECT_EQ(f.store->text(kPairedDevicesAccount), expected);
}

TEST(DeviceRegistry, LoadsTheSavedStateWithoutWritingOrAnnouncing) {
  const auto deviceKey = base::Bytes(32, 0xA5);
  const auto pairingKey = base::Bytes(32, 0x5A);
  Fixture f;
  // The device carries a member the registry does not know, `extra`, which must not make the state
  // unreadable. `put` seeds the item without counting as a write, so the zero at the end speaks
  // for the registry alone.
  f.store->put(kPairedDevicesAccount,
               R"({"devices":[{"id":"dev-AAAAAAAAAAAAAAAA","name":"Phone","key":")" + base::base64Encode(deviceKey) +
                   R"(","pairedAt":123.75,"extra":1}],"pairingID":"pair-BBBBBBBBBBBBBBBB","pairingKey":")" +
                   base::base64Encode(pairingKey) + R"("})");
  auto& registry = f.start();

  EXPECT_THAT(registry.devices(),
              ElementsAre(DeviceRegistry::Device{"dev-AAAAAAAAAAAAAAAA", "Phone", deviceKey, base::Date{123.75}}));
  EXPECT_EQ(registry.pairingCode(), (DeviceRegistry::PairingCode{"pair-BBBBBBBBBBBBBBBB", pairingKey}));
  // The pairing code's credential comes first and the devices follow in their saved order.
  EXPECT_THAT(registry.credentials(), ElementsAre(protocol::Credential{"pair-BBBBBBBBBBBBBBBB", pairingKey},
                                                  protocol::Credential{"dev-AAAAAAAAAAAAAAAA", deviceKey}));
  EXPECT_EQ(f.store->writes(), 0);
}

TEST(DeviceRegistry, ASavedStateMissingAnyKeyIsReplacedByAFreshOne) {
  const std::string device = R"({"id":"dev-AAAAAAAAAAAAAAAA","name":"Phone","key":"AAAA","pairedAt":1})";
  const std::string state = R"({"devices":[)" + device + R"(],"pairingID":"pair-BBBBBBBBBBBBBBBB","pairingKey":"AAAA"})";
  for (const std::string key : {"devices", "pairingID", "pairingKey", "id", "name", "key", "pairedAt"}) {
    SCOPED_TRACE(key);
    auto json = Json::parse(state);
    // `contains` looks at the top level alone, so `pairingKey` is erased there, while `key`, `id`,
    // `name` and `pairedAt` fall through to the device. One list of names thus covers both levels.
    if (json.contains(key)) {
      json.erase(key);
    } else {
      json["devices"][0].erase(key);
    }
    Fixture f;
    f.store->put(kPairedDevicesAccount, json.dump());
    auto& registry = f.start();

    EXPECT_TRUE(registry.devices().empty());
    // The intact parts are not rescued: with just a device's name gone, the saved pairing code is
    // replaced as well.
    EXPECT_NE(registry.pairingCode().id, "pair-BBBBBBBBBBBBBBBB");
    EXPECT_EQ(f.stored()["pairingID"], registry.pairingCode().id);
    EXPECT_EQ(f.stored()["devices"], Json::array());
  }
  // Not JSON at all, or not Base64 where keys belong: the same.
  for (const std::string text : {"", "{", "null", R"({"devices":[],"pairingID":"pair-x","pairingKey":"not base64"})"}) {
    Fixture f;
    f.store->put(kPairedDevicesAccount, text);
    EXPECT_TRUE(std::regex_match(f.start().pairingCode().id, kPairingIDPattern)) << text;
    // One write means the unusable item is replaced during the start itself, not at the next
    // change.
    EXPECT_EQ(f.store->writes(), 1) << text;
  }
}

// A keychain that fails to answer once must not cost the user every pairing: the saved item stays as it
// was for the whole run, and the registry works from memory.
TEST(DeviceRegistry, AReadErrorLeavesTheSavedPairingsUntouchedAndRunsInMemory) {
  // Unlike an item that was read and made no sense, a read that failed says nothing about what is
  // saved, so the registry must not replace it.
  for (const auto kind : {KeychainError::Kind::failed, KeychainError::Kind::unavailable}) {
    Fixture f;
    const std::string saved = R"({"devices":[],"pairingID":"pair-BBBBBBBBBBBBBBBB","pairingKey":"AAAA"})";
    f.store->put(kPairedDevicesAccount, saved);
    f.store->readError = KeychainError{kind, "org.freedesktop.DBus.Error.Timeout"};
    auto& registry = f.start();

    EXPECT_FALSE(registry.isPersistent());
    ASSERT_EQ(f.logLines.size(), 1u);
    EXPECT_THAT(f.logLines[0], HasSubstr("in memory for this run"));
    EXPECT_THAT(f.logLines[0], HasSubstr("org.freedesktop.DBus.Error.Timeout"));
    // The hint about the service is expected for `unavailable` alone; the store's own message is
    // expected for both kinds.
    if (kind == KeychainError::Kind::unavailable) EXPECT_THAT(f.logLines[0], HasSubstr("No Secret Service"));

    // The registry still pairs, and announces changes, but never writes to the keychain it could not read.
    const auto device = f.pairWithCurrentCode();
    ASSERT_TRUE(device);
    EXPECT_EQ(registry.device(device->id), device);
    registry.regeneratePairingCode();
    registry.removeAll();
    // One each for the pairing, the new code and the removal: listeners hear of changes even
    // though none of them will be saved.
    EXPECT_EQ(f.changes, 3);
    EXPECT_EQ(f.store->writes(), 0);
    EXPECT_EQ(f.store->text(kPairedDevicesAccount), saved);
  }
}

// Only a date that is not a number can fail encoding; empty bytes saved in its place would read back as
// "nothing paired" at the next start.
TEST(DeviceRegistry, AnEncodingFailureSavesNothingOverThePreviousState) {
  Fixture f;
  auto& registry = f.start();
  // This pairing is saved normally, so there is a good state on record that the next, unencodable
  // one could damage.
  ASSERT_TRUE(f.pairWithCurrentCode("first"));
  const auto before = f.store->text(kPairedDevicesAccount);

  f.now = base::Date{std::numeric_limits<double>::quiet_NaN()};
  const auto second = f.pairWithCurrentCode("second");
  ASSERT_TRUE(second);
  // The second device counts for the rest of this run although the store still holds the state
  // with one device.
  EXPECT_EQ(registry.devices().size(), 2u);
  EXPECT_EQ(f.store->text(kPairedDevicesAccount), before);
  EXPECT_THAT(f.logLines, ElementsAre(HasSubstr("could not be encoded")));
  EXPECT_EQ(f.changes, 2);
}

TEST(DeviceRegistry, AFailedWriteKeepsTheChangeInMemoryAndSaysSo) {
  Fixture f;
  auto& registry = f.start();
  const auto before = f.store->text(kPairedDevicesAccount);
  // Set after the start, so the first save has landed and the registry knows of no trouble when
  // the pairing comes in. The pairing is therefore accepted and its write is the first to fail.
  // Once a failure is known, new pairings are refused, as the test of owed writes shows.
  f.store->writeError = KeychainError{KeychainError::Kind::failed, "collection is locked"};

  const auto device = f.pairWithCurrentCode();
  ASSERT_TRUE(device);
  EXPECT_EQ(registry.device(device->id), device);
  EXPECT_EQ(f.store->text(kPairedDevicesAccount), before);
  EXPECT_THAT(f.logLines, ElementsAre(HasSubstr("collection is locked")));
  EXPECT_EQ(f.changes, 1);
}

TEST(DeviceRegistry, OnlyAValidProofForTheCurrentCodePairs) {
  // Both arguments are functions because they depend on the code and the challenge, which exist
  // only once the registry has started. They return optionals so that a case can leave an argument
  // out altogether.
  struct Case {
    const char* what;
    std::function<std::optional<std::string>(const DeviceRegistry::PairingCode&)> pairingID;
    std::function<std::optional<base::Bytes>(const DeviceRegistry::PairingCode&, base::ByteView)> proof;
  };
  const auto currentID = [](const DeviceRegistry::PairingCode& code) { return std::optional(code.id); };
  const auto validProof = [](const DeviceRegistry::PairingCode& code, base::ByteView c) {
    return std::optional(proofFor(code.key, false, code.id, c));
  };
  const std::vector<Case> failures = {
      {"wrong identifier", [](const auto&) { return std::optional<std::string>("pair-AAAAAAAAAAAAAAAA"); },
       validProof},
      {"absent identifier", [](const auto&) { return std::optional<std::string>(); }, validProof},
      {"absent proof", currentID, [](const auto&, base::ByteView) { return std::optional<base::Bytes>(); }},
      {"proof made for hello", currentID,
       [](const auto& code, base::ByteView c) { return std::optional(proofFor(code.key, true, code.id, c)); }},
      {"truncated proof", currentID,
       [](const auto& code, base::ByteView c) {
         // One byte short, so a comparison that stopped at the shorter length would wrongly accept
         // it.
         auto proof = proofFor(code.key, false, code.id, c);
         proof.pop_back();
         return std::optional(proof);
       }},
      {"proof over another challenge", currentID,
       [](const auto& code, base::ByteView) { return std::optional(proofFor(code.key, false, code.id, challenge(8))); }},
      {"proof under another key", currentID,
       [](const auto& code, base::ByteView c) { return std::optional(proofFor(base::Bytes(32, 1), false, code.id, c)); }},
      {"empty proof", currentID, [](const auto&, base::ByteView) { return std::optional(base::Bytes{}); }},
  };

  Fixture f;
  auto& registry = f.start();
  const auto code = registry.pairingCode();
  const auto storedBefore = f.store->text(kPairedDevicesAccount);
  const int writesBefore = f.store->writes();
  const auto c = challenge(7);

  // The cases share one registry and one code, so a failed attempt that used up the code or left
  // something behind would show here or in the cases after it.
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.what);
    EXPECT_FALSE(registry.pair("Phone", failure.pairingID(code), failure.proof(code, c), c));
    EXPECT_EQ(registry.pairingCode(), code);
    EXPECT_TRUE(registry.devices().empty());
    EXPECT_EQ(f.store->writes(), writesBefore);
    EXPECT_EQ(f.store->text(kPairedDevicesAccount), storedBefore);
    EXPECT_EQ(f.changes, 0);
  }

  const auto validProofBytes = proofFor(code.key, false, code.id, c);
  const auto device = registry.pair("Phone", code.id, validProofBytes, c);
  ASSERT_TRUE(device);
  EXPECT_TRUE(std::regex_match(device->id, kDeviceIDPattern)) << device->id;
  EXPECT_EQ(device->key.size(), 32u);
  // The device gets a key of its own, so knowing the pairing code does not give its later
  // credential.
  EXPECT_NE(device->key, code.key);
  EXPECT_EQ(device->name, "Phone");
  EXPECT_EQ(device->pairedAt, kPairedAt);
  EXPECT_EQ(f.changes, 1);

  const auto newCode = registry.pairingCode();
  // Both halves of the code change with a pairing, and the new code is saved together with the
  // device, as the stored state below shows.
  EXPECT_NE(newCode.id, code.id);
  EXPECT_NE(newCode.key, code.key);
  EXPECT_THAT(registry.credentials(), ElementsAre(protocol::Credential{newCode.id, newCode.key},
                                                  protocol::Credential{device->id, device->key}));
  EXPECT_EQ(f.stored()["devices"].size(), 1u);
  EXPECT_EQ(f.stored()["pairingID"], newCode.id);

  // The code just used is spent, even with the very proof that worked.
  EXPECT_FALSE(registry.pair("Again", code.id, validProofBytes, c));
  EXPECT_EQ(registry.devices().size(), 1u);
  EXPECT_EQ(f.changes, 1);
}

TEST(DeviceRegistry, AuthenticateAcceptsOnlyTheDevicesOwnHelloProof) {
  Fixture f;
  auto& registry = f.start();
  // Three pairings in a row work because the helper reads the code again for each one.
  const auto a = f.pairWithCurrentCode("a");
  const auto b = f.pairWithCurrentCode("b");
  const auto removed = f.pairWithCurrentCode("removed");
  ASSERT_TRUE(a && b && removed);
  registry.remove(removed->id);
  // Counted after the setup, so the checks at the end show that neither accepted nor refused
  // proofs write or announce anything.
  const int writes = f.store->writes();
  const int changes = f.changes;
  const auto c = challenge(9);

  EXPECT_EQ(registry.authenticate(a->id, proofFor(a->key, true, a->id, c), c), a);
  EXPECT_EQ(registry.authenticate(b->id, proofFor(b->key, true, b->id, c), c), b);

  struct Case {
    const char* what;
    std::optional<std::string> id;
    std::optional<base::Bytes> proof;
  };
  auto truncated = proofFor(a->key, true, a->id, c);
  truncated.resize(16);
  // The first two cases mix a pair of registered devices: a right identifier with the wrong key,
  // then the reverse. They fail only if the key is looked up by the identifier given, not tried
  // against the whole list.
  const std::vector<Case> failures = {
      {"another device's key", a->id, proofFor(b->key, true, a->id, c)},
      {"another device's identifier", b->id, proofFor(a->key, true, a->id, c)},
      {"removed device", removed->id, proofFor(removed->key, true, removed->id, c)},
      {"absent identifier", std::nullopt, proofFor(a->key, true, a->id, c)},
      {"absent proof", a->id, std::nullopt},
      {"proof made for pair", a->id, proofFor(a->key, false, a->id, c)},
      {"another challenge", a->id, proofFor(a->key, true, a->id, challenge(10))},
      {"truncated proof", a->id, truncated},
  };
  for (const auto& failure : failures) {
    EXPECT_FALSE(registry.authenticate(failure.id, failure.proof, c)) << failure.what;
  }
  EXPECT_EQ(f.store->writes(), writes);
  EXPECT_EQ(f.changes, changes);
}

// OpenSSL failing inside the host must not stop it, nor let a phone in: the proof is refused, the log says
// the host could not check it, and nothing changes; the same proofs work once OpenSSL does again.
TEST(DeviceRegistry, AProofThatCannotBeCheckedIsRefusedLoggedAndChangesNothing) {
  Fixture f;
  auto& registry = f.start();
  const auto phone = f.pairWithCurrentCode("a");
  ASSERT_TRUE(phone);
  const auto code = registry.pairingCode();
  const auto c = challenge(11);
  // Both proofs are made before the fault begins, so the registry's own checks are what runs under
  // it, and the very same bytes can be offered again afterwards.
  const auto hello = proofFor(phone->key, true, phone->id, c);
  const auto pairing = proofFor(code.key, false, code.id, c);
  const int writes = f.store->writes();
  const int changes = f.changes;
  f.logLines.clear();
  {
    MacContextFault fault;
    EXPECT_EQ(registry.authenticate(phone->id, hello, c), std::nullopt);
    EXPECT_EQ(registry.pair("b", code.id, pairing, c), std::nullopt);
  }
  // One line for each refused call, with the reason on the host's side, which sets these apart
  // from a phone that sent a wrong proof.
  EXPECT_THAT(f.logLines, ElementsAre(HasSubstr("could not be checked and was refused (cannot create an HMAC"),
                                      HasSubstr("could not be checked and was refused (cannot create an HMAC")));
  EXPECT_EQ(registry.pairingCode(), code) << "the pairing code was used up";
  EXPECT_EQ(registry.devices().size(), 1u);
  EXPECT_EQ(f.store->writes(), writes);
  EXPECT_EQ(f.changes, changes);

  // Repeating the calls with the same bytes shows that the fault was the sole reason for the
  // refusals and that the code had survived.
  EXPECT_EQ(registry.authenticate(phone->id, hello, c), phone);
  EXPECT_TRUE(registry.pair("b", code.id, pairing, c));
}

TEST(DeviceRegistry, RemoveKeepsTheOrderAndTheCodeAndAlwaysSavesAndAnnounces) {
  Fixture f;
  auto& registry = f.start();
  const auto a = f.pairWithCurrentCode("a");
  const auto b = f.pairWithCurrentCode("b");
  const auto c = f.pairWithCurrentCode("c");
  ASSERT_TRUE(a && b && c);
  const auto code = registry.pairingCode();

  registry.remove(b->id);
  EXPECT_THAT(registry.devices(), ElementsAre(*a, *c));
  EXPECT_EQ(registry.pairingCode(), code);
  EXPECT_FALSE(registry.device(b->id));
  EXPECT_EQ(registry.device(c->id), c);
  EXPECT_FALSE(registry.device(std::nullopt));
  // Three pairings and one removal.
  EXPECT_EQ(f.changes, 4);

  const int writes = f.store->writes();
  // An identifier that matches no device still leads to one write and one announcement, so callers
  // cannot take either as a sign that something was removed.
  registry.remove("dev-notRegistered00");
  EXPECT_EQ(f.store->writes(), writes + 1);
  EXPECT_EQ(f.changes, 5);
  EXPECT_EQ(f.stored()["devices"].size(), 2u);
}

TEST(DeviceRegistry, RegenerateAndRemoveAllReplaceTheCodeEvenWithNoDevices) {
  Fixture f;
  auto& registry = f.start();
  const auto first = registry.pairingCode();

  registry.removeAll();
  const auto second = registry.pairingCode();
  EXPECT_NE(second.id, first.id);
  EXPECT_NE(second.key, first.key);
  EXPECT_EQ(f.changes, 1);
  EXPECT_EQ(f.stored()["pairingID"], second.id);

  ASSERT_TRUE(f.pairWithCurrentCode());
  const auto devices = registry.devices();
  // Read after the pairing, which had already replaced `second`; comparing with `second` instead
  // would pass even if `regeneratePairingCode` did nothing.
  const auto third = registry.pairingCode();
  registry.regeneratePairingCode();
  EXPECT_NE(registry.pairingCode().id, third.id);
  EXPECT_EQ(registry.devices(), devices);
  EXPECT_EQ(f.stored()["pairingID"], registry.pairingCode().id);

  registry.removeAll();
  EXPECT_TRUE(registry.devices().empty());
  EXPECT_EQ(f.stored()["devices"], Json::array());
  // `removeAll`, the pairing, `regeneratePairingCode` and `removeAll` again make four.
  EXPECT_EQ(f.changes, 4);
}

// The server's handler restarts its listener from credentials() and the application's refreshes its list:
// both call back into the registry from inside the change handler.
TEST(DeviceRegistry, ChangeHandlerMayCallBackIntoTheRegistryAndSeesTheSavedState) {
  Fixture f;
  auto& registry = f.start();
  int calls = 0;
  // Replaces the fixture's counting handler. Calls back into the registry from here would hang if
  // the handler ran while a non-recursive lock was held.
  registry.setOnChange([&] {
    ++calls;
    const auto code = registry.pairingCode();
    EXPECT_EQ(registry.credentials().front().identity, code.id);
    EXPECT_EQ(registry.credentials().size(), registry.devices().size() + 1);
    // Every change reaches the store before the handler runs.
    EXPECT_EQ(f.stored()["pairingID"], code.id);
    // The condition ends the recursion: the pairing makes call 1, which changes the code and
    // causes call 2, which changes nothing. It comes last because the checks above compare against
    // a code this call replaces.
    if (calls == 1) registry.regeneratePairingCode();  // a change from inside the handler
  });
  ASSERT_TRUE(f.pairWithCurrentCode());
  EXPECT_EQ(calls, 2);
}

// Changes from several threads reach the store in the order they took effect: the last write is always
// the registry's final state.
TEST(DeviceRegistry, ConcurrentChangesLeaveTheStoreEqualToTheState) {
  Fixture f;
  auto& registry = f.start();
  // The fixture's handler increments a plain int, which would be a data race once several threads
  // make changes.
  registry.setOnChange({});
  std::vector<std::thread> threads;
  // Threads 0 and 2 replace the code while 1 and 3 pair, 25 times each, so 100 attempts compete
  // for the same state.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if (t % 2 == 0) {
          registry.regeneratePairingCode();
        } else {
          f.pairWithCurrentCode();  // may lose the race for the code; that is fine
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  // A second registry over the same store sees just what was written last. Had an older state
  // overtaken a newer one on its way there, its code or its devices would differ from those in
  // memory.
  DeviceRegistry reloaded(f.store);
  EXPECT_EQ(reloaded.pairingCode(), registry.pairingCode());
  EXPECT_EQ(reloaded.devices(), registry.devices());
}

TEST(DeviceRegistry, IdentifiersUseTheUrlSafeAlphabetAndNeverRepeat) {
  std::set<std::string> seen;
  std::set<char> characters;
  for (int i = 0; i < 2000; ++i) {
    const auto id = makeIdentifier("dev-");
    ASSERT_TRUE(std::regex_match(id, kDeviceIDPattern)) << id;
    // `insert` reports false for an identifier seen before.
    EXPECT_TRUE(seen.insert(id).second);
    // Skips the four characters of `dev-`; its hyphen would otherwise count as a letter and hide a
    // generator that yields none.
    characters.insert(id.begin() + 4, id.end());
  }
  // 32,000 characters from 64 letters: every letter shows up, including the two replaced ones.
  EXPECT_EQ(characters.size(), 64u);
  EXPECT_TRUE(characters.count('-') && characters.count('_'));
  EXPECT_EQ(randomKeyBytes().size(), 32u);
  EXPECT_NE(randomKeyBytes(), randomKeyBytes());
}

TEST(DeviceRegistry, TheLegacyItemIsDeletedAndNothingElse) {
  MemoryKeychainStore store;
  // A write returns an error or nothing, so false means it succeeded.
  ASSERT_FALSE(store.write(kLegacyPairingKeyAccount, base::toBytes("old")));
  ASSERT_FALSE(store.write(kPairedDevicesAccount, base::toBytes("current")));
  deleteLegacyPairingItem(store);
  deleteLegacyPairingItem(store);  // gone already: still fine
  // Two layers: `value()` says the read itself worked, and the empty optional inside says there is
  // no such item.
  EXPECT_EQ(store.read(kLegacyPairingKeyAccount).value(), std::nullopt);
  EXPECT_EQ(store.read(kPairedDevicesAccount).value(), base::toBytes("current"));
}

TEST(DeviceRegistry, WithAWriterItAnswersAtOnceAndSavesBehindInOrder) {
  Fixture f;
  // Queued work runs when the test says so and not before, so the state between a change and its
  // save can be looked at.
  auto writer = std::make_shared<base::ManualExecutor>();
  f.registry = std::make_unique<DeviceRegistry>(
      f.store, DeviceRegistry::Options{[&f](const std::string& line) { f.logLines.push_back(line); },
                                       [&f] { return f.now; }, writer});
  f.registry->setOnChange([&f] { ++f.changes; });
  EXPECT_EQ(f.store->writes(), 0) << "even the load waits for the writer";
  writer->runUntilIdle();
  EXPECT_EQ(f.store->writes(), 1);
  // The handler was attached before the load ran, and the end of a load is announced too; the
  // count starts again so that it covers the pairings alone.
  f.changes = 0;

  const auto first = f.pairWithCurrentCode("Bir");
  const auto second = f.pairWithCurrentCode("İki");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(f.registry->devices().size(), 2u);
  EXPECT_EQ(f.changes, 2) << "changes are announced without waiting for the keychain";
  EXPECT_EQ(f.store->writes(), 1);

  writer->runUntilIdle();
  // The first save plus one for each pairing: two changes waiting together are not merged into a
  // single write.
  EXPECT_EQ(f.store->writes(), 3);
  const auto saved = f.stored();
  ASSERT_EQ(saved["devices"].size(), 2u);
  EXPECT_EQ(saved["devices"][1]["name"], "İki");
  EXPECT_EQ(saved["pairingID"], f.registry->pairingCode().id);
}

TEST(DeviceRegistry, AWriteThatFailsOnTheWriterIsLoggedThere) {
  Fixture f;
  auto writer = std::make_shared<base::ManualExecutor>();
  // Set before the registry exists, so its very first save fails as well. That line is cleared
  // below, leaving the log to the change under test.
  f.store->writeError = KeychainError{KeychainError::Kind::failed, "locked"};
  f.registry = std::make_unique<DeviceRegistry>(
      f.store, DeviceRegistry::Options{[&f](const std::string& line) { f.logLines.push_back(line); }, {}, writer});
  writer->runUntilIdle();
  f.logLines.clear();
  f.registry->regeneratePairingCode();
  // The change is taken in memory although an earlier save is still owed, and nothing can be
  // logged yet because the write has not been tried.
  EXPECT_TRUE(f.logLines.empty());
  writer->runUntilIdle();
  ASSERT_EQ(f.logLines.size(), 1u);
  EXPECT_THAT(f.logLines[0], HasSubstr("(locked)"));
}

// The keychain went away (a Secret Service daemon that died, a new one that is locked): the change is owed,
// a new pairing is refused rather than forgotten at the next start, and the owed state is written as soon as
// the keychain takes it again, with growing pauses between attempts.
TEST(DeviceRegistry, AnOwedWriteIsRetriedUntilSavedAndPairingIsRefusedMeanwhile) {
  using namespace std::chrono_literals;
  Fixture f;
  auto writer = std::make_shared<base::ManualExecutor>();
  f.registry = std::make_unique<DeviceRegistry>(
      f.store, DeviceRegistry::Options{[&f](const std::string& line) { f.logLines.push_back(line); },
                                       [&f] { return f.now; }, writer});
  f.registry->setOnChange([&f] { ++f.changes; });
  writer->runUntilIdle();
  ASSERT_EQ(f.registry->saveProblem(), std::nullopt);
  f.changes = 0;

  f.store->writeError = KeychainError{KeychainError::Kind::unavailable, "the keyring did not answer"};
  // The failure shows up when the writer runs, not in this call, which is why the problem is
  // announced separately from the change.
  f.registry->regeneratePairingCode();
  writer->runUntilIdle();
  EXPECT_EQ(f.registry->saveProblem(), "the keyring did not answer");
  EXPECT_EQ(f.changes, 2) << "the change, then the problem";
  // Kept so that the end of the test can show that exactly this code, and not a newer one, is what
  // gets saved.
  const auto owedCode = f.registry->pairingCode();

  f.logLines.clear();
  EXPECT_EQ(f.pairWithCurrentCode(), std::nullopt);
  EXPECT_TRUE(f.registry->devices().empty());
  EXPECT_EQ(f.registry->pairingCode(), owedCode) << "a refused pairing uses up nothing";
  EXPECT_THAT(f.logLines, ElementsAre(HasSubstr("refused because the keychain cannot save it")));

  // Tried again after 2 s, then 4 s, while the keychain still fails.
  const int writesBefore = f.store->writes();
  writer->advance(1999ms);
  EXPECT_EQ(f.store->writes(), writesBefore);
  writer->advance(1ms);
  EXPECT_EQ(f.store->writes(), writesBefore + 1);
  writer->advance(3999ms);
  EXPECT_EQ(f.store->writes(), writesBefore + 1);
  // One millisecond before the second retry, due 2 s + 4 s = 6 s after the failure. The keychain's
  // return causes nothing by itself; the owed state is saved when the pause ends.
  f.store->writeError.reset();  // the keychain is back
  writer->advance(1ms);
  EXPECT_EQ(f.store->writes(), writesBefore + 2);
  EXPECT_EQ(f.registry->saveProblem(), std::nullopt);
  EXPECT_EQ(f.stored()["pairingID"], owedCode.id) << "what was owed is what the keychain holds";
  EXPECT_EQ(f.changes, 3) << "the problem went";

  // Accepted again now that the problem has gone.
  const auto device = f.pairWithCurrentCode();
  ASSERT_TRUE(device);
  writer->runUntilIdle();
  EXPECT_EQ(f.stored()["devices"].size(), 1u);
  writer->advance(10min);
  // Two retries and the one write for this pairing.
  EXPECT_EQ(f.store->writes(), writesBefore + 3) << "nothing owed, nothing retried";
}

// A later change that the keychain takes settles an earlier one that it did not: it holds everything.
TEST(DeviceRegistry, ALaterSavedChangeSettlesAnOwedOne) {
  Fixture f;
  auto writer = std::make_shared<base::ManualExecutor>();
  f.registry = std::make_unique<DeviceRegistry>(f.store, DeviceRegistry::Options{{}, {}, writer});
  writer->runUntilIdle();
  f.store->writeError = KeychainError{KeychainError::Kind::failed, "locked"};
  f.registry->regeneratePairingCode();
  writer->runUntilIdle();
  ASSERT_TRUE(f.registry->saveProblem());
  // The retry is still waiting for its pause and the clock is not moved in this test, so it is the
  // next change's own write that settles the debt. The code that was owed never reaches the store;
  // the current one does.
  f.store->writeError.reset();
  f.registry->regeneratePairingCode();
  writer->runUntilIdle();
  EXPECT_EQ(f.registry->saveProblem(), std::nullopt);
  EXPECT_EQ(f.stored()["pairingID"], f.registry->pairingCode().id);
}

// With a writer the keyring is read there: the registry is made at once and is empty until the read came
// back, refusing pairings and changes (which would be saved over the saved state), then announces it.
TEST(DeviceRegistry, WithAWriterTheSavedStateIsLoadedThereAndNothingIsAcceptedBefore) {
  Fixture f;
  // A fixed code that a fresh start could not produce by chance, so finding it after the load
  // proves that the state was read and not made anew.
  f.store->put(kPairedDevicesAccount, R"({"devices":[],"pairingID":"pair-AAAAAAAAAAAAAAAA","pairingKey":")" +
                                          base::base64Encode(base::Bytes(32, 1)) + R"("})");
  const auto savedText = f.store->text(kPairedDevicesAccount);
  auto writer = std::make_shared<base::ManualExecutor>();
  f.registry = std::make_unique<DeviceRegistry>(f.store, DeviceRegistry::Options{{}, {}, writer});
  f.registry->setOnChange([&f] { ++f.changes; });
  auto& registry = *f.registry;

  EXPECT_FALSE(registry.isLoaded());
  EXPECT_TRUE(registry.credentials().empty()) << "no identity may connect before the keyring answered";
  const auto c = challenge(3);
  // Before the load, the code's identifier and key are both empty, and this request is built to
  // match exactly that. The refusal must therefore come from the registry not being loaded, not
  // from a mismatch.
  EXPECT_EQ(registry.pair("iPhone", std::string(), proofFor(base::Bytes(), false, "", c), c), std::nullopt)
      << "the empty code of a registry not loaded pairs nothing";
  // Both changes are dropped, not put off: after the load the saved code is still there and
  // nothing has been written.
  registry.regeneratePairingCode();
  registry.removeAll();
  EXPECT_EQ(f.changes, 0);

  writer->runUntilIdle();
  EXPECT_TRUE(registry.isLoaded());
  // The load itself counts as a change, so a listener that found no credentials at first learns
  // when to ask again.
  EXPECT_EQ(f.changes, 1);
  EXPECT_EQ(registry.pairingCode().id, "pair-AAAAAAAAAAAAAAAA");
  EXPECT_EQ(registry.credentials().size(), 1u);
  EXPECT_EQ(f.store->text(kPairedDevicesAccount), savedText) << "nothing was written over the saved state";
}

}  // namespace
}  // namespace velorine::server

namespace velorine::server {
namespace {

// A pairing's handler hears once whether the keychain holds it: only after a write with the device in it
// landed (an owed write retried counts), or false when the device was removed before any did.
TEST(DeviceRegistry, APairingIsToldWhenTheKeychainHoldsItOrThatItNeverWill) {
  using namespace std::chrono_literals;
  // `then` drives the writer after the pairing was accepted. `told` lists the expected answers in
  // order, so a case checks how often the handler ran as well as what it heard; an empty list
  // means it stays undecided.
  struct Case {
    const char* name;
    bool keychainFails;
    std::function<void(Fixture&, base::ManualExecutor&, const DeviceRegistry::Device&)> then;
    std::vector<bool> told;
  } cases[] = {
      {"the write lands", false, [](Fixture&, base::ManualExecutor& writer, auto&) { writer.runUntilIdle(); }, {true}},
      {"the retry lands", true,
       [](Fixture& f, base::ManualExecutor& writer, auto&) {
         writer.runUntilIdle();
         // The first attempt has failed by now; the retry after this delay carries the device and
         // yields the one `true`.
         f.store->writeError.reset();
         writer.advance(DeviceRegistry::kFirstRetryDelay);
       },
       {true}},
      {"removed before any write landed", true,
       [](Fixture& f, base::ManualExecutor& writer, const DeviceRegistry::Device& device) {
         writer.runUntilIdle();
         // The failed attempt left the pairing undecided. What gets saved from here on no longer
         // contains the device, so the answer is false even though that later write succeeds.
         f.registry->remove(device.id);
         f.store->writeError.reset();
         writer.advance(1min);
       },
       {false}},
      {"all removed while its write waits", false,
       [](Fixture& f, base::ManualExecutor& writer, auto&) {
         // The removal comes before the writer has run at all, so the keychain has not yet held
         // the device; a `true` followed by `false` would fail this case.
         f.registry->removeAll();
         writer.runUntilIdle();
       },
       {false}},
      {"the keychain never takes it", true, [](Fixture&, base::ManualExecutor& writer, auto&) { writer.advance(10min); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto writer = std::make_shared<base::ManualExecutor>();
    f.registry = std::make_unique<DeviceRegistry>(f.store, DeviceRegistry::Options{{}, {}, writer});
    // Lets the load finish first, since a registry that is not loaded refuses to pair.
    writer->runUntilIdle();
    // Begins after the first save has landed. With a save already owed, the pairing would be
    // refused and there would be no handler to watch.
    if (c.keychainFails) f.store->writeError = KeychainError{KeychainError::Kind::unavailable, "gone"};
    std::vector<bool> told;
    const auto code = f.registry->pairingCode();
    const auto ch = challenge(5);
    const auto device = f.registry->pair("iPhone", code.id, proofFor(code.key, false, code.id, ch), ch,
                                         [&told](bool saved) { told.push_back(saved); });
    ASSERT_TRUE(device);
    // `pair` returning a device means that it was accepted in memory; whether it is saved is a
    // separate answer that comes later.
    EXPECT_TRUE(told.empty()) << "told before the writer ran";
    c.then(f, *writer, *device);
    EXPECT_EQ(told, c.told);
  }

  // Without a writer the write lands inside the pairing.
  Fixture f;
  f.start();
  std::vector<bool> told;
  const auto code = f.registry->pairingCode();
  const auto ch = challenge(6);
  ASSERT_TRUE(f.registry->pair("iPhone", code.id, proofFor(code.key, false, code.id, ch), ch,
                               [&told](bool saved) { told.push_back(saved); }));
  // The handler has already run when `pair` returns, so a caller without a writer must be ready
  // for it before it has the device in hand.
  EXPECT_EQ(told, std::vector<bool>{true});
}

}  // namespace
}  // namespace velorine::server
