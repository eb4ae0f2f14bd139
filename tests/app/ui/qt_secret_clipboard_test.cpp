/*
 * Checks on the offscreen platform that a secret is written with its password mark, that the
 * change count moves on our own and on foreign writes, and that the secret goes on clear() or with
 * its object. The tests play the other program by setting the application's clipboard directly.
 * That clipboard is one for the whole process, so its contents outlast a single test.
 */
#include "app/ui/qt_secret_clipboard.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include "qt_test_application.h"

namespace velorine::app::ui {
namespace {

constexpr std::string_view kLink = "velorine://pair?v=8&key=c2VjcmV0&name=M%C3%BCge";

class QtSecretClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override { ensureQtTestApplication(); }
  static QClipboard& clipboard() { return *QGuiApplication::clipboard(); }
};

TEST_F(QtSecretClipboardTest, WritesTheTextMarkedAsASecretOnTheClipboardOnly) {
  QtSecretClipboard secret;
  // Empties what an earlier test may have left, so that the text found below comes from this
  // write.
  clipboard().clear(QClipboard::Clipboard);
  secret.writeSecretText(kLink);

  const QMimeData* data = clipboard().mimeData(QClipboard::Clipboard);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->text().toStdString(), kLink);
  EXPECT_EQ(data->data(QtSecretClipboard::kPasswordHintType), QByteArray("secret"));
  if (clipboard().supportsSelection()) {
    EXPECT_NE(clipboard().text(QClipboard::Selection).toStdString(), kLink) << "never the primary selection";
  }
}

TEST_F(QtSecretClipboardTest, EveryChangeCountsOursAndOthersAndClearingEmpties) {
  QtSecretClipboard secret;
  const auto start = secret.changeCount();
  secret.writeSecretText(kLink);
  const auto ours = secret.changeCount();
  EXPECT_GT(ours, start) << "our own write counts at once";

  clipboard().setText("something else");
  EXPECT_GT(secret.changeCount(), ours);

  secret.writeSecretText(kLink);
  secret.clear();
  EXPECT_TRUE(clipboard().text(QClipboard::Clipboard).isEmpty());
}

TEST_F(QtSecretClipboardTest, ASecretStillThereGoesWithTheObjectAndAnythingElseStays) {
  {
    // The inner scope runs the destructor before the clipboard is looked at.
    QtSecretClipboard secret;
    secret.writeSecretText(kLink);
  }
  EXPECT_TRUE(clipboard().text(QClipboard::Clipboard).isEmpty()) << "not left for the clipboard manager";

  {
    QtSecretClipboard secret;
    secret.writeSecretText(kLink);
    // The destructor now finds a text that is not its own and must leave it.
    clipboard().setText("copied later");
  }
  EXPECT_EQ(clipboard().text(QClipboard::Clipboard), "copied later");
}

}  // namespace
}  // namespace velorine::app::ui
