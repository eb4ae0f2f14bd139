// Feeds arbitrary bytes to the shared JSON decoder as every type the host decodes from a peer. Beyond "no
// crash, no leak", every value that decodes must encode again, and its text must be a fixed point: decoding
// and re-encoding it gives the same text (so no accepted value is lost or changed on its way back out).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/client_message.h"
#include "protocol/coding.h"
#include "protocol/host_info.h"
#include "protocol/input_payloads.h"
#include "protocol/media_frames.h"
#include "protocol/quick_command.h"
#include "protocol/transfer_message.h"

namespace velorine::protocol {
namespace {

// The named values and the flag set reach the host only inside messages; this record carries them so they
// are fuzzed before (and besides) the messages that use them.
struct InputFields {
  MouseButton button = MouseButton::left;
  std::optional<ScrollPhase> phase;
  KeyModifiers modifiers;
  std::optional<PencilSample> pencil;
  std::vector<ClipboardItem> items;
  static constexpr auto kFields = std::make_tuple(
      field("button", &InputFields::button), field("phase", &InputFields::phase),
      field("modifiers", &InputFields::modifiers), field("pencil", &InputFields::pencil),
      field("items", &InputFields::items));
};

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

template <class T>
void decodeAs(std::string_view input) {
  auto value = sharedDecoder().decode<T>(input);
  if (!value) return;
  auto text = sharedEncoder().encode(*value);
  if (!text) fail("a decoded value does not encode", input);
  auto again = sharedDecoder().decode<T>(*text);
  if (!again) fail("encoded text does not decode", *text);
  auto textAgain = sharedEncoder().encode(*again);
  if (textAgain != text) fail("re-encoding changed the text", *text);
}

using Decode = void (*)(std::string_view);

// One line per type decoded from a peer.
constexpr Decode kDecoders[] = {
    &decodeAs<ClipboardItem>,
    &decodeAs<std::vector<ClipboardItem>>,
    &decodeAs<PencilSample>,
    &decodeAs<InputFields>,
    &decodeAs<HostKeyboardLayout>,
    &decodeAs<EdgeColors>,
    &decodeAs<WakeTarget>,
    &decodeAs<AudioFrame>,
    &decodeAs<QuickCommand>,
    &decodeAs<TransferMessage>,
    &decodeAs<ClientMessage>,
};

}  // namespace
}  // namespace velorine::protocol

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const auto decode : velorine::protocol::kDecoders) decode(input);
  return 0;
}
