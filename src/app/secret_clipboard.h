#pragma once

#include <cstdint>
#include <string_view>

namespace velorine::app {

// The desktop clipboard as the host model uses it to hand over the pairing link, which holds a one-time
// key: the text is marked for clipboard managers as a secret (x-kde-passwordManagerHint "secret", so they
// keep no history of it), and taken back when nobody replaced it. Main thread.
class SecretClipboard {
 public:
  virtual ~SecretClipboard() = default;

  // Grows with every change of the clipboard, ours included.
  virtual std::int64_t changeCount() const = 0;
  // Replaces the clipboard with this one text, marked as a secret.
  virtual void writeSecretText(std::string_view text) = 0;
  // Empties the clipboard.
  virtual void clear() = 0;
};

}  // namespace velorine::app
