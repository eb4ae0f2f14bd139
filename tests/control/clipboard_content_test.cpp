/*
 * Checks how clipboard entries become a list of items and how such a list becomes one entry to
 * write. An in-memory source plays the system clipboard: tests fill its entries, readClipboard
 * asks it what is offered and fetches and converts data through it, and the recorded fetches and
 * conversions show what work was done. A read yields a list or nothing at all, so one oversized or
 * unavailable piece discards the rest. The remaining tests cover item sizes, permitted picture
 * dimensions and the merging of a list.
 */
#include "control/clipboard_content.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace velorine::control {
namespace {

using protocol::ClipboardImage;
using protocol::ClipboardItem;
using protocol::ClipboardText;
using Format = ClipboardSource::Format;
using Items = std::vector<ClipboardItem>;

base::Bytes bytes(std::size_t size, std::uint8_t value = 0x42) { return base::Bytes(size, value); }

// A clipboard of entries held in memory. A format whose data is nothing is offered but cannot be had, as
// when the owning program stops answering; what was fetched and converted is recorded.
class MemoryClipboard final : public ClipboardSource {
 public:
  struct Entry {
    // The outer optional says whether the format is offered, the inner one whether its data can be
    // had. An engaged outer holding an empty inner is the owner that no longer answers.
    std::optional<std::optional<base::Bytes>> png, tiff, text;
  };
  // Nothing here means the entries cannot be listed, which differs from an empty vector, a
  // clipboard that is merely empty.
  std::optional<std::vector<Entry>> entries = std::vector<Entry>{};
  // TIFF bytes to PNG; nothing when "it does not decode".
  std::function<std::optional<base::Bytes>(base::ByteView)> convert = [](base::ByteView tiff) {
    // Half the size and filled with 0x50, so a converted image is told apart from the TIFF and
    // from a PNG: 8 bytes of 0x42 become 4 of 0x50.
    return std::optional<base::Bytes>(bytes(tiff.size() / 2, 0x50));
  };
  std::vector<Format> fetched;
  int conversions = 0;

  std::optional<std::size_t> entryCount() override {
    if (!entries) return std::nullopt;
    return entries->size();
  }
  bool offers(std::size_t entry, Format format) override { return slot(entry, format).has_value(); }
  std::optional<base::Bytes> data(std::size_t entry, Format format) override {
    // Recorded before the answer is known, so a fetch that yields nothing counts too.
    fetched.push_back(format);
    // The dereference needs a slot that is offered, so a reader must ask offers() first.
    return *slot(entry, format);
  }
  std::optional<base::Bytes> tiffAsPng(base::ByteView tiff) override {
    ++conversions;
    return convert(tiff);
  }

 private:
  std::optional<std::optional<base::Bytes>>& slot(std::size_t entry, Format format) {
    // Needs listed entries; at() throws for an index past the end.
    auto& e = entries->at(entry);
    return format == Format::png ? e.png : format == Format::tiff ? e.tiff : e.text;
  }
};

using Entry = MemoryClipboard::Entry;
// The bytes engage both optional levels: offered and available.
Entry text(std::string_view value) { return {.text = base::toBytes(value)}; }
Entry png(base::Bytes value) { return {.png = std::move(value)}; }
Entry tiff(base::Bytes value) { return {.tiff = std::move(value)}; }
std::vector<Entry> texts(std::size_t count) { return std::vector<Entry>(count, text("x")); }

TEST(ClipboardRead, LimitsAndOrder) {
  std::string exactlyTenMiB;  // "ş" is two bytes in UTF-8
  for (std::size_t i = 0; i < kMaxClipboardBytes / 2; ++i) exactlyTenMiB += "ş";
  // Escaped as \u0001 in JSON: six bytes each, so 3 MiB of them outgrow a frame.
  const std::string escaped(3 * 1024 * 1024, '\x01');

  struct Case {
    const char* name;
    std::optional<std::vector<Entry>> entries;
    std::optional<Items> expected;
  } cases[] = {
      {"an empty clipboard gives an empty list", std::vector<Entry>{}, Items{}},
      {"entries that cannot be listed give nothing", std::nullopt, std::nullopt},
      {"one text", texts(1), Items{ClipboardText{"x"}}},
      {"ten texts", texts(10), Items(10, ClipboardText{"x"})},
      {"eleven texts give nothing", texts(11), std::nullopt},
      {"entries keep their order",
       std::vector<Entry>{png(bytes(3)), text("a"), tiff(bytes(8))},
       Items{ClipboardImage{bytes(3)}, ClipboardText{"a"}, ClipboardImage{bytes(4, 0x50)}}},
      {"a PNG comes before a TIFF and a text of the same entry",
       std::vector<Entry>{{.png = bytes(5), .tiff = bytes(6), .text = base::toBytes("t")}},
       Items{ClipboardImage{bytes(5)}}},
      {"a TIFF comes before a text", std::vector<Entry>{{.tiff = bytes(6), .text = base::toBytes("t")}},
       Items{ClipboardImage{bytes(3, 0x50)}}},
      {"an entry of none of the formats is skipped", std::vector<Entry>{Entry{}, text("a"), Entry{}},
       Items{ClipboardText{"a"}}},
      {"entries of none of the formats alone give an empty list", std::vector<Entry>{Entry{}, Entry{}}, Items{}},
      {"exactly 10 MiB of text in UTF-8 bytes", std::vector<Entry>{text(exactlyTenMiB)},
       Items{ClipboardText{exactlyTenMiB}}},
      {"one byte more gives nothing", std::vector<Entry>{text(exactlyTenMiB), text("x")}, std::nullopt},
      {"images and texts add up", std::vector<Entry>{png(bytes(kMaxClipboardBytes - 1)), text("ab")}, std::nullopt},
      {"a text the frame cannot carry gives nothing", std::vector<Entry>{text(escaped)}, std::nullopt},
      {"data its owner does not give makes the whole read fail",
       std::vector<Entry>{text("a"), {.text = std::optional<base::Bytes>{}}}, std::nullopt},
      {"an unreadable PNG fails the same way", std::vector<Entry>{{.png = std::optional<base::Bytes>{}}}, std::nullopt},
      {"a TIFF over 10 MiB gives nothing", std::vector<Entry>{tiff(bytes(kMaxClipboardBytes + 1))}, std::nullopt},
      {"a TIFF of exactly 10 MiB is converted", std::vector<Entry>{tiff(bytes(kMaxClipboardBytes))},
       Items{ClipboardImage{bytes(kMaxClipboardBytes / 2, 0x50)}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryClipboard clipboard;
    clipboard.entries = c.entries;
    const auto items = readClipboard(clipboard);
    // ASSERT, because the comparison below dereferences both sides.
    ASSERT_EQ(items.has_value(), c.expected.has_value());
    // Compared inside EXPECT_TRUE, so a mismatch prints the item count and not megabytes of
    // content.
    if (items) EXPECT_TRUE(*items == *c.expected) << items->size() << " items";
  }
}

TEST(ClipboardRead, FetchesOnlyTheFormatItTakes) {
  MemoryClipboard clipboard;
  clipboard.entries = std::vector<Entry>{{.png = bytes(5), .tiff = bytes(6), .text = base::toBytes("t")}};
  ASSERT_TRUE(readClipboard(clipboard));
  EXPECT_EQ(clipboard.fetched, std::vector<Format>{Format::png});
  EXPECT_EQ(clipboard.conversions, 0);

  // A TIFF too large is refused before it is decoded.
  clipboard.entries = std::vector<Entry>{tiff(bytes(kMaxClipboardBytes + 1))};
  EXPECT_FALSE(readClipboard(clipboard));
  // The counter was never reset, so this covers both reads.
  EXPECT_EQ(clipboard.conversions, 0);

  // Eleven entries are refused before any is fetched.
  clipboard.fetched.clear();
  clipboard.entries = texts(11);
  EXPECT_FALSE(readClipboard(clipboard));
  EXPECT_TRUE(clipboard.fetched.empty());
}

TEST(ClipboardRead, ATiffThatCannotBeConvertedFailsTheWholeClipboard) {
  MemoryClipboard clipboard;
  clipboard.entries = std::vector<Entry>{text("a"), tiff(bytes(10))};
  clipboard.convert = [](base::ByteView) { return std::optional<base::Bytes>{}; };
  // The text before the TIFF was readable, but the read gives no partial list.
  EXPECT_FALSE(readClipboard(clipboard));
}

TEST(ClipboardItems, SizesCountUtf8BytesAndImageBytes) {
  // ğ and ç take two bytes each: 1 + 2 + 1 + 2 = 6.
  EXPECT_EQ(clipboardItemSize(ClipboardText{"ağaç"}), 6u);
  EXPECT_EQ(clipboardItemSize(ClipboardImage{bytes(7)}), 7u);
  EXPECT_EQ(clipboardSize({ClipboardText{"ş"}, ClipboardImage{bytes(3)}}), 5u);

}

// What the computer offers is converted up to 8192 pixels a side; what the phone writes may have any shape
// within the pixels (the memory) of 8192 x 8192: a long screenshot, a panorama.
TEST(ClipboardItems, PictureSizesAllowedToBeOfferedAndToBeWritten) {
  // 8192 x 8192 is 67108864 pixels: 1170 x 57000 = 66690000 fits, 8193 x 8192 = 67117056 does not.
  // 65536 x 65536 is 2^32, which would wrap to 0 in 32 bits, and -1 x -1 multiplies to 1, so the
  // product must be wide and each side must be positive by itself.
  struct Case {
    int width, height;
    bool offered, written;
  } cases[] = {
      {8192, 8192, true, true},   {1, 1, true, true},         {8193, 1, false, true},
      {1, 8193, false, true},     {1170, 57000, false, true}, {40000, 1600, false, true},
      {1, 67108864, false, true}, {8193, 8192, false, false}, {1, 67108865, false, false},
      {65536, 65536, false, false}, {0, 5, false, false},     {5, 0, false, false},
      {-1, -1, false, false},     {2147483647, 2147483647, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    EXPECT_EQ(clipboardImageSizeAllowed(c.width, c.height), c.offered);
    EXPECT_EQ(clipboardWriteImageSizeAllowed(c.width, c.height), c.written);
  }
}

TEST(ClipboardWrite, AListLandsAsOneEntryOfJoinedTextsAndTheFirstImage) {
  // Same length but different values, so taking the second image would show.
  const base::Bytes first = bytes(3, 1), second = bytes(3, 2);
  struct Case {
    const char* name;
    Items items;
    // Each gap between texts adds one break, so "a", "" and "c\n" give a, break, break, c, break:
    // an empty text keeps its line and a trailing break survives.
    std::optional<std::string> text;
    const base::Bytes* image;
  } cases[] = {
      {"one text", {ClipboardText{"a"}}, "a", nullptr},
      {"texts are joined by line breaks in order",
       {ClipboardText{"a"}, ClipboardText{""}, ClipboardText{"c\n"}},
       "a\n\nc\n",
       nullptr},
      {"an image alone has no text", {ClipboardImage{first}}, std::nullopt, &first},
      {"the first image is the picture", {ClipboardImage{first}, ClipboardText{"t"}, ClipboardImage{second}}, "t",
       &first},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ClipboardEntry entry = clipboardEntryFor(c.items);
    EXPECT_EQ(entry.text, c.text);
    // Both pointers must agree on null before either is dereferenced.
    ASSERT_EQ(entry.image != nullptr, c.image != nullptr);
    if (entry.image) EXPECT_EQ(*entry.image, *c.image);
  }
}

}  // namespace
}  // namespace velorine::control
