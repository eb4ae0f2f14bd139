// The Avahi advertiser against a real avahi-daemon in a network namespace of the test's own
// (tests/support/avahi-sandbox.sh), found again with avahi-browse as a phone's browser would find it.

#include "platform/avahi/avahi_advertiser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/serial_queue.h"
#include "support/child_process.h"

namespace velorine::platform {
namespace {

using server::AdvertiserEvent;
using server::ServiceDescription;
using Kind = AdvertiserEvent::Kind;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;

// Events as they arrive on the advertiser's queue.
class EventLog {
 public:
  server::ServiceAdvertiser::EventHandler handler() {
    return [this](const AdvertiserEvent& event) {
      const std::lock_guard lock(mutex_);
      events_.push_back(event);
      changed_.notify_all();
    };
  }
  // Waits for an event of `kind`, later than any taken before; none after kWait.
  std::optional<AdvertiserEvent> next(Kind kind) {
    std::unique_lock lock(mutex_);
    std::optional<AdvertiserEvent> found;
    changed_.wait_for(lock, kWait, [&] {
      for (; seen_ < events_.size(); ++seen_) {
        if (events_[seen_].kind == kind) {
          found = events_[seen_++];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<AdvertiserEvent> all() {
    const std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<AdvertiserEvent> events_;
  std::size_t seen_ = 0;
};

struct Resolved {
  std::string name;
  std::string port;
  std::string txt;
};

// avahi-browse -p escapes names: "\032" is a space, "\035" a '#', each as three decimal digits.
std::string unescape(const std::string& text) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() + 1 && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      result += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
      i += 3;
    } else if (text[i] == '\\' && i + 1 < text.size()) {
      result += text[++i];
    } else {
      result += text[i];
    }
  }
  return result;
}

class AvahiAdvertiserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string script = std::string(VELORINE_TEST_SUPPORT_DIR) + "/avahi-sandbox.sh";
    try {
      sandbox_ = std::make_unique<testing::ChildProcess>(std::vector<std::string>{script}, std::vector<std::string>{},
                                                         true);
    } catch (const std::exception& error) {
      return missing(error.what());
    }
    const auto line = sandbox_->readLine(kWait);
    if (!line || line->rfind("bus ", 0) != 0) return missing(line ? *line : "the sandbox printed nothing");
    busAddress_ = line->substr(4);
    // The client library finds the daemon on the system bus named here.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress_.c_str(), 1);
  }

  void missing(const std::string& why) {
    sandbox_.reset();
    if (testing::inCi()) {
      FAIL() << "no Avahi sandbox: " << why;
    } else {
      GTEST_SKIP() << "no Avahi sandbox (needs root for a network namespace, avahi-daemon, dbus-daemon): " << why;
    }
  }

  void command(const std::string& what, const std::string& answer) {
    ASSERT_TRUE(sandbox_->writeLine(what));
    EXPECT_EQ(sandbox_->readLine(kWait), answer);
  }

  // The resolved _velorine._tcp services, as soon as they satisfy `done` (or the last seen after a bounded
  // wait): announcements and withdrawals take the daemon a moment.
  std::vector<Resolved> browseUntil(const std::function<bool(const std::vector<Resolved>&)>& done) {
    std::vector<Resolved> found;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      found.clear();
      const auto result = testing::runCommand({"avahi-browse", "-rtpk", "_velorine._tcp"},
                                              {"DBUS_SYSTEM_BUS_ADDRESS=" + busAddress_}, 10s);
      std::istringstream lines(result.output);
      for (std::string line; std::getline(lines, line);) {
        // =;lo;IPv4;NAME;_velorine._tcp;local;HOST;ADDRESS;PORT;TXT
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, ';');) fields.push_back(field);
        if (fields.size() >= 10 && fields[0] == "=") found.push_back({unescape(fields[3]), fields[8], fields[9]});
      }
      if (done(found)) break;
      std::this_thread::sleep_for(200ms);
    }
    return found;
  }
  std::vector<Resolved> browse(std::size_t count) {
    return browseUntil([count](const auto& found) { return found.size() == count; });
  }

  static ServiceDescription service(std::string name, std::uint16_t port = 51700,
                                    std::string id = "6F1C2B3A-0D4E-4F5A-8B6C-7D8E9F001122") {
    return {std::move(name), "_velorine._tcp", port, {{"id", std::move(id)}, {"v", "8"}}};
  }

  std::unique_ptr<testing::ChildProcess> sandbox_;
  std::string busAddress_;
  base::SerialQueue queue_{"dev.velorine.test-advertiser"};
  EventLog events_;
};

TEST_F(AvahiAdvertiserTest, PhoneFindsTheServiceWithItsTxtRecord) {
  command("start-avahi", "avahi-ready");
  AvahiAdvertiser advertiser(queue_, events_.handler());
  advertiser.start(service("Ayşe's Laptop"));
  const auto registered = events_.next(Kind::registered);
  ASSERT_TRUE(registered) << ::testing::PrintToString(events_.all().size()) << " events, none registered";
  EXPECT_EQ(registered->name, "Ayşe's Laptop");

  const auto found = browse(1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "Ayşe's Laptop");
  EXPECT_EQ(found[0].port, "51700");
  EXPECT_THAT(found[0].txt, ::testing::HasSubstr("\"id=6F1C2B3A-0D4E-4F5A-8B6C-7D8E9F001122\""));
  EXPECT_THAT(found[0].txt, ::testing::HasSubstr("\"v=8\""));

  advertiser.stop();
  EXPECT_TRUE(browse(0).empty()) << "stop withdraws the service";
}

TEST_F(AvahiAdvertiserTest, NameTakenByAnotherServiceMovesToTheNextFreeName) {
  command("start-avahi", "avahi-ready");
  AvahiAdvertiser first(queue_, [](const AdvertiserEvent&) {});
  first.start(service("Studio"));
  ASSERT_EQ(browse(1).size(), 1u);

  // Another computer of the same name: its records differ (port, identifier), so the names conflict.
  AvahiAdvertiser second(queue_, events_.handler());
  second.start(service("Studio", 51701, "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9"));
  const auto renamed = events_.next(Kind::renamed);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->previousName, "Studio");
  EXPECT_EQ(renamed->name, "Studio #2");
  const auto registered = events_.next(Kind::registered);
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->name, "Studio #2");

  std::vector<std::string> names;
  for (const auto& found : browse(2)) names.push_back(found.name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("Studio", "Studio #2"));
}

TEST_F(AvahiAdvertiserTest, MissingDaemonIsWaitedForAndARestartedOneGetsTheServiceAgain) {
  AvahiAdvertiser advertiser(queue_, events_.handler());
  advertiser.start(service("Studio"));
  ASSERT_TRUE(events_.next(Kind::unavailable)) << "no daemon yet";

  command("start-avahi", "avahi-ready");
  ASSERT_TRUE(events_.next(Kind::registered)) << "announced once the daemon appeared";
  EXPECT_EQ(browse(1).size(), 1u);

  command("stop-avahi", "avahi-stopped");
  ASSERT_TRUE(events_.next(Kind::unavailable));
  command("start-avahi", "avahi-ready");
  ASSERT_TRUE(events_.next(Kind::registered)) << "announced again after the daemon's restart";
  EXPECT_EQ(browse(1).size(), 1u);
}

TEST_F(AvahiAdvertiserTest, NothingIsDeliveredAfterStop) {
  AvahiAdvertiser advertiser(queue_, events_.handler());
  advertiser.start(service("Studio"));
  ASSERT_TRUE(events_.next(Kind::unavailable));
  advertiser.stop();

  // Another advertiser that waits for the same daemon: once it is announced, the stopped one has seen the
  // daemon too.
  EventLog otherEvents;
  AvahiAdvertiser other(queue_, otherEvents.handler());
  other.start(service("Other", 51701));
  command("start-avahi", "avahi-ready");
  ASSERT_TRUE(otherEvents.next(Kind::registered));
  queue_.sync([] {});

  const auto found = browse(1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "Other");
  const auto events = events_.all();
  ASSERT_EQ(events.size(), 1u) << "only the unavailable event from before the stop";
}

// Descriptors can run out under a flood of connections just as sharing starts: the advertiser is still
// made, and its start reports the failure through the handler instead of throwing onto the server queue.
TEST(AvahiAdvertiserWithoutDescriptorsTest, StartReportsTheFailure) {
  base::SerialQueue queue{"dev.velorine.test-advertiser"};
  EventLog events;
  // Once with descriptors to spare, so that the sanitizers' first-use set-up is done before they run out.
  std::make_unique<AvahiAdvertiser>(queue, events.handler()).reset();

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor below the lowest free one is taken, so that one as the limit leaves none.
  const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit full = saved;
  full.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &full), 0);
  auto advertiser = std::make_unique<AvahiAdvertiser>(queue, events.handler());
  setrlimit(RLIMIT_NOFILE, &saved);

  queue.sync([&] { advertiser->start({"Ofis", "_velorine._tcp", 51700, {{"v", "8"}}}); });
  const auto failed = events.next(Kind::failed);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->name, "Ofis");
  EXPECT_EQ(failed->description, "could not start the Avahi thread");
  queue.sync([&] {
    advertiser->stop();
    advertiser.reset();
  });
}

// The listener starts the advertiser again at every change of the paired phones. A daemon that cannot be
// reached stays so: the log is told once, not at every start.
TEST(AvahiAdvertiserWithoutABusTest, AProblemThatStaysIsReportedOnce) {
  const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velorine-no-system-bus", 1);
  base::SerialQueue queue{"dev.velorine.test-advertiser"};
  EventLog events;
  auto advertiser = std::make_unique<AvahiAdvertiser>(queue, events.handler());
  for (int start = 0; start < 3; ++start) {
    queue.sync([&] { advertiser->start({"Ofis", "_velorine._tcp", 51700, {{"v", "8"}}}); });
  }
  queue.sync([] {});  // what the starts reported has been delivered
  queue.sync([&] {
    advertiser->stop();
    advertiser.reset();
  });
  previous ? ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous->c_str(), 1) : ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");

  const auto all = events.all();
  ASSERT_EQ(all.size(), 1u) << "events: " << all.size();
  EXPECT_EQ(all[0].kind, Kind::failed);
  // Our own words for it, not the library's ("Daemon not running", which would be wrong besides).
  EXPECT_EQ(all[0].description, "the system bus (D-Bus) is not running, so Avahi cannot be reached");
}

}  // namespace
}  // namespace velorine::platform
