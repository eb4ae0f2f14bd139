/*
 * Drives SessionWorkspace through activate and deactivate, then checks the display calls it made
 * and the state it exposes. The fixture gives the workspace a factory that builds FakeScreen
 * objects, and factory and screens write into one ScreenLog that the test reads back. Flags in
 * that log switch refusals on, so a test can let one activation succeed and make the next one
 * fail.
 */
#include "workspace/session_workspace.h"

#include <gtest/gtest.h>

#include <memory>
#include <tuple>
#include <vector>

namespace velorine::workspace {
namespace {

using protocol::DeviceWorkspaceGeometry;
using protocol::WorkspacePreset;
using Call = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

// What the workspace asked of its displays, shared with the test after the display itself is gone.
struct ScreenLog {
  std::vector<Call> created;
  std::vector<Call> resized;
  // Screens constructed minus screens destroyed, which shows when the last owner lets go.
  int alive = 0;
  bool refuseCreate = false;
  bool refuseResize = false;
};

class FakeScreen final : public WorkspaceScreen {
 public:
  // The body goes through log_ because the parameter has already been moved from.
  FakeScreen(std::shared_ptr<ScreenLog> log, std::uint32_t id) : log_(std::move(log)), id_(id) { ++log_->alive; }
  ~FakeScreen() override { --log_->alive; }
  std::uint32_t displayID() const override { return id_; }
  void selectHiDPI(std::uint32_t, std::uint32_t) override {}
  bool resize(std::uint32_t width, std::uint32_t height, std::uint32_t frameRate) override {
    // Logged before the refusal flag is consulted, so a refused resize still appears in the list.
    log_->resized.emplace_back(width, height, frameRate);
    return !log_->refuseResize;
  }

 private:
  std::shared_ptr<ScreenLog> log_;
  std::uint32_t id_;
};

class SessionWorkspaceTest : public ::testing::Test {
 protected:
  // The lambda copies log_ while workspace_ is being initialised, so log_ must stay declared
  // before workspace_; with the order swapped it would copy a pointer not yet constructed.
  SessionWorkspaceTest()
      : workspace_([log = log_](std::uint32_t w, std::uint32_t h, std::uint32_t rate) -> std::unique_ptr<WorkspaceScreen> {
          log->created.emplace_back(w, h, rate);
          if (log->refuseCreate) return nullptr;
          // The call was recorded above, so the first display gets id 701, and a refused creation
          // also uses up a number.
          return std::make_unique<FakeScreen>(log, 700 + static_cast<std::uint32_t>(log->created.size()));
        }) {}

  static DeviceWorkspaceGeometry phone(std::int64_t refreshRate) {
    DeviceWorkspaceGeometry g;
    g.width = 393;
    g.height = 852;
    g.pixelWidth = 1179;
    g.pixelHeight = 2556;
    g.nativeScale = 3;
    g.scale = protocol::DeviceWorkspaceScale::larger;
    g.refreshRate = refreshRate;
    return g;
  }

  // Everything the workspace exposes, to compare before and after a refused activation.
  auto snapshot() const {
    // The tuple holds its own copies, so later changes to the workspace do not alter a snapshot;
    // the screen is compared by address.
    return std::tuple(workspace_.screen(), workspace_.size(), workspace_.previousDisplay(), workspace_.layout(),
                      workspace_.revision(), workspace_.deviceSession());
  }

  // The revision is not checked here, since deactivation renews it even when nothing was active.
  void expectInactive() const {
    EXPECT_EQ(workspace_.screen(), nullptr);
    EXPECT_EQ(workspace_.size(), WorkspaceSize{});
    EXPECT_FALSE(workspace_.previousDisplay());
    EXPECT_FALSE(workspace_.layout());
    EXPECT_FALSE(workspace_.deviceSession());
  }

  std::shared_ptr<ScreenLog> log_ = std::make_shared<ScreenLog>();
  SessionWorkspace workspace_;
};

TEST_F(SessionWorkspaceTest, CreatesThePresetDisplayAt60Hz) {
  const auto before = workspace_.revision();
  ASSERT_TRUE(workspace_.activate(PresetLayout{WorkspacePreset::balanced, std::nullopt}, 42u));
  EXPECT_EQ(log_->created, (std::vector<Call>{{1280, 800, 60}}));
  ASSERT_NE(workspace_.screen(), nullptr);
  EXPECT_EQ(workspace_.screen()->displayID(), 701u);
  EXPECT_EQ(workspace_.size(), (WorkspaceSize{1280, 800}));
  EXPECT_EQ(workspace_.previousDisplay(), 42u);
  EXPECT_NE(workspace_.revision(), before);
  EXPECT_FALSE(workspace_.deviceSession());
}

TEST_F(SessionWorkspaceTest, ALayoutWithoutASizeChangesNothing) {
  ASSERT_TRUE(workspace_.activate(phone(120), 1u));
  const auto before = snapshot();
  EXPECT_FALSE(workspace_.activate(PresetLayout{WorkspacePreset::balanced, 0.0}, 2u));
  // Growing the 200-point side to 560 would stretch the 1000-point side to 2800, too long for a
  // display, so this layout has no size.
  auto tooLong = phone(120);
  tooLong.width = 200;
  tooLong.height = 1000;
  EXPECT_FALSE(workspace_.activate(tooLong, 2u));
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(log_->resized.empty());
}

TEST_F(SessionWorkspaceTest, SameSizeAndRateRenewsTheRevisionWithoutResizing) {
  ASSERT_TRUE(workspace_.activate(PresetLayout{WorkspacePreset::balanced, std::nullopt}, 1u));
  const auto before = workspace_.revision();
  // 1280 / 1.6 is 800, the height the preset already has without an aspect, so only the stored
  // layout and the revision change.
  ASSERT_TRUE(workspace_.activate(PresetLayout{WorkspacePreset::balanced, 1.6}, 1u));
  EXPECT_TRUE(log_->resized.empty());
  EXPECT_NE(workspace_.revision(), before);
  EXPECT_EQ(workspace_.layout(), (WorkspaceLayout{PresetLayout{WorkspacePreset::balanced, 1.6}}));
}

TEST_F(SessionWorkspaceTest, ResizesOnlyWhenTheSteppedRateDiffers) {
  ASSERT_TRUE(workspace_.activate(phone(120), 1u));
  ASSERT_TRUE(workspace_.activate(phone(90), 1u));  // 120 then 60 Hz
  EXPECT_EQ(log_->resized, (std::vector<Call>{{560, 1214, 60}}));

  // Emptied so the next check sees only the second pair of calls; the display now runs at 60 Hz.
  log_->resized.clear();
  ASSERT_TRUE(workspace_.activate(phone(144), 1u));  // 60 then 120
  ASSERT_TRUE(workspace_.activate(phone(120), 1u));  // both 120
  EXPECT_EQ(log_->resized, (std::vector<Call>{{560, 1214, 120}}));
  EXPECT_EQ(log_->created.size(), 1u);
}

TEST_F(SessionWorkspaceTest, ThePreviousDisplayIsTheOneGivenAtCreation) {
  ASSERT_TRUE(workspace_.activate(PresetLayout{WorkspacePreset::balanced, std::nullopt}, 5u));
  // The display already exists, so it is resized to 1440x900 and the 9 is ignored.
  ASSERT_TRUE(workspace_.activate(PresetLayout{WorkspacePreset::moreSpace, std::nullopt}, 9u));
  EXPECT_EQ(workspace_.previousDisplay(), 5u);
  EXPECT_EQ(log_->resized, (std::vector<Call>{{1440, 900, 60}}));
}

TEST_F(SessionWorkspaceTest, DeviceSessionSpansPhoneFittedActivationsOnly) {
  ASSERT_TRUE(workspace_.activate(phone(120), std::nullopt));
  const auto first = workspace_.deviceSession();
  ASSERT_TRUE(first);
  ASSERT_TRUE(workspace_.activate(phone(60), std::nullopt));
  EXPECT_EQ(workspace_.deviceSession(), first);
  ASSERT_TRUE(workspace_.activate(PresetLayout{WorkspacePreset::balanced, std::nullopt}, std::nullopt));
  EXPECT_FALSE(workspace_.deviceSession());
  ASSERT_TRUE(workspace_.activate(phone(60), std::nullopt));
  // Checked before the comparison because an empty value would also differ from the first session.
  ASSERT_TRUE(workspace_.deviceSession());
  EXPECT_NE(workspace_.deviceSession(), first);
}

TEST_F(SessionWorkspaceTest, RefusedCreateOrResizeLeavesEverything) {
  log_->refuseCreate = true;
  // The snapshot includes the revision, so a refused activation must not renew it either.
  const auto inactive = snapshot();
  EXPECT_FALSE(workspace_.activate(phone(120), 3u));
  EXPECT_EQ(snapshot(), inactive);

  log_->refuseCreate = false;
  ASSERT_TRUE(workspace_.activate(phone(120), 3u));
  log_->refuseResize = true;
  const auto active = snapshot();
  // 960x600 differs from the phone's 560x1214, so a resize is attempted and refused.
  EXPECT_FALSE(workspace_.activate(PresetLayout{WorkspacePreset::largerText, std::nullopt}, 4u));
  EXPECT_EQ(snapshot(), active);
  EXPECT_EQ(log_->alive, 1);
}

TEST_F(SessionWorkspaceTest, DeactivateEndsTheWorkspaceHandsOverItsDisplayAndAlwaysRenewsTheRevision) {
  ASSERT_TRUE(workspace_.activate(phone(120), 3u));
  auto before = workspace_.revision();
  auto display = workspace_.deactivate();
  expectInactive();
  EXPECT_NE(workspace_.revision(), before);
  ASSERT_NE(display, nullptr);
  EXPECT_EQ(log_->alive, 1) << "the display stays until its new owner drops it";
  display.reset();
  EXPECT_EQ(log_->alive, 0);

  // Read again because the first deactivation already renewed it; the second has no display to
  // return but must still renew it.
  before = workspace_.revision();
  EXPECT_EQ(workspace_.deactivate(), nullptr);
  expectInactive();
  EXPECT_NE(workspace_.revision(), before);
}

}  // namespace
}  // namespace velorine::workspace
