// The watchdog over silent phones and the disconnect action. Both run on the server queue's monotonic
// clock, so a change of the wall clock never cuts a phone or fires the action.

#include <algorithm>
#include <cmath>

#include "base/thread_affinity.h"
#include "server/device_registry.h"
#include "server/host_server.h"

namespace velorine::server {

void HostServer::startWatchdog() {
  base::assertOnQueue(*queue_);
  stopWatchdog();
  nextWatchdogTick_ = queue_->now() + kWatchdogInterval;
  watchdog_ = queue_->postAfter(kWatchdogInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->watchdogTick();
  });
}

void HostServer::stopWatchdog() {
  base::assertOnQueue(*queue_);
  if (watchdog_) watchdog_->cancel();
  watchdog_.reset();
}

void HostServer::watchdogTick() {
  base::assertOnQueue(*queue_);
  // Ticks keep to their 2 s grid: a late tick does not push the later ones back.
  nextWatchdogTick_ += kWatchdogInterval;
  watchdog_ = queue_->postAfter(std::max(base::Clock::duration::zero(), nextWatchdogTick_ - queue_->now()),
                                [weak = weak_from_this()] {
                                  if (auto self = weak.lock()) self->watchdogTick();
                                });

  const auto now = queue_->now();
  // A phone that stops reading what we send is cut like a silent one: its frames would pile up unsent.
  const auto stalled = [](const PeerConnection& connection) { return connection.sendBacklog() > kMaxSendBacklog; };
  for (const auto& [id, entry] : std::map(auxiliary_)) {
    const auto heard = auxiliaryHeard_.find(id);
    if (heard != auxiliaryHeard_.end() && now - heard->second <= kAuxiliarySilenceLimit && !stalled(*entry.connection)) {
      continue;
    }
    // Its table entries go when its closed event comes.
    entry.connection->cancel();
    files_.closeTransfer(id);
  }
  if (client_ && (now - lastHeard_ > kClientSilenceLimit || stalled(*client_->connection))) {
    // Not localized here: the host application translates it through its message table.
    log("Telefon yanıt vermiyor; tuşlar bırakıldı.");
    client_->connection->cancel();
  }
}

void HostServer::setDisconnectAction(DisconnectAction action) {
  base::assertOnQueue(*queue_);
  disconnectAction_ = action;
  if (action == DisconnectAction::none) cancelPendingDisconnect();
}

void HostServer::setDisconnectDelay(double seconds) {
  base::assertOnQueue(*queue_);
  // NaN and negative delays are 0; an endless one is the longest we keep, so that since + delay stays a
  // time the clock can hold.
  disconnectDelay_ = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, kMaxDisconnectDelay);
  if (pendingDisconnect_) schedulePendingDisconnect();
}

void HostServer::clientEnded(const std::optional<std::string>& deviceID) {
  base::assertOnQueue(*queue_);
  if (!deviceID || !listener_ || !services_.registry->device(deviceID) ||
      disconnectAction_ == DisconnectAction::none || !hooks_.onDisconnectAction) {
    return;
  }
  pendingDisconnect_ = PendingDisconnect{*deviceID, queue_->now(), generation()};
  schedulePendingDisconnect();
}

void HostServer::schedulePendingDisconnect() {
  base::assertOnQueue(*queue_);
  if (!pendingDisconnect_) return;
  if (disconnectWork_) disconnectWork_->cancel();
  const auto due = pendingDisconnect_->since + std::chrono::duration_cast<base::Clock::duration>(
                                                   std::chrono::duration<double>(disconnectDelay_));
  disconnectWork_ = queue_->postAfter(
      std::max(base::Clock::duration::zero(), due - queue_->now()),
      [weak = weak_from_this(), record = *pendingDisconnect_] {
        auto self = weak.lock();
        if (!self) return;
        // Used up whatever happens next.
        self->cancelPendingDisconnect();
        if (self->clientDeviceID_ || !self->listener_ || self->generation() != record.generation ||
            self->disconnectAction_ == DisconnectAction::none || !self->services_.registry->device(record.device)) {
          return;
        }
        if (self->hooks_.onDisconnectAction) self->hooks_.onDisconnectAction(self->disconnectAction_);
      });
}

void HostServer::cancelPendingDisconnect() {
  base::assertOnQueue(*queue_);
  if (disconnectWork_) disconnectWork_->cancel();
  disconnectWork_.reset();
  pendingDisconnect_.reset();
}

}  // namespace velorine::server
