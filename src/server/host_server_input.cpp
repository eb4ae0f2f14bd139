// Remote input from the client: the switch and trust guards, each message to its input-sink operation,
// the dock press, and the pointer update that ends every message carried out.

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/overloaded.h"
#include "base/thread_affinity.h"
#include "control/input_sink.h"
#include "server/host_server.h"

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

void HostServer::handleInput(const protocol::ClientMessage& message) {
  base::assertOnQueue(*queue_);
  if (!inputAllowed()) return;
  if (!services_.isTrusted || !services_.isTrusted()) {
    sendToClient(protocol::server::Status{false, streamer_ != nullptr, std::string(kNotTrusted)});
    return;
  }
  if (!performInput(message)) return;
  if (dockPress_ && !stillOnPress(*services_.input, dockPress_->point)) dockPress_.reset();
  sendCursorIfChanged();
}

bool HostServer::performInput(const protocol::ClientMessage& message) {
  namespace c = protocol::client;
  auto& input = *services_.input;
  const auto noteInput = [this] {
    if (streamer_) streamer_->noteInput();
  };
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
              sendToClient(protocol::server::GuardedTextRejected{});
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

std::optional<HostServer::DockPress> HostServer::dockApplicationAtPress() {
  base::assertOnQueue(*queue_);
  const auto shared = target();
  if (!shared || !shared->selectWindow) return std::nullopt;
  if (!services_.input->modifierFlags().empty()) return std::nullopt;
  const auto point = services_.input->position();
  if (!contains(shared->bounds, point) || !services_.dockApplicationAtPoint) return std::nullopt;
  auto bundleID = services_.dockApplicationAtPoint(point);
  if (!bundleID) return std::nullopt;
  return DockPress{point, std::move(*bundleID), shared->selectWindow};
}

void HostServer::releaseDockPress() {
  base::assertOnQueue(*queue_);
  const auto press = std::exchange(dockPress_, std::nullopt);
  if (press && stillOnPress(*services_.input, press->point)) selectFromDock(*press);
}

void HostServer::selectFromDock(const DockPress& press) {
  base::assertOnQueue(*queue_);
  if (windowFitted()) restoreWindow(true, std::nullopt);
  // The host application moves the window on its own time; the server neither waits nor hears back.
  main_->post([select = press.select, bundleID = press.bundleID] {
    select(control::WorkspaceAppSelection{control::WorkspaceAppSelection::Dock{bundleID}});
  });
}

}  // namespace velorine::server
