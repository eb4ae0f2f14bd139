#include "platform/avahi/avahi_advertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "protocol/localization.h"

namespace velorine::platform {
namespace {

using server::AdvertiserEvent;

struct StringListDeleter {
  void operator()(AvahiStringList* list) const { avahi_string_list_free(list); }
};

std::string errorText(int error) { return avahi_strerror(error); }

// Why the client could not be made or stopped working: our own words for what a person can see to (no
// system bus, no daemon), Avahi's text after a sentence of ours for the rest.
std::string clientProblem(int error, bool connecting) {
  if (error == AVAHI_ERR_NO_DAEMON) {
    // A client that waits for the daemon (AVAHI_CLIENT_NO_FAIL) is only refused this way when it cannot
    // reach the system bus the daemon is found on.
    return connecting ? protocol::interfaceText("the system bus (D-Bus) is not running, so Avahi cannot be reached")
                      : protocol::interfaceText("the Avahi daemon is not running");
  }
  return protocol::interfaceText("could not reach the Avahi daemon: %@", {errorText(error)});
}

// Holds Avahi's lock while a caller outside its thread touches the client.
class PollLock {
 public:
  explicit PollLock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;
  ~PollLock() { avahi_threaded_poll_unlock(poll_); }

 private:
  AvahiThreadedPoll* poll_;
};

}  // namespace

// Everything below but `delivery` belongs to Avahi's thread while it runs, or to a caller holding its lock.
struct AvahiAdvertiser::State {
  // Events are posted with the generation they were made in and dropped when it has moved on. Shared with
  // the posted tasks, which may run after the advertiser is gone.
  struct Delivery {
    std::atomic<std::uint64_t> generation{0};
    EventHandler handler;
  };

  explicit State(base::Executor& executor) : events(executor) {}

  base::Executor& events;
  std::shared_ptr<Delivery> delivery = std::make_shared<Delivery>();
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  std::optional<server::ServiceDescription> service;  // what should be announced, under its current name
  // The problem reported last, until the service is announced or the daemon answers again. The listener
  // starts the advertiser again at every change of the paired phones; a problem that stays is told once.
  std::optional<std::pair<AdvertiserEvent::Kind, std::string>> lastProblem;

  void report(AdvertiserEvent event) {
    if (event.kind == AdvertiserEvent::Kind::failed || event.kind == AdvertiserEvent::Kind::unavailable) {
      auto problem = std::make_pair(event.kind, event.description);
      if (lastProblem == problem) return;
      lastProblem = std::move(problem);
    } else {
      lastProblem.reset();
    }
    const auto generation = delivery->generation.load();
    events.post([delivery = delivery, generation, event = std::move(event)] {
      if (delivery->generation.load() == generation && delivery->handler) delivery->handler(event);
    });
  }

  void connect() {
    int error = 0;
    client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, &State::clientChanged, this,
                              &error);
    if (client == nullptr) {
      report({AdvertiserEvent::Kind::failed, {}, {}, clientProblem(error, true)});
    } else if (avahi_client_get_state(client) == AVAHI_CLIENT_CONNECTING) {
      reportUnavailable();
    }
  }

  void reportUnavailable() {
    report({AdvertiserEvent::Kind::unavailable, {}, {}, protocol::interfaceText("the Avahi daemon is not running")});
  }

  void withdraw() {
    if (group != nullptr) avahi_entry_group_free(std::exchange(group, nullptr));
  }

  // Adds the service to a fresh group and commits it; a local name collision moves on to the next name.
  void publish(AvahiClient* c) {
    if (!service || avahi_client_get_state(c) != AVAHI_CLIENT_S_RUNNING) return;
    if (group == nullptr) {
      group = avahi_entry_group_new(c, &State::groupChanged, this);
      if (group == nullptr) {
        report({AdvertiserEvent::Kind::failed, service->name, {}, errorText(avahi_client_errno(c))});
        return;
      }
    }
    if (!avahi_entry_group_is_empty(group)) return;

    // Avahi's lists grow at the front: add the entries last to first to publish them in order.
    std::unique_ptr<AvahiStringList, StringListDeleter> txt;
    for (auto entry = service->txt.rbegin(); entry != service->txt.rend(); ++entry) {
      txt.reset(avahi_string_list_add_pair(txt.release(), entry->first.c_str(), entry->second.c_str()));
    }
    int result = AVAHI_ERR_COLLISION;
    while (result == AVAHI_ERR_COLLISION) {
      result = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags{},
                                                    service->name.c_str(), service->type.c_str(), nullptr, nullptr,
                                                    service->port, txt.get());
      if (result == AVAHI_ERR_COLLISION && !rename()) return;
    }
    if (result >= 0) result = avahi_entry_group_commit(group);
    if (result < 0) report({AdvertiserEvent::Kind::failed, service->name, {}, errorText(result)});
  }

  // Moves the service to the next free name ("Name #2", then "Name #3" ...). False when Avahi could not
  // make one (out of memory), which is reported: nothing may throw through Avahi's C callbacks.
  bool rename() {
    char* next = avahi_alternative_service_name(service->name.c_str());
    if (next == nullptr) {
      report({AdvertiserEvent::Kind::failed, service->name, {}, protocol::interfaceText("no other name could be made")});
      return false;
    }
    std::string previous = std::exchange(service->name, next);
    avahi_free(next);
    report({AdvertiserEvent::Kind::renamed, service->name, std::move(previous), {}});
    return true;
  }

  static void clientChanged(AvahiClient* c, AvahiClientState clientState, void* context) {
    auto& self = *static_cast<State*>(context);
    switch (clientState) {
      case AVAHI_CLIENT_S_RUNNING:
        self.lastProblem.reset();  // the daemon answers: a problem from here on is a new one
        self.publish(c);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon is (re)choosing its own host name; the service is announced again once it runs.
        if (self.group != nullptr) avahi_entry_group_reset(self.group);
        break;
      case AVAHI_CLIENT_CONNECTING:
        self.reportUnavailable();
        break;
      case AVAHI_CLIENT_FAILURE:
        if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
          // The daemon went away: the client is dead, so start a new one that waits for it to return.
          self.group = nullptr;  // freed with the client
          avahi_client_free(c);
          self.client = nullptr;
          self.connect();
        } else {
          self.report({AdvertiserEvent::Kind::failed, self.service ? self.service->name : std::string{}, {},
                       clientProblem(avahi_client_errno(c), false)});
        }
        break;
    }
  }

  static void groupChanged(AvahiEntryGroup* g, AvahiEntryGroupState groupState, void* context) {
    auto& self = *static_cast<State*>(context);
    if (g != self.group || !self.service) return;
    switch (groupState) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        self.report({AdvertiserEvent::Kind::registered, self.service->name, {}, {}});
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        avahi_entry_group_reset(g);
        if (self.rename()) self.publish(avahi_entry_group_get_client(g));
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        self.report({AdvertiserEvent::Kind::failed, self.service->name, {},
                     errorText(avahi_client_errno(avahi_entry_group_get_client(g)))});
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }
};

AvahiAdvertiser::AvahiAdvertiser(base::Executor& events, EventHandler handler)
    : state_(std::make_unique<State>(events)) {
  state_->delivery->handler = std::move(handler);
  // Without descriptors for its wake-up pipe or a thread (a flood of connections can take them all) there
  // is no Avahi thread: start() then reports the failure, and the listener goes on unannounced.
  state_->poll = avahi_threaded_poll_new();
  if (state_->poll != nullptr && avahi_threaded_poll_start(state_->poll) < 0) {
    avahi_threaded_poll_free(state_->poll);
    state_->poll = nullptr;
  }
}

AvahiAdvertiser::~AvahiAdvertiser() {
  state_->delivery->generation.fetch_add(1);
  if (state_->poll == nullptr) return;
  avahi_threaded_poll_stop(state_->poll);
  // With the thread stopped nothing else touches the client; freeing it frees its group as well.
  if (state_->client != nullptr) avahi_client_free(state_->client);
  avahi_threaded_poll_free(state_->poll);
}

void AvahiAdvertiser::start(server::ServiceDescription service) {
  if (state_->poll == nullptr) {
    state_->delivery->generation.fetch_add(1);
    state_->report(
        {AdvertiserEvent::Kind::failed, service.name, {}, protocol::interfaceText("could not start the Avahi thread")});
    return;
  }
  const PollLock lock(state_->poll);
  state_->delivery->generation.fetch_add(1);
  state_->withdraw();
  state_->service = std::move(service);
  if (state_->client == nullptr) {
    state_->connect();  // publishes from its callback once the daemon runs
  } else {
    state_->publish(state_->client);
  }
}

void AvahiAdvertiser::stop() {
  if (state_->poll == nullptr) {
    state_->delivery->generation.fetch_add(1);
    return;
  }
  const PollLock lock(state_->poll);
  state_->delivery->generation.fetch_add(1);
  state_->service.reset();
  state_->withdraw();
}

}  // namespace velorine::platform
