#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <QMetaObject>

#include "app/secret_clipboard.h"

namespace velorine::app::ui {

// The desktop clipboard (CLIPBOARD on X11, never the primary selection) through QClipboard. The change count
// grows with every change Qt announces for it: at once for our own writes, and when another program takes
// the clipboard. GUI thread, after the QGuiApplication.
//
// A secret still on the clipboard goes with the object: Qt hands what its application owns at exit to the
// desktop's clipboard manager, which would keep the key past the program's life. That only works while the
// application exists; an owner that may outlive it takes the secret back itself before (HostModel does at
// quit).
class QtSecretClipboard final : public SecretClipboard {
 public:
  // The MIME type and value that tell clipboard managers to keep no history of the item.
  static constexpr char kPasswordHintType[] = "x-kde-passwordManagerHint";
  static constexpr char kPasswordHintValue[] = "secret";

  QtSecretClipboard();
  ~QtSecretClipboard() override;
  QtSecretClipboard(const QtSecretClipboard&) = delete;
  QtSecretClipboard& operator=(const QtSecretClipboard&) = delete;

  std::int64_t changeCount() const override { return changes_; }
  void writeSecretText(std::string_view text) override;
  void clear() override;

 private:
  std::int64_t changes_ = 0;
  std::optional<std::int64_t> secretAt_;  // the count our last secret left, while nothing else replaced it
  QMetaObject::Connection watch_;
};

}  // namespace velorine::app::ui
