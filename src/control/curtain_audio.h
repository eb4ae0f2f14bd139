#pragma once

// What the privacy curtain does to the computer's sound, and the record it keeps to undo it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velorine::control {

// One change the curtain made to the sound output. The room must hear nothing while the phone keeps hearing
// everything, so the sound is not muted: what plays is moved to a silent output of the curtain's own, whose
// sound the phone's audio is recorded from.
struct SavedAudio {
  std::string uid;  // the output the sound played into (its persistent name)
  // A stream that was moved off `uid`; absent: `uid` was the default output and the curtain's replaced it.
  std::optional<std::uint32_t> stream;

  friend bool operator==(const SavedAudio&, const SavedAudio&) = default;
};

// The list as it is kept in the settings: a JSON array of {"uid": text, "stream": integer}, "stream" left
// out when absent, in the order the changes were made.
std::string encodeSavedAudio(const std::vector<SavedAudio>& saved);
// Nothing when `text` is not such a list.
std::optional<std::vector<SavedAudio>> decodeSavedAudio(std::string_view text);

// The computer's sound output as the curtain needs it. Main thread; each call is answered before it returns.
class CurtainAudio {
 public:
  virtual ~CurtainAudio() = default;

  // Moves what plays on the current default output, and the default itself, to the curtain's silent output,
  // unless `saved` already holds that output. The changes made, in order; empty when nothing changed.
  virtual std::vector<SavedAudio> silence(const std::vector<SavedAudio>& saved) = 0;
  // Undoes `entries`, in the order given: moves each stream still on the curtain's output back, makes each
  // saved default the default again, skipping outputs and streams that are gone. Afterwards the curtain's
  // silent output is removed (anything still on it falls back to the default). False when the sound server
  // could not be reached, so the list must be kept for another try.
  virtual bool restore(const std::vector<SavedAudio>& entries) = 0;
  // Whether what the default output plays reaches no one in the room.
  virtual bool isSilenced(const std::vector<SavedAudio>& saved) = 0;
  // `changed` runs on the main thread whenever the default output may have changed or a new stream began,
  // until `unwatch`.
  virtual void watch(std::function<void()> changed) = 0;
  virtual void unwatch() = 0;
};

}  // namespace velorine::control
