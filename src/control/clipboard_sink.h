#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "protocol/input_payloads.h"

namespace velorine::control {

// The server's access to the desktop clipboard. Every operation is called on the main thread; what takes
// long (decoding a picture the phone sent) runs elsewhere, so the main thread stays free for other work.
class ClipboardSink {
 public:
  // Items made ready for the clipboard by prepare(); what a sink keeps in it is its own.
  class Prepared {
   public:
    virtual ~Prepared() = default;
  };
  // The items ready for write(), or the text for the phone.
  using Preparation = base::Expected<std::shared_ptr<const Prepared>, std::string>;

  virtual ~ClipboardSink() = default;

  // Grows with every change of the clipboard, the server's own writes included.
  virtual std::int64_t changeCount() const = 0;

  // The clipboard's items in order (images as PNG, texts as text; an item with neither is skipped, so the
  // list may be empty, as it is when nobody holds the clipboard), or nothing when they cannot be offered:
  // its items cannot be had, more than 10 items, an image that cannot be decoded or exceeds 8192 pixels a
  // side, more than 10 MiB in all, or a clipboardContent message with them that would not fit one frame.
  virtual std::optional<std::vector<protocol::ClipboardItem>> read() = 0;

  // Returns at once. Makes the items ready for the clipboard away from the main thread (a picture of
  // 8192 x 8192 decodes for seconds): the picture the clipboard keeps (clipboardEntryFor's) is decoded, every
  // other one only looked at. Then calls `ready` on the main thread with the items ready for write(), or with
  // "Bir resim okunamadı; hiçbir şey kopyalanmadı." when a picture cannot be read. Preparations run one at a
  // time, in the order asked; `ready` is not called once the sink is gone.
  virtual void prepare(std::vector<protocol::ClipboardItem> items, std::function<void(Preparation)> ready) = 0;

  // Replaces the clipboard with what prepare() made. Nothing on success, else the text for the phone:
  // "Mac panosuna yazılamadı.".
  virtual std::optional<std::string> write(const Prepared& prepared) = 0;
};

}  // namespace velorine::control
