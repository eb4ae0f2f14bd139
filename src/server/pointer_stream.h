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

// The pointer stream to the client: its place 60 times a second (`cursor`) and its image four times a
// second (`cursorImage`), each sent only when it changed. Server queue, like every concern; it runs from
// the client's hello until the client leaves.
class PointerStream final : public ServerConcern {
 public:
  static constexpr std::chrono::nanoseconds kInterval{1'000'000'000 / 60};
  static constexpr std::int64_t kImageEveryTicks = 15;
  static constexpr double kThreshold = 0.0002;

  PointerStream(ServerContext& server, std::shared_ptr<control::CursorProvider> cursor);

  // The new client's stream: its first tick sends the place, and its first fetch the image, whatever the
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

  void scheduleTick(base::Clock::time_point due);
  void tick(base::Clock::time_point due);
  void fetchImage();
  void imageFetched(std::optional<control::CursorImage> image);

  ServerContext& server_;
  const std::shared_ptr<control::CursorProvider> cursor_;
  std::optional<base::Timer> timer_;
  std::optional<Position> last_;
  std::optional<control::CursorImage> lastImage_;
  std::int64_t ticks_ = 0;  // counts pointer ticks for the server's life
};

}  // namespace velorine::server
