// The phone's clipboard over real TLS on loopback through the whole host server: with remote input off a
// write is refused with the text the phone shows and nothing reaches the clipboard; with it on, the items are
// written and the phone reads them back.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "control/clipboard_content.h"
#include "e2e/end_to_end.h"
#include "fakes/fake_clipboard_sink.h"
#include "server/clipboard_exchange.h"
#include "server/host_server.h"

namespace velorine::testing {
namespace {

using protocol::ClipboardImage;
using protocol::ClipboardItem;
using protocol::ClipboardText;
using protocol::server::ClipboardContent;
using protocol::server::ClipboardResult;

std::optional<streaming::PixelBuffer> grey(const protocol::UnitRect&) {
  auto buffer = streaming::PixelBuffer::allocate(64, 64);
  for (int y = 0; y < 64; ++y) std::fill(buffer.row(y), buffer.row(y) + 64 * 4, std::uint8_t{128});
  return buffer;
}

template <class M>
std::optional<M> readMessage(Phone& phone) {
  std::optional<M> found;
  phone.readUntil([&](const Phone::Incoming& incoming) {
    if (const auto* m = messageOf<M>(incoming)) found = *m;
    return found.has_value();
  });
  return found;
}

TEST(ClipboardEndToEndTest, WithInputOffAWriteIsRefusedAndNothingWritten) {
  auto sink = std::make_shared<fakes::FakeClipboardSink>();  // used on the host's main queue
  EndToEndHost host({.screen = {64, 64, grey}, .clipboard = sink});
  std::string why;
  auto phone = Phone::connect(host, &why);
  ASSERT_NE(phone, nullptr) << why;
  ASSERT_TRUE(phone->readUntil([](const Phone::Incoming& incoming) { return isSharing(incoming); }));

  const std::vector<ClipboardItem> items{ClipboardText{"merhaba"}, ClipboardImage{base::Bytes(100, 7)}};
  host.server().setInputAllowed(false);
  ASSERT_TRUE(phone->send(protocol::client::Clipboard{items}));
  EXPECT_EQ(readMessage<ClipboardResult>(*phone),
            (ClipboardResult{0, std::string(server::ClipboardExchange::kInputOff)}));
  EXPECT_TRUE(host.main().sync([&] { return sink->writes.empty(); }));

  host.server().setInputAllowed(true);
  ASSERT_TRUE(phone->send(protocol::client::Clipboard{items}));
  EXPECT_EQ(readMessage<ClipboardResult>(*phone), (ClipboardResult{2, std::nullopt}));
  EXPECT_TRUE(host.main().sync([&] { return sink->writes.size() == 1 && sink->writes.front() == items; }));
  ASSERT_TRUE(phone->send(protocol::client::ClipboardRequest{}));
  EXPECT_EQ(readMessage<ClipboardContent>(*phone), (ClipboardContent{items, std::nullopt}));
}

}  // namespace
}  // namespace velorine::testing
