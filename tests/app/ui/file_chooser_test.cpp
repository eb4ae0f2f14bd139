/*
 * Follows a file request from the open dialog to its answer: the callback gets the chosen path, or
 * an empty list when nothing was chosen. The tests work the dialog through dialog(), while
 * recorder() keeps each answer in the fixture. An empty list in answers therefore differs from
 * empty answers, which means the callback never ran.
 */
#include "app/ui/file_chooser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include <QFileDialog>

#include "app/ui/qt_test_application.h"
#include "support/temp_dir.h"

namespace velorine::app::ui {
namespace {

using Files = std::vector<std::filesystem::path>;

class FileChooserTest : public ::testing::Test {
 protected:
  // The chooser is a fixture member, built before SetUp would run, so the Qt application has to
  // exist from the suite's start.
  static void SetUpTestSuite() { ensureQtTestApplication(); }

  // A chooser request whose answers are kept.
  server::HostServer::FilesChosen recorder() {
    return [this](Files files) { answers.push_back(std::move(files)); };
  }

  FileChooser chooser;
  std::vector<Files> answers;
};

TEST_F(FileChooserTest, OpensTheProgramsOwnDialogForOneFileWithoutBlocking) {
  chooser.choose(recorder());  // returns at once: a modal loop would not come back here
  QFileDialog* dialog = chooser.dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->windowTitle(), "Choose the file to send to your iPhone.");
  EXPECT_EQ(dialog->windowModality(), Qt::NonModal);
  EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
  EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
  EXPECT_TRUE(answers.empty());
}

TEST_F(FileChooserTest, AnswersWithTheChosenFileOrWithNothing) {
  testing::TempDir folder;
  const std::filesystem::path file = folder.path() / "rapor ç 2.pdf";
  std::ofstream(file) << "contents";

  chooser.choose(recorder());
  ASSERT_NE(chooser.dialog(), nullptr);
  chooser.dialog()->selectFile(QFile::decodeName(file.c_str()));
  // QFileDialog makes accept() protected; through the QDialog base it is public, and the virtual
  // call still runs the file dialog's own version.
  static_cast<QDialog*>(chooser.dialog())->accept();  // what its Open button does
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], Files{file});

  // Cancelled, or closed by the window manager.
  for (const bool cancel : {true, false}) {
    // Each pass starts from no answers, so the comparison below demands exactly one answer, itself
    // an empty list.
    answers.clear();
    chooser.choose(recorder());
    ASSERT_NE(chooser.dialog(), nullptr);
    if (cancel) {
      chooser.dialog()->reject();
    } else {
      chooser.dialog()->close();
    }
    EXPECT_EQ(answers, std::vector<Files>{Files{}}) << (cancel ? "cancelled" : "closed");
  }
}

TEST_F(FileChooserTest, ARequestWhileTheDialogIsOpenRaisesItAndIsAnsweredOnce) {
  chooser.choose(recorder());
  QFileDialog* first = chooser.dialog();
  chooser.choose([](Files) { ADD_FAILURE() << "the second request was answered"; });
  EXPECT_EQ(chooser.dialog(), first);
  first->reject();
  EXPECT_EQ(answers.size(), 1u);

  // Once answered, the next request opens a dialog again.
  chooser.choose(recorder());
  EXPECT_NE(chooser.dialog(), nullptr);
}

TEST_F(FileChooserTest, AChooserThatGoesClosesItsDialogUnanswered) {
  // QPointer turns null when its object is destroyed, so the dialog can be checked after its
  // chooser has gone without reading a dangling pointer.
  QPointer<QFileDialog> dialog;
  {
    FileChooser gone;
    gone.choose(recorder());
    dialog = gone.dialog();
    ASSERT_NE(dialog, nullptr);
  }
  EXPECT_TRUE(dialog.isNull());
  EXPECT_TRUE(answers.empty());
}

}  // namespace
}  // namespace velorine::app::ui
