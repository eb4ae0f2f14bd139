/*
 * Tests update checking from the small parts up: version text and order, the signed feed parser,
 * the address parser, then the checker itself. The checker runs first on a manual executor with a
 * scripted fetcher, and later through the HTTPS fetcher against a server on loopback. Feeds are
 * signed with keys made during the run, and the checker gets the public key and the feed address
 * from a fake settings store, filled before it is built. In the manual tests a check enters
 * through main.sync(), waits in the fetcher until answer(), and reaches the recorded outcomes once
 * main runs.
 */
#include "app/update_checker.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "app/https_fetcher.h"
#include "base/base64.h"
#include "base/manual_executor.h"
#include "base/serial_queue.h"
#include "fakes/fake_settings_store.h"

namespace velorine::app {
namespace {

using namespace std::chrono_literals;
using Kind = UpdateChecker::Outcome::Kind;

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// A release key of the test's own: signs feeds, and gives the public half the checker is set up with.
class SigningKey {
 public:
  SigningKey() {
    // A null pointer makes EVP_PKEY_keygen allocate the key; key_ takes ownership of it at the
    // end.
    EVP_PKEY* raw = nullptr;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    // ASSERT macros return from the function and do not compile in a constructor, so a failure
    // here is recorded and construction goes on.
    EXPECT_EQ(EVP_PKEY_keygen_init(context), 1);
    EXPECT_EQ(EVP_PKEY_keygen(context, &raw), 1);
    EVP_PKEY_CTX_free(context);
    key_.reset(raw);
  }

  base::Bytes publicKey() const {
    // A raw Ed25519 public key is 32 bytes. The size goes in as the room available and comes back
    // as the length written.
    base::Bytes bytes(32);
    std::size_t size = bytes.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), bytes.data(), &size), 1);
    return bytes;
  }
  std::string publicKeyBase64() const { return base::base64Encode(publicKey()); }

  std::string sign(std::string_view message) const {
    // An Ed25519 signature is 64 bytes, which makes 88 characters of Base64.
    base::Bytes signature(64);
    std::size_t size = signature.size();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // The digest argument must be null: Ed25519 does its own hashing, and OpenSSL signs with it in
    // one call over the whole message.
    EXPECT_EQ(EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_.get()), 1);
    EXPECT_EQ(EVP_DigestSign(context, signature.data(), &size,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()),
              1);
    EVP_MD_CTX_free(context);
    return base::base64Encode(signature);
  }

  // The feed as the release tooling writes it.
  std::string feed(const UpdateFeed& feed) const {
    // The signature is made over signedFeedMessage(), not over the JSON text that carries the
    // fields.
    return feedWithSignature(feed, sign(signedFeedMessage(feed)));
  }
  // Takes the signature separately so that a test can pair a feed with one that does not belong to
  // it. The values are pasted in unescaped, so a quote or backslash in them would break the JSON.
  static std::string feedWithSignature(const UpdateFeed& feed, const std::string& signature) {
    return R"({"version":")" + feed.version + R"(","build":")" + feed.build + R"(","downloadPage":")" +
           feed.downloadPage + R"(","signature":")" + signature + R"("})";
  }

 private:
  Pkey key_;
};

// Newer than the 1.4 (27) the checkers below are built with, so a check that accepts this feed
// reports an available update.
const UpdateFeed kRelease{"1.5", "31", "https://velorine.example/download"};

TEST(VersionStringTest, ShowsBothPartsAndAQuestionMarkForEachMissingOne) {
  EXPECT_EQ(versionString({"1.4", "27"}), "1.4 (27)");
  EXPECT_EQ(versionString({std::nullopt, std::nullopt}), "? (?)");
  EXPECT_EQ(versionString({"1.4", std::nullopt}), "1.4 (?)");
  EXPECT_EQ(versionString({std::nullopt, "27"}), "? (27)");
}

TEST(CompareVersionsTest, OrdersNumericallyWithTheBuildDecidingTies) {
  struct Case {
    const char* versionA;
    const char* buildA;
    const char* versionB;
    const char* buildB;
    // Empty when the two cannot be ordered, which is a different answer from equal.
    std::optional<std::strong_ordering> expected;
  };
  // The version decides first, so 1.5 (1) is above 1.4 (99), and the build counts when versions
  // tie, 9 being below 10 as a number. A missing part counts as zero: 1.4 equals 1.4.0. Letters,
  // an empty part, a dotted build or a number too large give no order instead of a guess.
  const Case cases[] = {
      {"1.5", "1", "1.4", "99", std::strong_ordering::greater},
      {"1.10", "1", "1.9", "1", std::strong_ordering::greater},  // not compared as text
      {"1.4", "27", "1.4", "27", std::strong_ordering::equal},
      {"1.4", "27", "1.4.0", "27", std::strong_ordering::equal},
      {"1.4", "28", "1.4", "27", std::strong_ordering::greater},
      {"1.4", "9", "1.4", "10", std::strong_ordering::less},
      {"2", "1", "1.99.99", "500", std::strong_ordering::greater},
      {"1.4-beta", "1", "1.4", "1", std::nullopt},
      {"1..4", "1", "1.4", "1", std::nullopt},
      {"1.4", "2.1", "1.4", "1", std::nullopt},
      {"", "1", "1.4", "1", std::nullopt},
      {"99999999999999999999999", "1", "1", "1", std::nullopt},  // beyond 64 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.versionA) + " (" + c.buildA + ") vs " + c.versionB + " (" + c.buildB + ")");
    EXPECT_EQ(compareVersions(c.versionA, c.buildA, c.versionB, c.buildB), c.expected);
  }
}

TEST(ParseSignedFeedTest, AcceptsOnlyAFeedInFormSignedByTheKey) {
  const SigningKey key;
  const SigningKey otherKey;
  const std::string good = key.feed(kRelease);
  // The tampered feed is later paired with the signature made for the unchanged release, so one
  // altered field has to be enough to break it.
  UpdateFeed tampered = kRelease;
  tampered.downloadPage = "https://evil.example/download";
  const std::string signature = key.sign(signedFeedMessage(kRelease));

  struct Case {
    const char* name;
    std::string body;
    // Empty means the body is accepted and must parse back to exactly kRelease.
    std::optional<UpdateError::Code> error;
  };
  // The rows with a bad page, version or build are properly signed by the right key, so their
  // malformedFeed comes from the check of form alone. A signature that is present but unusable
  // counts as badSignature, while a missing one is malformedFeed. Cut to 44 characters, the
  // signature is still valid Base64 but decodes to 33 bytes instead of 64.
  const std::vector<Case> cases = {
      {"signed", good, std::nullopt},
      {"signed by another key", otherKey.feed(kRelease), UpdateError::Code::badSignature},
      {"field changed after signing", SigningKey::feedWithSignature(tampered, signature),
       UpdateError::Code::badSignature},
      {"signature not Base64", SigningKey::feedWithSignature(kRelease, "not base64!"), UpdateError::Code::badSignature},
      {"signature cut short", SigningKey::feedWithSignature(kRelease, signature.substr(0, 44)),
       UpdateError::Code::badSignature},
      {"page over plain http", key.feed({"1.5", "31", "http://velorine.example/download"}),
       UpdateError::Code::malformedFeed},
      {"page with a space", key.feed({"1.5", "31", "https://velorine.example/a b"}), UpdateError::Code::malformedFeed},
      {"version not numbers", key.feed({"1.5 beta", "31", kRelease.downloadPage}), UpdateError::Code::malformedFeed},
      {"build with a dot", key.feed({"1.5", "3.1", kRelease.downloadPage}), UpdateError::Code::malformedFeed},
      {"no signature", R"({"version":"1.5","build":"31","downloadPage":"https://velorine.example/"})",
       UpdateError::Code::malformedFeed},
      {"version a number", R"({"version":1.5,"build":"31","downloadPage":"https://v.example/","signature":""})",
       UpdateError::Code::malformedFeed},
      {"a list", "[1,2]", UpdateError::Code::malformedFeed},
      {"not JSON", "<html>moved</html>", UpdateError::Code::malformedFeed},
      {"empty", "", UpdateError::Code::malformedFeed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto feed = parseSignedFeed(c.body, key.publicKey());
    if (!c.error) {
      ASSERT_TRUE(feed.hasValue()) << feed.error().description;
      EXPECT_EQ(*feed, kRelease);
    } else {
      ASSERT_FALSE(feed.hasValue());
      EXPECT_EQ(feed.error().code, *c.error);
    }
  }
}

TEST(ParseHttpsAddressTest, TakesHostPortAndTargetOfHttpsAddressesOnly) {
  struct Case {
    const char* url;
    // Empty when the address must be refused.
    std::optional<HttpsAddress> expected;
  };
  const Case cases[] = {
      {"https://updates.example/host/feed.json", HttpsAddress{"updates.example", "443", "/host/feed.json"}},
      {"HTTPS://updates.example", HttpsAddress{"updates.example", "443", "/"}},
      {"https://127.0.0.1:8443/f?x=1#top", HttpsAddress{"127.0.0.1", "8443", "/f?x=1"}},
      {"https://h.example?x=1", HttpsAddress{"h.example", "443", "/?x=1"}},
      {"https://[::1]:9/feed", HttpsAddress{"::1", "9", "/feed"}},
      {"http://updates.example/feed.json", std::nullopt},
      {"https://user:pw@updates.example/", std::nullopt},
      {"https://updates.example:0/", std::nullopt},
      {"https://updates.example:65536/", std::nullopt},
      {"https://updates.example:/", HttpsAddress{"updates.example", "443", "/"}},  // an empty port is the default
      {"https://[::1/", std::nullopt},
      {"https://up dates.example/", std::nullopt},
      {"https://evil.example\r\nX: y/", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(parseHttpsAddress(c.url), c.expected);
  }
}

// A fetcher whose answers the test gives when it chooses.
class ScriptedFetcher final : public FeedFetcher {
 public:
  // Keeps the address of each fetch ever started, while pending holds just the unanswered ones.
  // Tests use urls to show that no fetch began at all.
  std::vector<std::string> urls;
  std::vector<Completion> pending;

  void fetch(std::string url, Completion completion) override {
    urls.push_back(std::move(url));
    pending.push_back(std::move(completion));
  }
  void answer(base::Expected<std::string, UpdateError> body) {
    ASSERT_FALSE(pending.empty());
    // Answers go to the oldest fetch first. The completion is taken out of the list before it is
    // called, so a fetch started from inside it can add to pending without disturbing this one.
    auto completion = std::move(pending.front());
    pending.erase(pending.begin());
    completion(std::move(body));
  }
};

class UpdateCheckerTest : public ::testing::Test {
 protected:
  UpdateCheckerTest() {
    // Both settings are needed before a checker counts as configured, so tests that change one do
    // it before makeChecker().
    settings.values[std::string(kUpdateFeedKeyKey)] = key.publicKeyBase64();
    settings.values[std::string(kUpdateFeedURLKey)] = std::string("https://updates.example/feed.json");
  }

  std::unique_ptr<UpdateChecker> makeChecker() {
    // The clock lambda reads wallNow at the time of the call, so a checker already built sees
    // later changes. The checker uses the fixture's members and must be gone before them, which
    // holds for a local variable in a test.
    auto checker = std::make_unique<UpdateChecker>(
        main, fetcher, settings, AppVersion{"1.4", "27"}, [this] { return wallNow; },
        UpdateChecker::Callbacks{[this] { ++changes; }, [this](const UpdateChecker::Outcome& o) { outcomes.push_back(o); }});
    return checker;
  }

  // Moves both clocks, as the real ones move together.
  void advance(std::chrono::seconds delta) {
    // The wall clock moves first, so that work which falls due while main advances already reads
    // the new time.
    wallNow += delta;
    main.advance(delta);
  }

  base::ManualExecutor main;
  ScriptedFetcher fetcher;
  fakes::FakeSettingsStore settings;
  SigningKey key;
  // A whole number of seconds since the epoch, the form in which the last check is stored, so
  // tests can compare the two exactly.
  std::chrono::system_clock::time_point wallNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  int changes = 0;
  std::vector<UpdateChecker::Outcome> outcomes;
};

TEST_F(UpdateCheckerTest, AUserCheckTellsOfANewerVersionAndRecordsTheDate) {
  // With daily checks off, the fetches seen here come from checkNow() alone.
  settings.values[std::string(kAutomaticUpdateChecksKey)] = false;
  auto checker = makeChecker();
  EXPECT_TRUE(checker->canCheck());
  EXPECT_FALSE(checker->lastCheck());

  main.sync([&] { checker->checkNow(); });
  EXPECT_FALSE(checker->canCheck());  // every check control is disabled while it runs
  // A second request during a running check is ignored: the list of addresses below still has one
  // entry.
  main.sync([&] { checker->checkNow(); });
  ASSERT_EQ(fetcher.urls, std::vector<std::string>{"https://updates.example/feed.json"});

  fetcher.answer(key.feed(kRelease));
  // The outcome is delivered through main, so it is not there until the executor has run.
  main.runUntilIdle();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].kind, Kind::updateAvailable);
  EXPECT_TRUE(outcomes[0].userInitiated);
  EXPECT_EQ(outcomes[0].feed, kRelease);
  EXPECT_TRUE(checker->canCheck());
  EXPECT_EQ(checker->lastCheck(), wallNow);
  // The date is also written to the settings, which is how a later checker can start from it.
  EXPECT_EQ(settings.values.at(std::string(kLastUpdateCheckKey)), SettingValue{std::int64_t{1'800'000'000}});
  EXPECT_EQ(main.pending(), 0u);  // no daily check while they are off
}

TEST_F(UpdateCheckerTest, AFailedCheckIsToldAndLeavesTheLastDateAlone) {
  settings.values[std::string(kAutomaticUpdateChecksKey)] = false;
  auto checker = makeChecker();
  // A complete, well-formed feed signed by a throwaway key, so the signature is its one defect.
  const std::string forged = SigningKey().feed(kRelease);
  main.sync([&] { checker->checkNow(); });
  fetcher.answer(forged);
  main.runUntilIdle();
  // This check can start straight away because a failure, too, ends the running check.
  main.sync([&] { checker->checkNow(); });
  fetcher.answer(base::Unexpected{UpdateError{UpdateError::Code::network, "no route"}});
  main.runUntilIdle();

  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].kind, Kind::failed);
  EXPECT_EQ(outcomes[0].error->code, UpdateError::Code::badSignature);
  EXPECT_FALSE(outcomes[0].feed);
  EXPECT_EQ(outcomes[1].error->code, UpdateError::Code::network);
  // Neither failure counts as a check done, so there is still no date.
  EXPECT_FALSE(checker->lastCheck());
  EXPECT_TRUE(checker->canCheck());
}

TEST_F(UpdateCheckerTest, ChecksDailyWhileOnAndRetriesSoonerAfterAFailure) {
  auto checker = makeChecker();  // automatic checks are on by default, and none ran yet
  main.runUntilIdle();
  ASSERT_EQ(fetcher.pending.size(), 1u);
  // The same version and build as the installed one, so the check succeeds without offering
  // anything.
  fetcher.answer(key.feed({"1.4", "27", kRelease.downloadPage}));
  main.runUntilIdle();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].kind, Kind::upToDate);
  EXPECT_FALSE(outcomes[0].userInitiated);

  // After a success the next check is due 24 hours later: nothing at 23:59, a fetch at 24:00.
  advance(23h + 59min);
  EXPECT_TRUE(fetcher.pending.empty());
  advance(1min);
  ASSERT_EQ(fetcher.pending.size(), 1u);
  fetcher.answer(base::Unexpected{UpdateError{UpdateError::Code::network, "offline"}});
  main.runUntilIdle();
  // After a failure the wait is one hour instead of a day: nothing after 59 minutes, a fetch after
  // 60.
  advance(59min);
  EXPECT_TRUE(fetcher.pending.empty());
  advance(1min);
  EXPECT_EQ(fetcher.pending.size(), 1u);
}

TEST_F(UpdateCheckerTest, StartsFromTheStoredDateAndStopsWhenSwitchedOff) {
  // The last check was 20 hours ago, so the next is due in 4 hours, and 3 hours 59 minutes stops
  // one minute short of it.
  settings.values[std::string(kLastUpdateCheckKey)] = std::int64_t{1'800'000'000 - 20 * 3600};
  auto checker = makeChecker();
  ASSERT_TRUE(checker->lastCheck());
  advance(3h + 59min);
  EXPECT_TRUE(fetcher.pending.empty());

  // Counted from here so that earlier notifications do not matter: switching off must notify
  // exactly once.
  const int changesBefore = changes;
  main.sync([&] { checker->setAutomaticChecks(false); });
  EXPECT_FALSE(checker->automaticChecks());
  EXPECT_EQ(settings.values.at(std::string(kAutomaticUpdateChecksKey)), SettingValue{false});
  EXPECT_EQ(changes, changesBefore + 1);
  // Passes the moment the waiting check was due, which shows that switching off cancelled it.
  advance(48h);
  EXPECT_TRUE(fetcher.pending.empty());

  // Switched on again a day and more after the last check: due at once.
  main.sync([&] { checker->setAutomaticChecks(true); });
  main.runUntilIdle();
  EXPECT_EQ(fetcher.pending.size(), 1u);
}

TEST_F(UpdateCheckerTest, AStoredDateInTheFutureWaitsNoMoreThanADay) {
  // Taken literally, a date 30 days ahead would put the next check 31 days away. The wait is
  // capped at 24 hours, so a clock once set wrong cannot stop the checks for long.
  settings.values[std::string(kLastUpdateCheckKey)] = std::int64_t{1'800'000'000 + 30 * 86400};
  auto checker = makeChecker();
  advance(24h);
  EXPECT_EQ(fetcher.pending.size(), 1u);
}

TEST_F(UpdateCheckerTest, UnusableFeedSettingsDisableChecking) {
  struct Case {
    const char* name;
    std::string_view key;
    SettingValue value;
  };
  // Each row replaces one valid setting and leaves the other as it was. The second key is valid
  // Base64 but decodes to 16 bytes, where an Ed25519 key has 32.
  const Case cases[] = {
      {"plain http address", kUpdateFeedURLKey, std::string("http://updates.example/feed.json")},
      {"key of the wrong size", kUpdateFeedKeyKey, base::base64Encode(base::Bytes(16, 1))},
      {"key not Base64", kUpdateFeedKeyKey, std::string("key")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeSettingsStore saved = settings;
    settings.values.insert_or_assign(std::string(c.key), c.value);
    auto checker = makeChecker();
    EXPECT_FALSE(checker->canCheck());
    // The request is made although canCheck() is false, since checkNow() itself must refuse and
    // not rely on a disabled button.
    main.sync([&] { checker->checkNow(); });
    main.advance(48h);
    EXPECT_TRUE(fetcher.urls.empty());
    // The checker works on this store, so it is destroyed before the saved settings are put back
    // for the next row.
    checker.reset();
    settings = saved;
  }
}

TEST_F(UpdateCheckerTest, AnAnswerAfterTheCheckerIsGoneIsDropped) {
  settings.values[std::string(kAutomaticUpdateChecksKey)] = false;
  auto checker = makeChecker();
  main.sync([&] { checker->checkNow(); });
  // The fetcher still holds the completion at this point, so answer() below calls it with no
  // checker left. It must notice this and touch nothing of the old object.
  checker.reset();
  fetcher.answer(key.feed(kRelease));
  main.runUntilIdle();
  EXPECT_TRUE(outcomes.empty());
}

// The program carries no feed of its own: until the settings name one, nothing is checked, automatically or
// on request, and nothing fails every day.
TEST_F(UpdateCheckerTest, WithoutAConfiguredFeedNothingIsChecked) {
  // Removes one setting at a time, because either one missing must be enough to stop checking.
  for (const auto missing : {kUpdateFeedURLKey, kUpdateFeedKeyKey}) {
    SCOPED_TRACE(missing);
    fakes::FakeSettingsStore saved = settings;
    settings.values.erase(std::string(missing));
    auto checker = makeChecker();
    EXPECT_FALSE(checker->configured());
    EXPECT_FALSE(checker->canCheck());
    // The user's choice is reported as it is, even though it has no effect without a feed.
    EXPECT_TRUE(checker->automaticChecks());
    main.sync([&] { checker->checkNow(); });
    main.sync([&] { checker->setAutomaticChecks(false); });
    // With a feed configured and no earlier check, switching on would start one at once; here it
    // must not.
    main.sync([&] { checker->setAutomaticChecks(true); });
    advance(72h);
    EXPECT_TRUE(fetcher.urls.empty());
    // Even the explicit request ends silently and is not reported as a failed check.
    EXPECT_TRUE(outcomes.empty());
    checker.reset();
    settings = saved;
  }
  // Both set: the first automatic check runs at once.
  auto checker = makeChecker();
  EXPECT_TRUE(checker->configured());
  main.runUntilIdle();
  EXPECT_EQ(fetcher.urls.size(), 1u);
}

// ---- Over HTTPS on loopback ----

struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

// A self-signed certificate for 127.0.0.1, with its key, as PEM.
struct TestCertificate {
  std::string certificatePem;
  std::string keyPem;

  static TestCertificate make(const char* ipAddress) {
    // This key serves TLS alone and has nothing to do with the key that signs feeds.
    Pkey key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, X509Deleter> certificate(X509_new());
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    // Valid from an hour ago to an hour from now, which leaves room for small clock differences
    // during the run.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test feed"), -1, -1, 0);
    // Issuer and subject are the same name, and the certificate's own key signs it below, which
    // makes it self-signed.
    X509_set_issuer_name(certificate.get(), name);
    X509V3_CTX context;
    X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
    // A client that connects to an IP address compares it with this entry and not with the common
    // name, so the argument decides which address the certificate is good for.
    const std::string san = std::string("IP:") + ipAddress;
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, san.c_str());
    X509_add_ext(certificate.get(), extension, -1);
    X509_EXTENSION_free(extension);
    // The certificate is its own trust anchor, so it is marked as an authority.
    X509_EXTENSION* basic = X509V3_EXT_conf_nid(nullptr, &context, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(certificate.get(), basic, -1);
    X509_EXTENSION_free(basic);
    // The signature covers everything set above, so this must come last.
    X509_sign(certificate.get(), key.get(), EVP_sha256());

    TestCertificate result;
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate.get());
    // Draining also empties the buffer; otherwise the key text below would start with the
    // certificate.
    result.certificatePem = drain(bio);
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    result.keyPem = drain(bio);
    BIO_free(bio);
    return result;
  }

 private:
  static std::string drain(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // The data pointer refers to the buffer's own memory, so the text is copied before the reset.
    std::string text(data, static_cast<std::size_t>(size));
    (void)BIO_reset(bio);
    return text;
  }
};

// Serves one fixed HTTP answer to every connection, on a queue of its own, on 127.0.0.1 and port 0.
class LoopbackHttpsServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor is already bound and listening when the
  // constructor ends, so url() can read the real port at once.
  LoopbackHttpsServer(const TestCertificate& certificate, std::string response)
      : response_(std::move(response)), acceptor_(queue_.context(), {asio::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain(asio::buffer(certificate.certificatePem));
    tls_.use_private_key(asio::buffer(certificate.keyPem), asio::ssl::context::pem);
    // Accepting starts after the certificate and key are loaded, and on the queue, where the
    // handlers run too.
    queue_.post([this] { accept(); });
  }
  ~LoopbackHttpsServer() {
    // Closing on the queue keeps it from running alongside a handler. The waiting accept then ends
    // with an error and does not start another.
    queue_.sync([this] { acceptor_.close(); });
  }

  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + std::string(path);
  }

 private:
  void accept() {
    acceptor_.async_accept([this](const std::error_code& error, asio::ip::tcp::socket socket) {
      if (error) return;
      // The handlers share ownership of the stream, so the connection lives until the last of them
      // has finished.
      auto stream = std::make_shared<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(socket), tls_);
      stream->async_handshake(asio::ssl::stream_base::server, [this, stream](const std::error_code& failed) {
        if (failed) return;
        auto request = std::make_shared<std::string>();
        // Reads up to the blank line that ends the request headers. What was asked for does not
        // matter, since the answer is fixed.
        asio::async_read_until(*stream, asio::dynamic_buffer(*request), "\r\n\r\n", [this, stream, request](const std::error_code& bad, std::size_t) {
          if (bad) return;
          asio::async_write(*stream, asio::buffer(response_), [stream](const std::error_code&, std::size_t) {
            stream->async_shutdown([stream](const std::error_code&) {});
          });
        });
      });
      // Waits for the next connection at once, without waiting for this one to be served.
      accept();
    });
  }

  std::string response_;
  // Declared before the acceptor, which is built on this queue's context and must be destroyed
  // first.
  base::SerialQueue queue_{"test.https"};
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor_;
};

std::string httpAnswer(const std::string& body, const char* status = "200 OK") {
  // The length always matches the body given here, so a test that wants a truncated answer cuts
  // the finished text.
  return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

class UpdateCheckerHttpsTest : public ::testing::Test {
 protected:
  // Runs one complete user check against a fresh server and waits for its outcome. The server
  // gives the response to any request, and the certificate is the one the fixture holds at the
  // time of the call.
  UpdateChecker::Outcome check(const std::string& response, HttpsFetchOptions options) {
    LoopbackHttpsServer server(certificate, response);
    HttpsFeedFetcher fetcher(std::move(options));
    fakes::FakeSettingsStore settings;
    settings.values[std::string(kUpdateFeedKeyKey)] = key.publicKeyBase64();
    settings.values[std::string(kUpdateFeedURLKey)] = server.url("/feed.json");
    // A promise can be set once, and a second outcome would throw, so automatic checks are off and
    // checkNow() starts the one check.
    settings.values[std::string(kAutomaticUpdateChecksKey)] = false;
    base::SerialQueue main("test.main");
    std::promise<UpdateChecker::Outcome> outcome;
    std::unique_ptr<UpdateChecker> checker;
    // The checker is built, used and destroyed on main, the queue it delivers its outcome on.
    main.sync([&] {
      checker = std::make_unique<UpdateChecker>(
          main, fetcher, settings, AppVersion{"1.4", "27"}, [] { return std::chrono::system_clock::now(); },
          UpdateChecker::Callbacks{{}, [&](const UpdateChecker::Outcome& o) { outcome.set_value(o); }});
      checker->checkNow();
    });
    auto done = outcome.get_future();
    // Longer than the 10 second fetch timeout the tests set, so a stalled fetch comes back as a
    // failed outcome before this wait runs out.
    EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
    main.sync([&] { checker.reset(); });
    return done.get();
  }

  HttpsFetchOptions trusting() const {
    HttpsFetchOptions options;
    // Nothing else vouches for a self-signed certificate, so without this line the connection is
    // refused.
    options.extraTrustedCertificates = certificate.certificatePem;
    options.timeout = 10s;
    return options;
  }

  SigningKey key;
  // Not const, because a test replaces it; check() and trusting() both read the current value.
  TestCertificate certificate = TestCertificate::make("127.0.0.1");
};

TEST_F(UpdateCheckerHttpsTest, ANewerSignedReleaseIsOffered) {
  const auto outcome = check(httpAnswer(key.feed(kRelease)), trusting());
  ASSERT_EQ(outcome.kind, Kind::updateAvailable) << (outcome.error ? outcome.error->description : "");
  EXPECT_EQ(outcome.feed->downloadPage, kRelease.downloadPage);
}

TEST_F(UpdateCheckerHttpsTest, TheSameVersionIsUpToDate) {
  const auto outcome = check(httpAnswer(key.feed({"1.4", "27", kRelease.downloadPage})), trusting());
  EXPECT_EQ(outcome.kind, Kind::upToDate) << (outcome.error ? outcome.error->description : "");
}

TEST_F(UpdateCheckerHttpsTest, AFeedWithABadSignatureIsRejectedAndSaidSo) {
  // The connection is trusted and the feed well formed, but another key signed it. A trusted
  // server does not make up for a wrong signature.
  const auto outcome = check(httpAnswer(SigningKey().feed(kRelease)), trusting());
  ASSERT_EQ(outcome.kind, Kind::failed);
  EXPECT_EQ(outcome.error->code, UpdateError::Code::badSignature);
  EXPECT_NE(outcome.error->description.find("signature"), std::string::npos);
  EXPECT_FALSE(outcome.feed);
}

TEST_F(UpdateCheckerHttpsTest, AnswersThatAreNotAFeedAreNetworkErrors) {
  const std::string feed = key.feed(kRelease);
  struct Case {
    const char* name;
    std::string response;
  };
  // The rows must fail as transport errors, before the body is judged as a feed. The short one
  // promises 10 bytes more than arrive before the connection ends. The large one puts 71,680
  // spaces before a valid signed feed; JSON allows leading spaces, so its size alone can be the
  // reason. The redirect is reported and not followed.
  const std::vector<Case> cases = {
      {"not found", httpAnswer("{}", "404 Not Found")},
      {"redirect", "HTTP/1.1 302 Found\r\nLocation: https://elsewhere.example/\r\nContent-Length: 0\r\n\r\n"},
      {"cut short", httpAnswer(feed).substr(0, httpAnswer(feed).size() - 10)},
      {"too large", httpAnswer(std::string(70 * 1024, ' ') + feed)},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = check(c.response, trusting());
    ASSERT_EQ(outcome.kind, Kind::failed);
    EXPECT_EQ(outcome.error->code, UpdateError::Code::network) << outcome.error->description;
  }
}

TEST_F(UpdateCheckerHttpsTest, AServerWithAnUntrustedCertificateIsNotBelieved) {
  // These options carry no extra certificate. The feed itself is correctly signed, so the failure
  // comes from the connection.
  HttpsFetchOptions options;
  options.timeout = 10s;
  const auto untrusted = check(httpAnswer(key.feed(kRelease)), options);
  ASSERT_EQ(untrusted.kind, Kind::failed);
  EXPECT_EQ(untrusted.error->code, UpdateError::Code::network);

  // Trusted, but made out for another address.
  certificate = TestCertificate::make("127.0.0.2");
  const auto otherName = check(httpAnswer(key.feed(kRelease)), trusting());
  ASSERT_EQ(otherName.kind, Kind::failed);
  EXPECT_EQ(otherName.error->code, UpdateError::Code::network);
}

}  // namespace
}  // namespace velorine::app
