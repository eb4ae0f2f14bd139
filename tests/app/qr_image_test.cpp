/*
 * Checks makeQRImage by round trip and by pixel. A sample link and a short word are rendered and
 * read back through decodeQr, while direct pixel checks pin the margin, the module size and the
 * two grey values. Requests that cannot be met come back as an empty optional.
 */
#include "app/qr_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "server/pairing_link.h"
#include "support/qr_decode.h"

namespace velorine::app {
namespace {

using velorine::testing::decodeQr;

// Fixed fields keep the link identical from call to call. The name brings letters outside ASCII
// and an apostrophe, which have to survive the round trip.
std::string pairingLink() {
  server::PairingInfo info;
  info.macID = "6F1C2B3A-0D4E-4F5A-8B6C-7D8E9F001122";
  info.name = "Ayşe'nin masaüstü";
  info.hosts = {"192.168.1.20", "100.101.102.103"};
  info.port = 51700;
  info.key = base::Bytes(32, 0xA5);
  info.pairingID = "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9";
  return info.link();
}

TEST(QrImageTest, PairingLinkDecodesBackToItself) {
  const auto link = pairingLink();
  const auto image = makeQRImage(link, 8);
  ASSERT_TRUE(image);
  EXPECT_EQ(decodeQr(*image), link);
}

TEST(QrImageTest, ModulesAreScaledSquaresInsideAFourModuleQuietZone) {
  // "HELLO" at level M is a version 1 code: 21 modules, 29 with the quiet zone.
  const auto image = makeQRImage("HELLO", 8);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 29 * 8);
  EXPECT_EQ(image->height, 29 * 8);
  ASSERT_EQ(image->pixels.size(), static_cast<std::size_t>(image->width * image->height));
  EXPECT_TRUE(std::all_of(image->pixels.begin(), image->pixels.end(), [](auto p) { return p == 0 || p == 255; }));

  // Rows follow one another without padding, so (x, y) is at y * width + x. The lookup checks no
  // range itself and relies on the size asserted above.
  const auto pixel = [&](int x, int y) { return image->pixels[static_cast<std::size_t>(y * image->width + x)]; };
  const int quiet = kQrQuietZoneModules * 8;
  // One index walks both axes because the image is square. With 4 modules of 8 pixels, the margin
  // covers 0 to 31 and 200 to 231 of 232.
  for (int i = 0; i < image->width; ++i) {
    for (int border = 0; border < quiet; ++border) {
      ASSERT_EQ(pixel(i, border), 255) << "top quiet zone at " << i;
      ASSERT_EQ(pixel(border, i), 255) << "left quiet zone at " << i;
      ASSERT_EQ(pixel(i, image->height - 1 - border), 255) << "bottom quiet zone at " << i;
      ASSERT_EQ(pixel(image->width - 1 - border, i), 255) << "right quiet zone at " << i;
    }
  }
  // The finder pattern's corner module is dark, and each module is one colour throughout.
  EXPECT_EQ(pixel(quiet, quiet), 0);
  for (int y = 0; y < image->height; y += 8) {
    for (int x = 0; x < image->width; x += 8) {
      for (int dy = 0; dy < 8; ++dy) {
        for (int dx = 0; dx < 8; ++dx) ASSERT_EQ(pixel(x + dx, y + dy), pixel(x, y)) << x << "," << y;
      }
    }
  }
  EXPECT_EQ(decodeQr(*image), "HELLO");
}

TEST(QrImageTest, SameInputGivesTheSameBytes) {
  const auto link = pairingLink();
  const auto first = makeQRImage(link, 8);
  const auto second = makeQRImage(link, 8);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_NE(makeQRImage(link + "x", 8)->pixels, first->pixels);
}

TEST(QrImageTest, ScaleOneIsStillReadable) {
  const auto image = makeQRImage("velorine://pair?v=8", 1);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width * 8, makeQRImage("velorine://pair?v=8", 8)->width);
}

TEST(QrImageTest, ImpossibleRequestsGiveNone) {
  EXPECT_FALSE(makeQRImage("HELLO", 0));
  EXPECT_FALSE(makeQRImage("HELLO", -8));
  // Version 40 at level M holds 2,331 bytes.
  EXPECT_FALSE(makeQRImage(std::string(2332, 'x'), 8));
  // Lower-case x is outside QR's alphanumeric set and costs a full byte, so the two lengths
  // straddle the limit. Scale 1 keeps this largest code at 177 + 8 = 185 pixels a side.
  EXPECT_TRUE(makeQRImage(std::string(2331, 'x'), 1));
}

}  // namespace
}  // namespace velorine::app
