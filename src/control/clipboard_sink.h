#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/input_payloads.h"

namespace velorine::control {

// The server's access to the desktop clipboard; every operation runs on the main thread.
class ClipboardSink {
 public:
  virtual ~ClipboardSink() = default;

  // Grows with every change of the clipboard, the server's own writes included.
  virtual std::int64_t changeCount() const = 0;

  // The clipboard's items in order (images as PNG, texts as text; an item with neither is skipped, so the
  // list may be empty, as it is when nobody holds the clipboard), or nothing when they cannot be offered:
  // its items cannot be had, more than 10 items, an image that cannot be decoded or exceeds 8192 pixels a
  // side, more than 10 MiB in all, or a clipboardContent message with them that would not fit one frame.
  virtual std::optional<std::vector<protocol::ClipboardItem>> read() = 0;

  // Replaces the clipboard with these items. Nothing on success, else the text for the phone: "Bir resim
  // okunamadı; hiçbir şey kopyalanmadı." (the clipboard is left untouched) or "Mac panosuna yazılamadı.".
  virtual std::optional<std::string> write(const std::vector<protocol::ClipboardItem>& items) = 0;
};

}  // namespace velorine::control
