#pragma once

// A ClipboardSink over an in-memory clipboard. A successful write replaces `content` and bumps the change
// counter, as the real clipboard does for the host's own writes; every write is recorded. A preparation is
// ready at once, or, with `holdPreparations`, when the test finishes it (a picture still decoding).

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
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
  // When set, prepare() refuses every list with this text.
  std::optional<std::string> prepareError;
  // When set, write() fails with this text and leaves the clipboard untouched.
  std::optional<std::string> writeError;
  // When set, preparations wait for finishPreparation().
  bool holdPreparations = false;

  std::vector<std::vector<protocol::ClipboardItem>> writes;
  int prepares = 0;
  int reads = 0;
  mutable int countReads = 0;  // how often changeCount was asked

  struct Items final : Prepared {
    explicit Items(std::vector<protocol::ClipboardItem> list) : items(std::move(list)) {}
    std::vector<protocol::ClipboardItem> items;
  };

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
  void prepare(std::vector<protocol::ClipboardItem> items, std::function<void(Preparation)> ready) override {
    ++prepares;
    held_.emplace_back(std::move(items), std::move(ready));
    if (!holdPreparations) finishPreparation();
  }
  std::optional<std::string> write(const Prepared& prepared) override {
    const auto& items = static_cast<const Items&>(prepared).items;
    writes.push_back(items);
    if (writeError) return writeError;
    content = items;
    ++count;
    return std::nullopt;
  }

  // Preparations waiting to be finished.
  std::size_t preparing() const { return held_.size(); }
  // Finishes the oldest waiting preparation, as the sink's helper would (call it on the main thread).
  void finishPreparation() {
    if (held_.empty()) return;
    auto [items, ready] = std::move(held_.front());
    held_.pop_front();
    if (prepareError) return ready(base::Unexpected{*prepareError});
    ready(std::shared_ptr<const Prepared>(std::make_shared<Items>(std::move(items))));
  }

 private:
  std::deque<std::pair<std::vector<protocol::ClipboardItem>, std::function<void(Preparation)>>> held_;
};

}  // namespace velorine::fakes
