/*
 * Writes the curtain's record of sound changes as JSON text and reads it back, rejecting the whole
 * list when any entry is malformed.
 */
#include "control/curtain_audio.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace velorine::control {

std::string encodeSavedAudio(const std::vector<SavedAudio>& saved) {
  auto list = nlohmann::json::array();
  for (const auto& entry : saved) {
    nlohmann::json object{{"uid", entry.uid}};
    if (entry.stream) object["stream"] = *entry.stream;
    list.push_back(std::move(object));
  }
  return list.dump();
}

std::optional<std::vector<SavedAudio>> decodeSavedAudio(std::string_view text) {
  // With exceptions off, unparsable text yields a discarded value, which the array check below
  // turns into an empty answer.
  const auto list = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) return std::nullopt;
  std::vector<SavedAudio> saved;
  for (const auto& object : list) {
    if (!object.is_object()) return std::nullopt;
    const auto uid = object.find("uid");
    if (uid == object.end() || !uid->is_string()) return std::nullopt;
    SavedAudio entry{uid->get<std::string>(), std::nullopt};
    if (const auto stream = object.find("stream"); stream != object.end()) {
      // Negative and fractional numbers fail the first test. The range is compared in 64 bits
      // before narrowing, since 4294967296 would otherwise turn into stream 0.
      if (!stream->is_number_unsigned() || stream->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
      }
      entry.stream = stream->get<std::uint32_t>();
    }
    saved.push_back(std::move(entry));
  }
  return saved;
}

}  // namespace velorine::control
