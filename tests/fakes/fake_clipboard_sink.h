#pragma once

// A ClipboardSink over an in-memory clipboard. A successful write replaces `content` and bumps the change
// counter, as the real clipboard does for the host's own writes; every write is recorded.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/clipboard_sink.h"

namespace velorine::fakes {

class FakeClipboardSink final : public control::ClipboardSink {
 public:
  std::int64_t count = 0;
  // What read() offers; nothing means the clipboard cannot be offered.
  std::optional<std::vector<protocol::ClipboardItem>> content;
  // When set, write() fails with this text and leaves the clipboard untouched.
  std::optional<std::string> writeError;

  std::vector<std::vector<protocol::ClipboardItem>> writes;
  int reads = 0;
  mutable int countReads = 0;  // how often changeCount was asked

  // Changes the clipboard as a local program would.
  void setLocally(std::vector<protocol::ClipboardItem> items) {
    content = std::move(items);
    ++count;
  }

  std::int64_t changeCount() const override {
    ++countReads;
    return count;
  }
  std::optional<std::vector<protocol::ClipboardItem>> read() override {
    ++reads;
    return content;
  }
  std::optional<std::string> write(const std::vector<protocol::ClipboardItem>& items) override {
    writes.push_back(items);
    if (writeError) return writeError;
    content = items;
    ++count;
    return std::nullopt;
  }
};

}  // namespace velorine::fakes
