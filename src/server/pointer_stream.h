#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/executor.h"
#include "control/cursor_provider.h"
#include "server/server_concern.h"
#include "server/server_context.h"

namespace velorine::server {

// The pointer stream to the client: its place at most 60 times a second (`cursor`) and its image at most
// four times a second (`cursorImage`), each sent only when it changed. Server queue, like every concern; it
// runs from the client's hello until the client leaves. While the provider announces changes the stream
// looks only after one, on the same 60 Hz and 4 Hz steps, so a resting pointer costs no wakeup; a provider
// that cannot announce is asked on every step.
class PointerStream final : public ServerConcern {
 public:
  static constexpr std::chrono::nanoseconds kInterval{1'000'000'000 / 60};
  static constexpr std::int64_t kImageEveryTicks = 15;
  static constexpr std::chrono::nanoseconds kImageInterval = kInterval * kImageEveryTicks;
  static constexpr double kThreshold = 0.0002;

  PointerStream(ServerContext& server, std::shared_ptr<control::CursorProvider> cursor);
  ~PointerStream() override;
  PointerStream(const PointerStream&) = delete;
  PointerStream& operator=(const PointerStream&) = delete;

  // The new client's stream: its first look sends the place, and its first fetch the image, whatever the
  // last client saw.
  void start();
  // Sends `cursor` when the pointer moved by at least kThreshold of the target or crossed its edge.
  void sendIfChanged();

  void clientLeft() override;
  void serverStopped() override {}

 private:
  struct Position {
    double x = 0;
    double y = 0;
    bool visible = false;
  };
  // One kind of look (the place or the image): when it last ran and the one waiting, if any.
  struct Step {
    std::optional<base::Timer> timer;
    std::optional<base::Clock::time_point> last;
    void cancel();
  };

  // Asked on a timer.
  void scheduleTick(base::Clock::time_point due);
  void tick(base::Clock::time_point due);
  // Told by the provider.
  void changed(control::CursorProvider::Change change);
  void lookSoon(Step& step, base::Clock::duration interval, void (PointerStream::*look)());
  void stopFollowing();

  void fetchImage();
  void imageFetched(std::optional<control::CursorImage> image);

  ServerContext& server_;
  const std::shared_ptr<control::CursorProvider> cursor_;
  bool following_ = false;  // the provider announces changes to this client's stream
  std::optional<base::Timer> timer_;  // the ticks while the provider cannot announce
  Step place_;
  Step image_;
  std::optional<Position> last_;
  std::optional<control::CursorImage> lastImage_;
  std::int64_t ticks_ = 0;  // counts pointer ticks for the server's life
};

}  // namespace velorine::server
