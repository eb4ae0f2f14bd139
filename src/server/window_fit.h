#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/executor.h"
#include "control/geometry.h"
#include "server/server_concern.h"
#include "server/server_context.h"

namespace velorine::workspace {
class WindowArranger;
struct WindowFitResult;
}  // namespace velorine::workspace

namespace velorine::server {

// Fitting the front window to the phone's screen ("fitWindow"), following it while it is fitted, and
// putting it back.
//
// The window work is the arranger's, asked on the main thread (it answers there, once the window manager has
// placed the window); this concern asks for it with the server's hop and keeps, on the server queue, the
// fitted window's frame as last seen and the timer that watches it twice a second. Every change of that
// frame is told to the phone as a `windowFit` message. A fit whose answer arrives for a client that is no
// longer the one that asked (or after a stop) is undone and told to nobody.
//
// Server queue, like every concern. A window is put back when the client leaves, when the shared target
// changes, before a dock press or an application command brings another application forward, and by the
// server's stop.
class WindowFit final : public ServerConcern {
 public:
  static constexpr std::string_view kUnsupportedText = "Bu Mac pencere uydurmayı desteklemiyor.";
  static constexpr std::string_view kInputOffText = "Mac'te uzaktan kontrol kapalı; pencere boyutlandırılamaz.";
  static constexpr std::string_view kInvalidSizeText = "Pencere için geçersiz boyut.";
  static constexpr std::string_view kClosedText = "Uydurulan pencere kapandı.";
  static constexpr std::string_view kRestoredLog = "Pencere eski boyutuna döndü.";
  // The phone's side below which no window is fitted, the side a request is capped at, and the factor the
  // capped size is enlarged by so the window fills the phone at a readable scale.
  static constexpr double kMinimumSide = 50;
  static constexpr double kMaximumSide = 4000;
  static constexpr double kEnlargement = 1.25;
  static constexpr std::chrono::milliseconds kCheckInterval{500};

  WindowFit(ServerContext& server, std::shared_ptr<workspace::WindowArranger> windows);

  // The client's "fitWindow": fit the front window to width × height (the phone's points), or put the
  // fitted one back. Always answered with a `windowFit` message, at once or after the main thread's fit.
  void handleFitWindow(bool enabled, double width, double height);
  bool fitted() const { return frame_.has_value(); }
  // Puts a fitted window back (logged, the arranger asked on the main thread); with `notify`, tells the
  // phone that no window is fitted, with `message` if given, whether one was or not.
  void restore(bool notify, std::optional<std::string> message);

  void clientLeft() override;
  void serverStopped() override {}

 private:
  void windowFitted(ConnectionId asker, std::int64_t generation, workspace::WindowFitResult result,
                    std::optional<control::Rect> current);
  void startTimer();
  void scheduleCheck(base::Clock::time_point due);
  void check();
  void checked(std::uint64_t epoch, std::optional<control::Rect> current);
  void sendWindowFit(const std::optional<control::Rect>& frame, std::optional<std::string> app,
                     std::optional<std::string> message);
  void sendInactive(std::optional<std::string> message);

  ServerContext& server_;
  const std::shared_ptr<workspace::WindowArranger> windows_;  // optional
  std::optional<control::Rect> frame_;  // the window fitted to the phone as last seen, while one is
  std::optional<base::Timer> timer_;    // the check of the fitted window, while one is fitted
  // Counts fits and restores: a check that was asked before one of them reads a window that may be gone.
  std::uint64_t epoch_ = 0;
};

}  // namespace velorine::server
