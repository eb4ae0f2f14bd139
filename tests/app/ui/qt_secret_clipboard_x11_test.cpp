// The secret clipboard on a real X server, as another program sees it: what it offers under which type, and
// that a program taking the clipboard counts as a change.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>

#include "app/ui/qt_secret_clipboard.h"
#include "support/xvfb.h"

namespace velorine::app::ui {
namespace {

using namespace std::chrono_literals;

struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

// Another X client: a window of its own that asks for the clipboard's contents or takes the clipboard.
class OtherProgram {
 public:
  explicit OtherProgram(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      screen_->root_visual, 0, nullptr);
    clipboard_ = atom("CLIPBOARD");
  }
  ~OtherProgram() { xcb_disconnect(c_); }

  bool connected() const { return xcb_connection_has_error(c_) == 0; }
  xcb_window_t window() const { return window_; }

  xcb_atom_t atom(const std::string& name) {
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
    return reply ? reply->atom : XCB_ATOM_NONE;
  }

  // The clipboard's contents of `type`, converted by its owner while `pump` runs the owner's event loop;
  // nothing when the owner refuses or does not answer within 5 s.
  std::optional<std::string> read(const std::string& type, const std::function<void()>& pump) {
    const xcb_atom_t target = atom(type);
    const xcb_atom_t property = atom("VELORINE_TEST_SELECTION");
    xcb_convert_selection(c_, window_, clipboard_, target, property, XCB_CURRENT_TIME);
    xcb_flush(c_);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      pump();
      Reply<xcb_generic_event_t> event(xcb_poll_for_event(c_));
      if (!event) continue;
      if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) continue;
      const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event.get());
      if (notify->property == XCB_ATOM_NONE) return std::nullopt;
      Reply<xcb_get_property_reply_t> value(xcb_get_property_reply(
          c_, xcb_get_property(c_, 1, window_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr));
      if (!value) return std::nullopt;
      return std::string(static_cast<const char*>(xcb_get_property_value(value.get())),
                         static_cast<std::size_t>(xcb_get_property_value_length(value.get())));
    }
    return std::nullopt;
  }

  void takeClipboard() {
    xcb_set_selection_owner(c_, window_, clipboard_, XCB_CURRENT_TIME);
    xcb_flush(c_);
  }

  xcb_window_t clipboardOwner() {
    Reply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr));
    return reply ? reply->owner : XCB_NONE;
  }

 private:
  xcb_connection_t* c_;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_atom_t clipboard_ = XCB_ATOM_NONE;
};

void pump() { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); }

// Runs the event loop until `done` holds, at most 5 s.
bool pumpUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pump();
  }
  return true;
}

constexpr std::string_view kLink = "velorine://pair?v=8&key=c2VjcmV0";

TEST(QtSecretClipboardX11Test, OtherProgramsSeeTheSecretMarkAndTakingTheClipboardCounts) {
  std::unique_ptr<testing::Xvfb> xvfb;
  VELORINE_START_XVFB_OR_SKIP(xvfb);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("DISPLAY", xvfb->display().c_str(), 1);
  static int argc = 1;
  static char name[] = "app_ui_x11_tests";
  static char* argv[] = {name, nullptr};
  QGuiApplication application(argc, argv);

  QtSecretClipboard secret;
  OtherProgram other(xvfb->display());
  ASSERT_TRUE(other.connected());

  secret.writeSecretText(kLink);
  const auto ours = secret.changeCount();
  EXPECT_EQ(other.read("x-kde-passwordManagerHint", pump), "secret");
  EXPECT_EQ(other.read("UTF8_STRING", pump), std::string(kLink));
  EXPECT_EQ(secret.changeCount(), ours) << "being read is no change";

  other.takeClipboard();
  EXPECT_TRUE(pumpUntil([&] { return secret.changeCount() != ours; })) << "another program took the clipboard";

  // Ours again, then taken back: nobody owns the clipboard afterwards.
  secret.writeSecretText(kLink);
  ASSERT_TRUE(pumpUntil([&] {
    const xcb_window_t owner = other.clipboardOwner();
    return owner != XCB_NONE && owner != other.window();
  }));
  secret.clear();
  EXPECT_TRUE(pumpUntil([&] { return other.clipboardOwner() == XCB_NONE; }));
}

}  // namespace
}  // namespace velorine::app::ui
