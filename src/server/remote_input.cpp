// Remote input from the client: the switch and trust guards, each message to its input-sink operation,
// the dock press, and the pointer update that ends every message carried out.

#include "server/remote_input.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/overloaded.h"
#include "base/thread_affinity.h"
#include "control/input_sink.h"
#include "control/session_checks.h"
#include "server/pointer_stream.h"
#include "server/stream_session.h"
#include "server/window_fit.h"

namespace velorine::server {
namespace {

constexpr std::string_view kNotTrusted = "Mac'te Erişilebilirlik izni yok. Görüntü gelir ama tıklama ve yazı gitmez.";
// A press and its release within this many points are on the same spot.
constexpr double kDockPressRadius = 4.0;

// The pointer is still where the dock press went down, and no modifier turned it into something else.
bool stillOnPress(control::InputSink& input, const control::Point& point) {
  if (!input.modifierFlags().empty()) return false;
  const auto now = input.position();
  return std::hypot(now.x - point.x, now.y - point.y) <= kDockPressRadius;
}

bool contains(const control::Rect& rect, const control::Point& point) {
  return point.x >= rect.minX() && point.x < rect.maxX() && point.y >= rect.minY() && point.y < rect.maxY();
}

// A scroll the sink can carry: finite deltas that round into 32 bits. Anything else is a scroll of no
// meaningful size, and is dropped.
bool postableScroll(double delta) {
  constexpr double kLow = std::numeric_limits<std::int32_t>::min();
  constexpr double kHigh = std::numeric_limits<std::int32_t>::max();
  const double rounded = std::round(delta);
  return std::isfinite(delta) && rounded >= kLow && rounded <= kHigh;
}

}  // namespace

RemoteInput::RemoteInput(ServerContext& server, Services services, StreamSession& stream, PointerStream& pointer,
                         WindowFit& window)
    : server_(server), services_(std::move(services)), stream_(stream), pointer_(pointer), window_(window) {}

void RemoteInput::clientLeft() {
  base::assertOnQueue(server_.queue());
  dockPress_.reset();
  services_.input->releaseAll();
}

void RemoteInput::switchedOff() {
  base::assertOnQueue(server_.queue());
  dockPress_.reset();
  services_.input->releaseAll();
}

void RemoteInput::releaseAll() {
  base::assertOnQueue(server_.queue());
  services_.input->releaseAll();
}

void RemoteInput::handleInput(const protocol::ClientMessage& message) {
  base::assertOnQueue(server_.queue());
  if (!server_.inputAllowed()) return;
  if (!trusted()) {
    server_.sendToClient(protocol::server::Status{false, stream_.streaming(), std::string(kNotTrusted)});
    return;
  }
  if (!performInput(message)) return;
  if (dockPress_ && !stillOnPress(*services_.input, dockPress_->point)) dockPress_.reset();
  pointer_.sendIfChanged();
}

void RemoteInput::handleDictate(const Link& from, const protocol::client::Dictate& dictate) {
  base::assertOnQueue(server_.queue());
  const bool accepted =
      server_.inputAllowed() && trusted() && services_.input->typeGuardedText(dictate.text, sessionUnlocked());
  server_.send(from, protocol::server::DictationResult{dictate.id, accepted});
  if (accepted) stream_.noteInput();
}

std::function<bool()> RemoteInput::sessionUnlocked() const {
  return [session = services_.session] { return session && session->sessionIsActiveAndUnlocked(); };
}

bool RemoteInput::performInput(const protocol::ClientMessage& message) {
  namespace c = protocol::client;
  auto& input = *services_.input;
  const auto noteInput = [this] { stream_.noteInput(); };
  return std::visit(
      base::Overloaded{
          [&](const c::MoveBy& m) {
            input.moveBy(m.dx, m.dy);
            return true;
          },
          [&](const c::MoveTo& m) {
            input.moveTo(m.x, m.y, m.pencil);
            return true;
          },
          [&](const c::Button& m) {
            const bool left = m.button == protocol::MouseButton::left;
            if (left && m.down) dockPress_ = dockApplicationAtPress();
            input.button(m.button, m.down);
            if (left && !m.down) releaseDockPress();
            return true;
          },
          [&](const c::Click& m) {
            // A click is a press and its release at once: no distance to check.
            const auto press =
                m.button == protocol::MouseButton::left ? dockApplicationAtPress() : std::optional<DockPress>();
            input.click(m.button, m.count);
            if (press) selectFromDock(*press);
            return true;
          },
          [&](const c::Scroll& m) {
            if (postableScroll(m.dx) && postableScroll(m.dy)) input.scroll(m.dx, m.dy, m.phase);
            return true;
          },
          [&](const c::Key& m) {
            input.key(m.code, m.down);
            if (m.down) noteInput();
            return true;
          },
          [&](const c::Shortcut& m) {
            input.shortcut(m.code, m.modifiers);
            noteInput();
            return true;
          },
          [&](const c::Text& m) {
            if (!m.isGuarded()) {
              input.typeText(m.value);  // what it could not type is not reported
              noteInput();
              return true;
            }
            if (!input.typeGuardedText(m.value, sessionUnlocked())) {
              server_.sendToClient(protocol::server::GuardedTextRejected{});
              return false;
            }
            noteInput();
            return true;
          },
          [&](const c::ReleaseAll&) {
            dockPress_.reset();
            input.releaseAll();
            return true;
          },
          // The dispatch hands over the nine input cases only.
          [](const auto&) { return false; },
      },
      message);
}

std::optional<RemoteInput::DockPress> RemoteInput::dockApplicationAtPress() {
  base::assertOnQueue(server_.queue());
  const auto shared = server_.target();
  if (!shared || !shared->selectWindow) return std::nullopt;
  if (!services_.input->modifierFlags().empty()) return std::nullopt;
  const auto point = services_.input->position();
  if (!contains(shared->bounds, point) || !services_.dockApplicationAtPoint) return std::nullopt;
  auto bundleID = services_.dockApplicationAtPoint(point);
  if (!bundleID) return std::nullopt;
  return DockPress{point, std::move(*bundleID), shared->selectWindow};
}

void RemoteInput::releaseDockPress() {
  base::assertOnQueue(server_.queue());
  const auto press = std::exchange(dockPress_, std::nullopt);
  if (press && stillOnPress(*services_.input, press->point)) selectFromDock(*press);
}

void RemoteInput::selectFromDock(const DockPress& press) {
  base::assertOnQueue(server_.queue());
  if (window_.fitted()) window_.restore(true, std::nullopt);
  // The host application moves the window on its own time; the server neither waits nor hears back.
  server_.postToMain([select = press.select, bundleID = press.bundleID] {
    select(control::WorkspaceAppSelection{control::WorkspaceAppSelection::Dock{bundleID}});
  });
}

}  // namespace velorine::server
