#pragma once

// What the clipboard's X11 tests share: one X server and one QGuiApplication on it for the whole program
// (Qt binds to one display per process), the event loop run while waiting, and another X program (xclip)
// that copies and pastes.

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>

#include "base/bytes.h"
#include "protocol/input_payloads.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace velorine::app::ui::clipboard_testing {

using namespace std::chrono_literals;

inline void pump() { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); }

// Runs the event loop until `done` holds, at most 10 s.
inline bool pumpUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pump();
  }
  return true;
}

// Runs the event loop for a while, long enough for the X server's notices of what happened to arrive.
inline void settle() {
  const auto until = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < until) pump();
}

inline base::Bytes toBytes(const QByteArray& bytes) {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.constData());
  return base::Bytes(begin, begin + bytes.size());
}
inline QByteArray toQt(const base::Bytes& bytes) {
  return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// A small picture whose pixels tell it apart.
inline QImage picture(int width = 4, int height = 3) {
  QImage image(width, height, QImage::Format_ARGB32);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgba(x * 40, y * 60, 200, 255));
  }
  return image;
}

// A write as the server makes it: prepared (off the GUI thread, the event loop running meanwhile), then set.
template <class Sink>
std::optional<std::string> writeNow(Sink& sink, std::vector<protocol::ClipboardItem> items) {
  std::optional<typename Sink::Preparation> prepared;
  sink.prepare(std::move(items), [&](typename Sink::Preparation result) { prepared = std::move(result); });
  if (!pumpUntil([&] { return prepared.has_value(); })) return "not prepared within 10 s";
  if (!*prepared) return prepared->error();
  return sink.write(*prepared->value());
}

inline bool samePixels(const QImage& a, const QImage& b) {
  return a.convertToFormat(QImage::Format_ARGB32) == b.convertToFormat(QImage::Format_ARGB32);
}

// The program's X server and QGuiApplication; both go before the program's exit, where Qt's own statics
// are gone already.
struct Desktop : ::testing::Environment {
  std::unique_ptr<testing::Xvfb> xvfb;
  std::unique_ptr<QGuiApplication> application;
  void TearDown() override {
    application.reset();
    xvfb.reset();
  }
};
inline Desktop& desktop() {
  static Desktop* d = static_cast<Desktop*>(::testing::AddGlobalTestEnvironment(new Desktop));
  return *d;
}
// Registered before the tests run, so that gtest tears it down.
inline const Desktop& registeredDesktop = desktop();

// In a test's SetUp: the desktop, made on first use, and xclip; fails in CI and skips elsewhere without them.
#define VELORINE_CLIPBOARD_DESKTOP_OR_SKIP()                                                  \
  do {                                                                                        \
    auto& d_ = ::velorine::app::ui::clipboard_testing::desktop();                             \
    if (!d_.xvfb) {                                                                           \
      VELORINE_START_XVFB_OR_SKIP(d_.xvfb);                                                   \
      setenv("QT_QPA_PLATFORM", "xcb", 1);                                                    \
      setenv("DISPLAY", d_.xvfb->display().c_str(), 1);                                       \
      static int argc_ = 1;                                                                   \
      static char name_[] = "app_ui_clipboard_x11_tests";                                     \
      static char* argv_[] = {name_, nullptr};                                                \
      d_.application = std::make_unique<QGuiApplication>(argc_, argv_);                       \
    }                                                                                         \
    if (::velorine::testing::runCommand({"sh", "-c", "command -v xclip"}).exitCode != 0) {    \
      if (::velorine::testing::inCi()) FAIL() << "xclip is not installed";                    \
      GTEST_SKIP() << "xclip is not installed";                                               \
    }                                                                                         \
  } while (false)

// Another X program that copies and pastes: xclip.
class OtherProgram {
 public:
  OtherProgram() {
    watch_ = QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, [this](QClipboard::Mode mode) {
      if (mode == QClipboard::Clipboard) ++changes_;
    });
  }
  // The X server's notice that the owner left must not reach the next test as a change of its own.
  ~OtherProgram() {
    QObject::disconnect(watch_);
    owner_.reset();
    settle();
  }

  // Takes the clipboard with `data` as `type` and serves it until another program takes it over; true
  // once our side has been told of the new owner.
  [[nodiscard]] bool copies(const std::string& type, const QByteArray& data) {
    const auto file = dir_.path() / "copied";
    std::ofstream(file, std::ios::binary).write(data.constData(), data.size());
    const int before = changes_;
    // The previous owner lives until it has lost the clipboard: ended before, it would empty the clipboard
    // first, a change of its own.
    auto previous = std::move(owner_);
    owner_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{"sh", "-c", "exec xclip -quiet -i -selection clipboard -t '" + type + "' < '" +
                                                 file.string() + "' > /dev/null"},
        std::vector<std::string>{"DISPLAY=" + display()});
    // Qt's name for the type, as its list of the owner's formats shows it.
    const QString format = type == "UTF8_STRING" ? QStringLiteral("text/plain") : QString::fromStdString(type);
    return pumpUntil([&] {
      return changes_ != before &&
             QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard)->formats().contains(format);
    });
  }

  // What it pastes as `type`, our event loop serving it meanwhile; nothing when xclip fails.
  std::optional<QByteArray> pastes(const std::string& type) {
    const auto file = dir_.path() / "pasted";
    testing::ChildProcess paste(
        {"sh", "-c", "exec xclip -o -selection clipboard -t '" + type + "' > '" + file.string() + "' 2>/dev/null"},
        {"DISPLAY=" + display()});
    std::optional<int> status;
    if (!pumpUntil([&] { return (status = paste.wait(0ms)).has_value(); })) return std::nullopt;
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
  }

  static std::string display() { return desktop().xvfb->display(); }

 private:
  testing::TempDir dir_;
  std::unique_ptr<testing::ChildProcess> owner_;
  int changes_ = 0;
  QMetaObject::Connection watch_;
};

}  // namespace velorine::app::ui::clipboard_testing
