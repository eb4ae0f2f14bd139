#pragma once

// What one exchange of clipboard contents with the phone may hold, how the desktop's clipboard is read into
// items, and how the phone's list of items lands on a desktop clipboard. The rules live here, away from the
// toolkit, so that every limit is tested without a display; the adapter only fetches, decodes and encodes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "protocol/input_payloads.h"

namespace velorine::control {

// At most this many items either way.
inline constexpr std::size_t kMaxClipboardItems = 10;
// At most this many bytes in all (10 MiB; exactly this much passes), counted as clipboardItemSize does.
inline constexpr std::uint64_t kMaxClipboardBytes = 10'485'760;
// Pictures the computer offers the phone are converted only up to this many pixels a side: 8192 x 8192 in
// 32 bits is already 256 MiB.
inline constexpr int kMaxClipboardImageSide = 8192;
// What the phone writes may have any shape (a long screenshot, a panorama) as long as it decodes within that
// same memory: at most this many pixels.
inline constexpr std::uint64_t kMaxClipboardImagePixels =
    std::uint64_t{kMaxClipboardImageSide} * std::uint64_t{kMaxClipboardImageSide};

// What a write answers the phone with. Turkish, shown by the phone as they stand.
inline constexpr std::string_view kClipboardImageUnreadable = "Bir resim okunamadı; hiçbir şey kopyalanmadı.";
inline constexpr std::string_view kClipboardWriteRefused = "Mac panosuna yazılamadı.";

// The bytes an item counts for: a text's UTF-8 bytes, an image's encoded bytes.
std::uint64_t clipboardItemSize(const protocol::ClipboardItem& item);
std::uint64_t clipboardSize(const std::vector<protocol::ClipboardItem>& items);

// Whether a picture of this size, on the computer's clipboard, may be converted for the phone.
constexpr bool clipboardImageSizeAllowed(int width, int height) {
  return width > 0 && height > 0 && width <= kMaxClipboardImageSide && height <= kMaxClipboardImageSide;
}
// Whether a picture of this size, written by the phone, may be decoded.
constexpr bool clipboardWriteImageSizeAllowed(int width, int height) {
  return width > 0 && height > 0 &&
         std::uint64_t(width) * std::uint64_t(height) <= kMaxClipboardImagePixels;
}

// The desktop's clipboard as the reader sees it: a list of entries, each offering some of three formats,
// whose data is fetched only when asked for (fetching may mean asking another program). Main thread.
class ClipboardSource {
 public:
  enum class Format { png, tiff, text };

  virtual ~ClipboardSource() = default;
  // How many entries the clipboard holds (an empty clipboard holds none); nothing when it cannot tell.
  virtual std::optional<std::size_t> entryCount() = 0;
  virtual bool offers(std::size_t entry, Format format) = 0;
  // The entry's data in a format it offers (a text in UTF-8); nothing when its owner gives none.
  virtual std::optional<base::Bytes> data(std::size_t entry, Format format) = 0;
  // A TIFF picture as PNG; nothing when it does not decode, is larger than clipboardImageSizeAllowed lets
  // through (checked before its pixels are decoded wherever the format tells its size first), or the PNG
  // cannot be made. Called only with at most kMaxClipboardBytes.
  virtual std::optional<base::Bytes> tiffAsPng(base::ByteView tiff) = 0;
};

// The clipboard's entries as items, in order: an entry with a PNG gives those bytes unchanged, else one
// with a TIFF gives it as PNG, else one with a text gives the text; an entry with none of them is skipped,
// so an empty clipboard gives an empty list. Nothing when the whole clipboard cannot be offered: the entries
// cannot be listed or are more than kMaxClipboardItems, an entry's data cannot be had, a TIFF is larger than
// kMaxClipboardBytes or cannot be converted, the items come to more than kMaxClipboardBytes, or the
// `clipboardContent` message carrying them would make a frame of more than protocol::kMaxFrameLength bytes.
std::optional<std::vector<protocol::ClipboardItem>> readClipboard(ClipboardSource& source);

// A desktop clipboard holds one entry in several formats (X11's CLIPBOARD does), while the phone sends a
// list: the texts land as one text, joined by line breaks in their order, and the first image as the
// entry's picture; a list of texts alone has no picture, and one of images alone no text.
struct ClipboardEntry {
  std::optional<std::string> text;
  const base::Bytes* image = nullptr;  // points into the items it was made from
};
ClipboardEntry clipboardEntryFor(const std::vector<protocol::ClipboardItem>& items);

}  // namespace velorine::control
