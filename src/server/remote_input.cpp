// Remote input from the client: the switch and trust guards, each message to its input-sink operation,
// the dock press, and the pointer update that ends every message carried out.

#include "server/remote_input.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/overloaded.h"
#include "base/thread_affinity.h"
#include "base/unicode.h"
#include "control/input_sink.h"
#include "control/session_checks.h"
#include "server/pointer_stream.h"
#include "server/stream_session.h"
#include "server/window_fit.h"

namespace velorine::server {
namespace {

constexpr std::string_view kNotTrusted = "Mac'te Erişilebilirlik izni yok. Görüntü gelir ama tıklama ve yazı gitmez.";
constexpr std::string_view kTextTooLong = "Metin çok uzun; gönderilmedi.";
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

// Code points of well-formed UTF-8: every byte that does not continue a sequence starts one.
std::size_t codePoints(std::string_view utf8) {
  std::size_t count = 0;
  for (const char c : utf8) count += (static_cast<std::uint8_t>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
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
  stopTyping();
  services_.input->releaseAll();
}

void RemoteInput::switchedOff() {
  base::assertOnQueue(server_.queue());
  dockPress_.reset();
  // The text in progress stops here; what waited behind it meets the switch that is now off.
  if (typing_) typingEnded(false);
  services_.input->releaseAll();
}

void RemoteInput::releaseAll() {
  base::assertOnQueue(server_.queue());
  stopTyping();
  services_.input->releaseAll();
}

void RemoteInput::stopTyping() {
  typing_.reset();
  waiting_.clear();
  waitingTextBytes_ = 0;
}

void RemoteInput::handleInput(const protocol::ClientMessage& message) {
  base::assertOnQueue(server_.queue());
  if (typing_) {
    const auto* text = std::get_if<protocol::client::Text>(&message);
    // A text too long is refused at once rather than held until its turn.
    if (text && server_.inputAllowed() && trusted() && !acceptableLength(text->value)) return;
    if (!wait(message, text ? text->value.size() : 0) && text && text->isGuarded()) {
      server_.sendToClient(protocol::server::GuardedTextRejected{});
    }
    return;
  }
  if (!server_.inputAllowed()) return;
  if (!trusted()) {
    server_.sendToClient(protocol::server::Status{false, stream_.streaming(), std::string(kNotTrusted)});
    return;
  }
  if (!performInput(message)) return;
  inputDone();
}

void RemoteInput::inputDone() {
  if (dockPress_ && !stillOnPress(*services_.input, dockPress_->point)) dockPress_.reset();
  pointer_.sendIfChanged();
}

void RemoteInput::handleDictate(const Link& from, const protocol::client::Dictate& dictate) {
  base::assertOnQueue(server_.queue());
  const bool allowed = server_.inputAllowed() && trusted();
  if (typing_) {
    if (allowed && !acceptableLength(dictate.text)) {
      server_.send(from, protocol::server::DictationResult{dictate.id, false});
    } else if (!wait(std::pair{from, dictate}, dictate.text.size())) {
      server_.send(from, protocol::server::DictationResult{dictate.id, false});
    }
    return;
  }
  if (!allowed || !acceptableLength(dictate.text)) {
    server_.send(from, protocol::server::DictationResult{dictate.id, false});
    return;
  }
  beginTyping(dictate.text, true, std::pair{from, dictate.id});
}

bool RemoteInput::acceptableLength(std::string_view text) {
  if (text.size() <= kMaxTextCharacters || codePoints(text) <= kMaxTextCharacters) return true;
  server_.sendStatus(std::string(kTextTooLong));
  return false;
}

bool RemoteInput::wait(Waiting waiting, std::size_t textBytes) {
  if (waiting_.size() >= kMaxWaitingMessages || waitingTextBytes_ + textBytes > kMaxWaitingTextBytes) return false;
  waiting_.emplace_back(std::move(waiting), textBytes);
  waitingTextBytes_ += textBytes;
  return true;
}

void RemoteInput::beginTyping(std::string_view text, bool guarded,
                              std::optional<std::pair<Link, base::Uuid>> dictation) {
  typing_ = Typing{++typingCount_, std::string(text), {}, 0, guarded, std::move(dictation)};
  auto& typing = *typing_;
  // Slices end at character boundaries, so a character (a Windows line end included) is never cut.
  std::size_t characters = 0;
  for (const auto character : base::graphemes(typing.text)) {
    if (++characters % kSliceCharacters == 0) {
      typing.sliceEnds.push_back(static_cast<std::size_t>(character.data() + character.size() - typing.text.data()));
    }
  }
  if (typing.sliceEnds.empty() || typing.sliceEnds.back() != typing.text.size()) {
    typing.sliceEnds.push_back(typing.text.size());
  }
  // Even the first slice is a task of its own: what is already queued behind this message waits for it,
  // and a text that follows a text never types from inside the one before.
  server_.queue().post(server_.whileAlive([this, number = typing.number] { typeNextSlice(number); }));
}

void RemoteInput::typeNextSlice(std::uint64_t number) {
  base::assertOnQueue(server_.queue());
  if (!typing_ || typing_->number != number) return;
  auto& typing = *typing_;
  const std::size_t begin = typing.slice == 0 ? 0 : typing.sliceEnds[typing.slice - 1];
  const auto slice = std::string_view(typing.text).substr(begin, typing.sliceEnds[typing.slice] - begin);
  auto& input = *services_.input;
  // The guard is asked again for every slice, before its first key and around each chunk.
  const bool typed = typing.guarded ? input.typeGuardedText(slice, sessionUnlocked()) : input.typeText(slice);
  if (!typed || ++typing.slice == typing.sliceEnds.size()) return typingEnded(typed);
  server_.queue().post(server_.whileAlive([this, number] { typeNextSlice(number); }));
}

void RemoteInput::typingEnded(bool typed) {
  const auto typing = std::move(*typing_);
  typing_.reset();
  if (typing.dictation) {
    server_.send(typing.dictation->first, protocol::server::DictationResult{typing.dictation->second, typed});
    if (typed) stream_.noteInput();
  } else if (typed || !typing.guarded) {
    // What plain typing could not type is not reported.
    stream_.noteInput();
    inputDone();
  } else {
    server_.sendToClient(protocol::server::GuardedTextRejected{});
  }
  // What waited follows in order, until it holds a text of its own.
  while (!typing_ && !waiting_.empty()) {
    auto [next, bytes] = std::move(waiting_.front());
    waiting_.pop_front();
    waitingTextBytes_ -= bytes;
    std::visit(base::Overloaded{
                   [this](const protocol::ClientMessage& message) { handleInput(message); },
                   [this](const std::pair<Link, protocol::client::Dictate>& d) { handleDictate(d.first, d.second); },
               },
               next);
  }
}

std::function<bool()> RemoteInput::sessionUnlocked() const {
  return [session = services_.session] { return session && session->sessionLock() == control::LockState::unlocked; };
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
            // Ends when the typing does (typingEnded).
            if (acceptableLength(m.value)) beginTyping(m.value, m.isGuarded(), std::nullopt);
            return false;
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
