// Quick commands through the whole program: a phone lists the applications of a desktop under openbox,
// brings a helper's window forward, launches an installed entry and is refused ids that name none, receives
// the installed applications and their icons, and takes a screenshot on a second connection, which arrives
// as a JPEG file that shows the helper and never the host's own window, and leaves nothing behind.

#include <cstddef>
#include <cstdio>

#include <map>
#include <sstream>

#include "base/overloaded.h"
#include "host_e2e_fixture.h"
#include "protocol/quick_command.h"
#include "protocol/quick_reply.h"
#include "protocol/transfer_message.h"
#include "support/jpeg_decode.h"
#include "support/openbox.h"
#include "support/x11_test_window.h"
#include "watching_phone.h"

namespace velorine {
namespace {

namespace fs = std::filesystem;
namespace quick = protocol::quick;

// Red 224, green 16 and blue 16. The pixel search in the test compares with these same three
// bytes, so both places change together.
constexpr std::uint32_t kHelperColour = 0xE01010;
// How long a quick command's reply may take.
constexpr auto kReply = 15s;

// Gives the host a desktop of its own inside the scratch folder: two installed entries, one icon,
// an empty system folder and a temporary folder. The test body starts the host only after SetUp
// has written the files and extended environment_.
class HostQuickEndToEndTest : public HostEndToEndTest {
 protected:
  void SetUp() override {
    HostEndToEndTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked again before the members it prepares are used.
    if (IsSkipped() || HasFatalFailure()) return;
    const auto& root = scratch_.path();
    data_ = root / "data";
    temporary_ = root / "tmp";
    launched_ = root / "launched";
    fs::create_directories(data_ / "applications");
    fs::create_directories(data_ / "icons/hicolor/64x64/apps");
    fs::create_directories(root / "system/applications");
    fs::create_directories(temporary_);
    // The test looks for the window under the application name "Quick Helper", which stands only
    // in this entry; StartupWMClass is what ties the window to it.
    entry("velorine-e2e-helper.desktop",
          "Name=Quick Helper\nExec=true\nIcon=velorine-e2e-icon\nStartupWMClass=VelorineTestWindow\n");
    // The program's only effect is to create launched_, so the file's existence proves that the
    // entry was run.
    entry("velorine-e2e-writer.desktop", "Name=Quick Writer\nExec=touch " + launched_.string() + "\n");
    // Drawn at 48x48 although the folder says 64x64: the test later expects a width of 64, which
    // the unchanged file would not give.
    ASSERT_EQ(testing::runCommand({"convert", "-size", "48x48", "xc:#2080ff",
                                   (data_ / "icons/hicolor/64x64/apps/velorine-e2e-icon.png").string()})
                  .exitCode,
              0)
        << "imagemagick could not draw the icon";
    // Beside the applications folder: "../x.desktop" must not reach it.
    std::ofstream(data_ / "x.desktop") << "[Desktop Entry]\nType=Application\nName=X\nExec=touch "
                                       << (root / "escaped").string() << "\n";
    // Both variables are redirected so that the machine's own applications stay out of the list;
    // the test compares the installed ids exactly.
    environment_.push_back("XDG_DATA_HOME=" + data_.string());
    environment_.push_back("XDG_DATA_DIRS=" + (root / "system").string());
    environment_.push_back("TMPDIR=" + temporary_.string());

    // The window manager is started before the helper, so that the helper's window is managed from
    // the moment it opens.
    VELORINE_START_OPENBOX_OR_SKIP(openbox_, xvfb_->display());
    helper_ = testing::TestWindowProcess::open(xvfb_->display(), 1200, 600, 400, 300, kHelperColour, "Helper Window");
    ASSERT_NE(helper_, nullptr);
  }

  // The helper and the window manager are clients of the base fixture's display, so they end
  // before the base tears down. After an early return from SetUp both pointers are null and reset
  // does nothing.
  void TearDown() override {
    helper_.reset();
    openbox_.reset();
    HostEndToEndTest::TearDown();
  }

  // Each field in `fields` must end with a newline. The stream is a temporary, so the file is
  // closed and complete when the statement ends.
  void entry(const std::string& id, const std::string& fields) {
    std::ofstream(data_ / "applications" / id) << "[Desktop Entry]\nType=Application\n" << fields;
  }

  // A second connection of the paired phone, welcomed after its shareHello.
  std::unique_ptr<TestClient> auxiliary() {
    auto connection = connectPhone(pairing_->deviceID, pairing_->key);
    if (!connection) return nullptr;
    // Lives only for the handshake: the caller wraps the returned connection in a new
    // WatchingPhone, which does not see the messages read here.
    testing::WatchingPhone side(*connection);
    while (auto message = side.next()) {
      if (const auto* asked = std::get_if<protocol::server::AuthenticationChallenge>(&*message)) {
        // The proof covers the challenge just received, so the hello cannot be sent before the
        // challenge arrives.
        side.send(protocol::client::ShareHello{protocol::kProtocolVersion, pairing_->deviceID,
                                               testing::helloProof(pairing_->key, asked->value, pairing_->deviceID)});
      } else if (std::holds_alternative<protocol::server::Welcome>(*message)) {
        return connection;
      }
    }
    ADD_FAILURE() << "the auxiliary connection was not welcomed";
    return nullptr;
  }

  fs::path data_;
  // Given to the host as TMPDIR; the test ends by waiting for it to be empty.
  fs::path temporary_;
  fs::path launched_;
  std::unique_ptr<testing::Openbox> openbox_;
  std::unique_ptr<testing::TestWindowProcess> helper_;
};

TEST_F(HostQuickEndToEndTest, APhoneWorksWithTheDesktopsApplicationsAndTakesAScreenshot) {
  startHost();
  std::vector<std::string> controls;
  auto client = startSharingAndPair(controls);
  ASSERT_TRUE(client);
  testing::WatchingPhone phone(*client);

  // The helper's application and its window, matched to its desktop entry.
  const auto listing = phone.ask(quick::Applications{}, kReply);
  ASSERT_TRUE(listing && listing->windows) << (listing && listing->message ? *listing->message : "no reply");
  std::optional<std::string> helperRow;
  for (const auto& row : *listing->windows) {
    // The id is taken from the listing and handed back as it came; name and title together pick
    // the row.
    if (row.app == "Quick Helper" && row.title == "Helper Window") helperRow = row.id;
  }
  ASSERT_TRUE(helperRow) << ::testing::PrintToString(listing->windows->size());
  const auto activated = phone.ask(quick::Activate{*helperRow}, kReply);
  ASSERT_TRUE(activated);
  // A reply without a message means success; a refusal carries its text there.
  EXPECT_EQ(activated->message, std::nullopt) << "the helper did not come to the front";

  // Launching: the entry's program runs; what names no installed entry is not found.
  const auto launched = phone.ask(quick::Launch{"velorine-e2e-writer.desktop"}, kReply);
  ASSERT_TRUE(launched);
  EXPECT_EQ(launched->message, std::nullopt);
  // The reply alone does not show that the program has run, so the file is waited for.
  EXPECT_TRUE(waitFor(10s, [&] { return fs::exists(launched_); }));
  // From the applications folder "../x.desktop" leads to an entry that does exist, and "../x" is
  // the same without its suffix. The third names an installed entry by a path instead of its id,
  // and the last is well formed but has no file.
  for (const char* id : {"../x.desktop", "../x", "applications/velorine-e2e-writer.desktop", "velorine-none.desktop"}) {
    const auto refused = phone.ask(quick::Launch{id}, kReply);
    ASSERT_TRUE(refused) << id;
    EXPECT_EQ(refused->message, "Bu uygulama Mac'te bulunamadı.") << id;
  }
  EXPECT_FALSE(fs::exists(scratch_.path() / "escaped"));

  // The installed applications, then their icons.
  const auto installed = phone.ask(quick::InstalledApps{}, kReply);
  ASSERT_TRUE(installed && installed->apps);
  std::vector<std::string> ids;
  for (const auto& app : *installed->apps) ids.push_back(app.id);
  // The comparison covers the order too, and it shows that x.desktop beside the folder is not
  // listed.
  EXPECT_EQ(ids, (std::vector<std::string>{"velorine-e2e-helper.desktop", "velorine-e2e-writer.desktop"}));
  // The first entry is the helper, whose window is open. The check above does not stop the test,
  // so at() is used: it throws on an empty list.
  EXPECT_TRUE(installed->apps->at(0).running);
  const auto icons = phone.ask(quick::AppIcons{{"velorine-e2e-helper.desktop", "velorine-none.desktop"}}, kReply);
  ASSERT_TRUE(icons && icons->apps);
  // An id that names no entry is left out of the reply: two were asked for, one comes back.
  ASSERT_EQ(icons->apps->size(), 1u);
  ASSERT_TRUE(icons->apps->at(0).icon);
  const auto& png = *icons->apps->at(0).icon;
  // A PNG has 8 bytes of signature, 8 of chunk length and type, then width and height of 4 bytes
  // each, 24 in all. The indexing below relies on this size check.
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png[1], 'P');
  // The width is big-endian: bytes 0, 0, 0, 64 give 64.
  EXPECT_EQ((png[16] << 24) | (png[17] << 16) | (png[18] << 8) | png[19], 64) << "64 pixels wide";

  // A screenshot is asked for on a connection of its own and arrives as a file.
  const auto onClient = phone.ask(quick::Screenshot{}, kReply);
  ASSERT_TRUE(onClient);
  EXPECT_EQ(onClient->message, "Ekran görüntüsü ayrı bir bağlantıyla istenmeli; uygulamayı güncelle.");
  auto sideClient = auxiliary();
  ASSERT_TRUE(sideClient);
  testing::WatchingPhone side(*sideClient);
  const auto shot = side.ask(quick::Screenshot{}, kReply);
  ASSERT_TRUE(shot);
  // The reply only announces the picture; its bytes follow as transfer messages on the same
  // connection.
  EXPECT_EQ(shot->imageTransfer, true) << shot->message.value_or("");

  base::Bytes jpeg;
  std::string name;
  bool finished = false;
  // ask() leaves what it read in the queue of next(), so an offer that came before the reply is
  // still found here. Messages of other kinds are passed over.
  while (!finished) {
    auto message = side.next();
    ASSERT_TRUE(message) << "the screenshot file did not arrive";
    const auto* transfer = std::get_if<protocol::server::Transfer>(&*message);
    if (!transfer) continue;
    std::visit(base::Overloaded{
                   [&](const protocol::TransferOffer& offer) {
                     name = offer.name;
                     side.send(protocol::client::Transfer{protocol::TransferAck{offer.id, 0}});
                   },
                   [&](const protocol::TransferChunk& chunk) {
                     jpeg.insert(jpeg.end(), chunk.data.begin(), chunk.data.end());
                     // The acknowledgement carries the total received so far, not the size of the
                     // chunk: chunks of 1000 and 500 bytes are answered with 1000 and 1500.
                     side.send(protocol::client::Transfer{
                         protocol::TransferAck{chunk.id, static_cast<std::int64_t>(jpeg.size())}});
                   },
                   [&](const protocol::TransferFinish& finish) {
                     finished = true;
                     side.send(protocol::client::Transfer{protocol::TransferComplete{finish.id}});
                   },
                   [&](const protocol::TransferCancel& cancel) { FAIL() << "cancelled: " << cancel.reason; },
                   [](const auto&) {},
               },
               transfer->value);
    // FAIL() inside a visitor returns only from that lambda, so a cancelled transfer has to end
    // the test here.
    ASSERT_FALSE(HasFatalFailure());
  }
  EXPECT_TRUE(name.starts_with("Velorine-") && name.ends_with(".jpg")) << name;
  const auto picture = testing::decodeJpeg(jpeg);
  ASSERT_TRUE(picture) << "the file is no JPEG";
  EXPECT_EQ(picture->width, 1920);
  EXPECT_EQ(picture->height, 1080);
  // The window manager places the helper where it likes; its colour is found wherever it is.
  int helperPixels = 0;
  // Every eighth pixel each way is sampled. A 400x300 window fully in view gives about 1850 hits,
  // so 100 still allows for one that is largely covered.
  for (int y = 4; y < picture->height; y += 8) {
    for (int x = 4; x < picture->width; x += 8) {
      const std::uint8_t* p = picture->at(x, y);
      // JPEG is lossy, so each channel may be off by up to 39: red from 185, green and blue up to
      // 55.
      if (std::abs(p[0] - 0xE0) < 40 && std::abs(p[1] - 0x10) < 40 && std::abs(p[2] - 0x10) < 40) ++helperPixels;
    }
  }
  EXPECT_GT(helperPixels, 100) << "the helper's window is not in the screenshot";
  // Where the host's settings window stands, nothing white (its face, the QR code's light modules) shows.
  const auto geometry = testing::runCommand(
      {"sh", "-c", "xdotool getwindowgeometry --shell $(xdotool search --onlyvisible --pid \"$0\" | head -n 1)",
       std::to_string(host_->pid())},
      environment_);
  ASSERT_EQ(geometry.exitCode, 0) << geometry.output;
  std::map<std::string, int> values;
  std::istringstream lines(geometry.output);
  for (std::string line; std::getline(lines, line);) {
    // "WIDTH=480" is split at index 5 into the name and 480; lines without an equals sign are
    // passed over.
    if (const auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
  }
  // Looking up an absent name yields 0. Without this check a missing width would leave the loop
  // below empty and the test would pass unseen.
  ASSERT_GT(values["WIDTH"], 0) << geometry.output;
  int white = 0;
  // Window coordinates are used directly as picture coordinates and clamped to the picture, so a
  // window at X = -10 is read from column 0.
  for (int y = std::max(values["Y"], 0); y < std::min(values["Y"] + values["HEIGHT"], picture->height); y += 4) {
    for (int x = std::max(values["X"], 0); x < std::min(values["X"] + values["WIDTH"], picture->width); x += 4) {
      const std::uint8_t* p = picture->at(x, y);
      if (p[0] > 245 && p[1] > 245 && p[2] > 245) ++white;
    }
  }
  EXPECT_EQ(white, 0) << "the host's window is in the screenshot";
  // The host may still be removing its file after the last message was sent, hence the wait.
  EXPECT_TRUE(waitFor(10s, [&] { return fs::is_empty(temporary_); })) << "the screenshot's file was left behind";
}

}  // namespace
}  // namespace velorine
