// The server's clipboard exchange over the real X11 clipboard: the server queue on virtual time, its main
// thread the Qt event loop with the program's clipboard adapter, the phone a scripted connection and the
// other program xclip. What the phone writes is what xclip pastes; what xclip copies reaches the watching
// phone once; the phone's own write is not sent back; turning the watch off and on leaves one timer.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/ui/clipboard_x11_support.h"
#include "app/ui/qt_clipboard.h"
#include "app/ui/qt_main_executor.h"
#include "server/host_server_fixture.h"

namespace velorine::app::ui {
namespace {

using namespace clipboard_testing;
using namespace std::chrono_literals;
using protocol::ClipboardImage;
using protocol::ClipboardItem;
using protocol::ClipboardText;
using protocol::server::ClipboardContent;
using protocol::server::ClipboardResult;
namespace c = protocol::client;

// The adapter, counting how often the server asks for the change count: once per watch tick.
class CountingClipboard final : public control::ClipboardSink {
 public:
  QtClipboard real;
  mutable int asked = 0;
  std::int64_t changeCount() const override {
    ++asked;
    return real.changeCount();
  }
  std::optional<std::vector<ClipboardItem>> read() override { return real.read(); }
  void prepare(std::vector<ClipboardItem> items, std::function<void(Preparation)> ready) override {
    real.prepare(std::move(items), std::move(ready));
  }
  std::optional<std::string> write(const Prepared& prepared) override { return real.write(prepared); }
};

class ClipboardExchangeX11Test : public server::testing::HostServerTest {
 public:
  std::shared_ptr<CountingClipboard> clipboard;
  std::unique_ptr<OtherProgram> other;
  server::testing::Connection client;

  void SetUp() override {
    VELORINE_CLIPBOARD_DESKTOP_OR_SKIP();
    clipboard = std::make_shared<CountingClipboard>();
    other = std::make_unique<OtherProgram>();
    auto s = services();
    s.main = std::make_shared<QtMainExecutor>();
    s.clipboard = clipboard;
    makeServer(std::move(s));
    client = connectClient(pairedDevice());
  }
  void TearDown() override {
    if (!server) return;
    HostServerTest::TearDown();
    client.reset();
    server.reset();
    other.reset();
    clipboard.reset();
  }

  // Runs the server queue and the Qt event loop until neither has anything left for a moment.
  void exchange() {
    const auto until = std::chrono::steady_clock::now() + 200ms;
    while (std::chrono::steady_clock::now() < until) {
      run();
      pump();
    }
  }
  void tick(int seconds = 1) {
    for (int i = 0; i < seconds; ++i) {
      advance(1s);
      exchange();
    }
  }
  std::vector<ClipboardContent> contents() const { return client->sent<ClipboardContent>(); }
};

TEST_F(ClipboardExchangeX11Test, WhatThePhoneWritesIsWhatAnotherProgramPastes) {
  const QByteArray png = encodeImage(picture());
  client->receive(c::Clipboard{{ClipboardText{"telefondan"}, ClipboardImage{toBytes(png)}}});
  exchange();
  EXPECT_EQ(client->sent<ClipboardResult>(), (std::vector<ClipboardResult>{{2, std::nullopt}}));
  EXPECT_EQ(other->pastes("UTF8_STRING"), QByteArray("telefondan"));
  const auto pasted = other->pastes("image/png");
  ASSERT_TRUE(pasted);
  EXPECT_TRUE(samePixels(QImage::fromData(*pasted, "PNG"), picture()));
}

TEST_F(ClipboardExchangeX11Test, WhatAnotherProgramCopiesReachesTheWatchingPhoneOnce) {
  ASSERT_TRUE(other->copies("UTF8_STRING", "there before"));
  client->receive(c::ClipboardWatch{true});
  exchange();
  tick(2);
  EXPECT_TRUE(contents().empty()) << "what was there when the watch began";

  ASSERT_TRUE(other->copies("UTF8_STRING", "kopyalandı"));
  tick(3);
  EXPECT_EQ(contents(), (std::vector<ClipboardContent>{{{ClipboardText{"kopyalandı"}}, std::nullopt}}));

  const QByteArray png = encodeImage(picture(3, 3));
  ASSERT_TRUE(other->copies("image/png", png));
  tick(3);
  ASSERT_EQ(contents().size(), 2u);
  EXPECT_EQ(contents().back(), (ClipboardContent{{ClipboardImage{toBytes(png)}}, std::nullopt}));
}

TEST_F(ClipboardExchangeX11Test, ThePhonesOwnWriteIsNotSentBack) {
  client->receive(c::ClipboardWatch{true});
  exchange();
  tick();
  client->receive(c::Clipboard{{ClipboardText{"from the phone"}}});
  exchange();
  ASSERT_EQ(client->sent<ClipboardResult>().size(), 1u);
  tick(3);
  EXPECT_TRUE(contents().empty());
  EXPECT_EQ(other->pastes("UTF8_STRING"), QByteArray("from the phone"));
}

TEST_F(ClipboardExchangeX11Test, WatchOffAndOnLeavesOneTimer) {
  client->receive(c::ClipboardWatch{true});
  client->receive(c::ClipboardWatch{false});
  client->receive(c::ClipboardWatch{true});
  exchange();
  const int asked = clipboard->asked;
  tick(3);
  EXPECT_EQ(clipboard->asked, asked + 3) << "one look a second";

  ASSERT_TRUE(other->copies("UTF8_STRING", "once"));
  tick(2);
  EXPECT_EQ(contents().size(), 1u);
}

}  // namespace
}  // namespace velorine::app::ui
