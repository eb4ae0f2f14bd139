#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velorine::server {

// A DNS-SD service to announce on the local network.
struct ServiceDescription {
  std::string name;  // the instance name people see, e.g. the computer's name
  std::string type;  // e.g. "_velorine._tcp"
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;  // key=value entries, in order

  bool operator==(const ServiceDescription&) const = default;
};

// What happened to the advertisement. Delivered on the executor the advertiser was given, never after
// stop() or destruction.
struct AdvertiserEvent {
  enum class Kind {
    registered,   // the service is announced under `name`
    renamed,      // another host had `previousName`; the service now tries `name`
    unavailable,  // no mDNS daemon answers; the advertiser waits for one and announces when it appears
    failed,       // the daemon refused the service (`description` says why); nothing is announced
  };
  Kind kind = Kind::registered;
  std::string name;
  std::string previousName;
  std::string description;

  bool operator==(const AdvertiserEvent&) const = default;
};

// Announces one service at a time on the local network by DNS-SD. The listener uses it while it listens.
// Call it from one thread at a time; it does its network work elsewhere and reports through its handler.
class ServiceAdvertiser {
 public:
  using EventHandler = std::function<void(const AdvertiserEvent&)>;

  virtual ~ServiceAdvertiser() = default;

  // Announces `service`, replacing what was announced before. Never fails: problems arrive as events, and
  // a missing daemon is waited for.
  virtual void start(ServiceDescription service) = 0;
  // Withdraws the announcement. Events that were on their way are dropped.
  virtual void stop() = 0;
};

}  // namespace velorine::server
