/*
 * Turns a desktop clipboard into the phone's list of items and folds such a list back into one
 * desktop entry. Reading is all or nothing: one entry that fails, or one limit passed, refuses the
 * whole clipboard. The raw data is limited while it is collected, the encoded message only once
 * the list is complete.
 */
#include "control/clipboard_content.h"

#include <utility>
#include <variant>

#include "protocol/coding.h"
#include "protocol/constants.h"
#include "protocol/server_message.h"

namespace velorine::control {
namespace {

using Format = ClipboardSource::Format;

// The frame that would carry `items` to the phone: length field, kind byte and the message's JSON (a
// message that cannot be encoded goes out empty).
std::uint64_t contentFrameSize(std::vector<protocol::ClipboardItem>& items) {
  // The list is moved into the message for encoding and then taken back, so the caller still has
  // its items afterwards.
  protocol::ServerMessage message = protocol::server::ClipboardContent{std::move(items), std::nullopt};
  const std::optional<std::string> json = protocol::sharedEncoder().encode(message);
  items = std::move(std::get<protocol::server::ClipboardContent>(message).items);
  return protocol::kFrameHeaderLength + 1 + (json ? json->size() : 0);
}

}  // namespace

std::uint64_t clipboardItemSize(const protocol::ClipboardItem& item) {
  return std::visit([](const auto& value) -> std::uint64_t { return value.value.size(); }, item);
}

std::uint64_t clipboardSize(const std::vector<protocol::ClipboardItem>& items) {
  std::uint64_t total = 0;
  for (const auto& item : items) total += clipboardItemSize(item);
  return total;
}

std::optional<std::vector<protocol::ClipboardItem>> readClipboard(ClipboardSource& source) {
  const std::optional<std::size_t> count = source.entryCount();
  // The limit applies to entries before any is skipped: eleven entries are refused even if some
  // offer none of the formats.
  if (!count || *count > kMaxClipboardItems) return std::nullopt;

  std::vector<protocol::ClipboardItem> items;
  std::uint64_t total = 0;
  for (std::size_t entry = 0; entry < *count; ++entry) {
    if (source.offers(entry, Format::png)) {
      auto png = source.data(entry, Format::png);
      if (!png) return std::nullopt;
      items.emplace_back(protocol::ClipboardImage{std::move(*png)});
    } else if (source.offers(entry, Format::tiff)) {
      const auto tiff = source.data(entry, Format::tiff);
      if (!tiff || tiff->size() > kMaxClipboardBytes) return std::nullopt;
      auto png = source.tiffAsPng(*tiff);
      if (!png) return std::nullopt;
      items.emplace_back(protocol::ClipboardImage{std::move(*png)});
    } else if (source.offers(entry, Format::text)) {
      auto text = source.data(entry, Format::text);
      if (!text) return std::nullopt;
      items.emplace_back(protocol::ClipboardText{std::string(base::asText(*text))});
    } else {
      // Going on here keeps the count below from adding the previous item twice, or from calling
      // back() on an empty list.
      continue;
    }
    // Counting entry by entry ends the reading early: after 6 MiB and 5 MiB, a third entry is
    // never fetched.
    total += clipboardItemSize(items.back());
    if (total > kMaxClipboardBytes) return std::nullopt;
  }
  // Within 10 MiB of data, a text of characters that JSON escapes can still outgrow one frame.
  if (contentFrameSize(items) > protocol::kMaxFrameLength) return std::nullopt;
  return items;
}

ClipboardEntry clipboardEntryFor(const std::vector<protocol::ClipboardItem>& items) {
  ClipboardEntry entry;
  for (const auto& item : items) {
    if (const auto* text = std::get_if<protocol::ClipboardText>(&item)) {
      // Presence decides, not length: an empty text followed by "a" gives a line break and then
      // "a".
      if (entry.text) {
        *entry.text += '\n';
        *entry.text += text->value;
      } else {
        entry.text = text->value;
      }
    } else if (!entry.image) {
      entry.image = &std::get<protocol::ClipboardImage>(item).value;
    }
  }
  return entry;
}

}  // namespace velorine::control
