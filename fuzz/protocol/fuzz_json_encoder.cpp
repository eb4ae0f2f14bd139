// Gives arbitrary bytes to the shared JSON encoder, as a string, as an object key and, when they are a JSON
// text, as the document they hold: its text must be what the library's own dump writes, byte for byte
// (strings that need no escape take a shorter path through the encoder than the rest).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "protocol/coding.h"

namespace velorine::protocol {
namespace {

struct RawJson {
  Json value;
};

}  // namespace

template <>
struct Codec<RawJson> {
  static void encode(const RawJson& raw, Json& out) { out = raw.value; }
};

namespace {

void expectLibraryText(const Json& json) {
  const auto ours = sharedEncoder().encode(RawJson{json});
  const auto library = json.dump(-1, ' ', false, Json::error_handler_t::replace);
  base::Bytes frame = {0xAB};
  const bool appended = sharedEncoder().encodeAppending(RawJson{json}, frame);
  if (ours != library || !appended || std::string(frame.begin() + 1, frame.end()) != library || frame[0] != 0xAB) {
    std::fprintf(stderr, "encoder wrote %s\nlibrary wrote %s\n", ours.value_or("(nothing)").c_str(), library.c_str());
    std::abort();
  }
}

}  // namespace
}  // namespace velorine::protocol

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velorine::protocol::Json;
  const std::string text(reinterpret_cast<const char*>(data), size);
  velorine::protocol::expectLibraryText(Json(text));
  velorine::protocol::expectLibraryText(Json::object({{text, Json::array({text, 1})}}));
  // Both writers recurse into nested values; no message nests anywhere near this deep.
  if (std::count(text.begin(), text.end(), '[') + std::count(text.begin(), text.end(), '{') > 256) return 0;
  const Json document = Json::parse(text, nullptr, false);
  if (!document.is_discarded()) velorine::protocol::expectLibraryText(document);
  return 0;
}
