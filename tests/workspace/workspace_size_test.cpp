/*
 * Checks the pure calculations that turn a preset or a device's geometry into a workspace size,
 * and a refresh rate into a frame rate. Tables pin exact results and refusals, where an empty
 * optional means the input has no usable size. A sweep over many shapes then checks the limits and
 * evenness that the tables only sample. The device tests start from one phone geometry and vary
 * it.
 */
#include "workspace/workspace_size.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace velorine::workspace {
namespace {

using protocol::DeviceWorkspaceGeometry;
using protocol::DeviceWorkspaceScale;
using protocol::WorkspacePreset;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::optional<WorkspaceSize> kNone;

TEST(PresetWorkspaceSizeTest, Table) {
  struct Case {
    WorkspacePreset preset;
    std::optional<double> aspect;
    std::optional<WorkspaceSize> size;
  };
  // The preset fixes the long side and the aspect is width over height, 1.6 when absent: balanced
  // gives 1280 by 1280 / 1.6 = 800. Below 1 the result turns portrait, so 0.5 gives 640x1280. With
  // the ratio held at 3, 1280 / 3 = 426.67 becomes 426.
  const Case cases[] = {
      {WorkspacePreset::largerText, std::nullopt, WorkspaceSize{960, 600}},
      {WorkspacePreset::largeText, std::nullopt, WorkspaceSize{1120, 700}},
      {WorkspacePreset::balanced, std::nullopt, WorkspaceSize{1280, 800}},
      {WorkspacePreset::moreSpace, std::nullopt, WorkspaceSize{1440, 900}},
      {WorkspacePreset::balanced, 2.0, WorkspaceSize{1280, 640}},
      {WorkspacePreset::balanced, 0.5, WorkspaceSize{640, 1280}},
      {WorkspacePreset::balanced, 1.0, WorkspaceSize{1280, 1280}},
      // Ratios beyond 3:1 count as 3:1: the short side never drops below 320 points.
      {WorkspacePreset::largerText, 10.0, WorkspaceSize{960, 320}},
      {WorkspacePreset::balanced, 10.0, WorkspaceSize{1280, 426}},
      {WorkspacePreset::moreSpace, 0.1, WorkspaceSize{480, 1440}},
      {WorkspacePreset::balanced, 0.0, kNone},
      {WorkspacePreset::balanced, -1.5, kNone},
      {WorkspacePreset::balanced, kInf, kNone},
      {WorkspacePreset::balanced, kNaN, kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(workspaceSize(c.preset, c.aspect), c.size)
        << static_cast<int>(c.preset) << " aspect " << c.aspect.value_or(-99);
  }
}

// The pixel size stays that of a 393x852 screen at scale 3 whatever width and height are passed,
// and the landscape and tablet rows still expect sizes that follow the points alone.
DeviceWorkspaceGeometry phone(double width, double height, DeviceWorkspaceScale scale) {
  DeviceWorkspaceGeometry g;
  g.width = width;
  g.height = height;
  g.pixelWidth = 1179;
  g.pixelHeight = 2556;
  g.nativeScale = 3;
  g.scale = scale;
  g.refreshRate = 120;
  return g;
}

// Works on its own copy, so the caller's geometry stays as it was.
DeviceWorkspaceGeometry withSafeArea(DeviceWorkspaceGeometry g, double top, double bottom) {
  g.useSafeArea = true;
  g.insetTop = top;
  g.insetBottom = bottom;
  return g;
}

TEST(DeviceWorkspaceSizeTest, Sizes) {
  using enum DeviceWorkspaceScale;
  struct Case {
    const char* name;
    DeviceWorkspaceGeometry geometry;
    std::optional<WorkspaceSize> size;
  };
  // A short side under 560 is first raised to 560, then standard multiplies by 1.25 and more space
  // by 1.6, with sides rounded to even numbers. For 393x852, larger gives 852 * 560 / 393 =
  // 1214.05, so 1214. The safe area takes 59 + 34 off the height first: 759 * 560 / 393 = 1081.5,
  // so 1082. A side already past 2048 is not enlarged further, which is why 2560 stays put at each
  // scale.
  const Case cases[] = {
      {"phone, larger", phone(393, 852, larger), WorkspaceSize{560, 1214}},
      {"phone, standard", phone(393, 852, standard), WorkspaceSize{700, 1518}},
      {"phone, more space", phone(393, 852, moreSpace), WorkspaceSize{896, 1942}},
      {"landscape phone, larger", phone(852, 393, larger), WorkspaceSize{1214, 560}},
      {"landscape phone, standard", phone(852, 393, standard), WorkspaceSize{1518, 700}},
      {"landscape phone, more space", phone(852, 393, moreSpace), WorkspaceSize{1942, 896}},
      {"safe area, larger", withSafeArea(phone(393, 852, larger), 59, 34), WorkspaceSize{560, 1082}},
      {"safe area, standard", withSafeArea(phone(393, 852, standard), 59, 34), WorkspaceSize{700, 1352}},
      {"safe area, more space", withSafeArea(phone(393, 852, moreSpace), 59, 34), WorkspaceSize{896, 1730}},
      {"tablet, larger", phone(1024, 1366, larger), WorkspaceSize{1024, 1366}},
      {"tablet, standard", phone(1024, 1366, standard), WorkspaceSize{1280, 1708}},
      // 1.6 would carry the long side to 2186: the 2048-point limit wins.
      {"tablet, more space", phone(1024, 1366, moreSpace), WorkspaceSize{1536, 2048}},
      {"too long once widened", phone(200, 1000, standard), kNone},
      {"2560 long, larger", phone(560, 2560, larger), WorkspaceSize{560, 2560}},
      {"2560 long, standard", phone(560, 2560, standard), WorkspaceSize{560, 2560}},
      {"2560 long, more space", phone(560, 2560, moreSpace), WorkspaceSize{560, 2560}},
      {"2561 long", phone(560, 2561, larger), kNone},
      {"square counts its height as long", phone(600, 600, moreSpace), WorkspaceSize{960, 960}},
  };
  for (const auto& c : cases) EXPECT_EQ(workspaceSize(c.geometry), c.size) << c.name;
}

TEST(DeviceWorkspaceSizeTest, RejectsGeometryOutsideItsRanges) {
  using Edit = void (*)(DeviceWorkspaceGeometry&);
  struct Case {
    const char* name;
    Edit edit;
  };
  // Each edit spoils one property of a valid phone. The lambdas capture nothing, which lets them
  // convert to the plain function pointer in Case.
  const Case cases[] = {
      {"width 0", [](auto& g) { g.width = 0; }},
      {"width NaN", [](auto& g) { g.width = kNaN; }},
      {"height above 8192", [](auto& g) { g.height = 8192.5; }},
      {"refresh rate 0", [](auto& g) { g.refreshRate = 0; }},
      {"refresh rate 241", [](auto& g) { g.refreshRate = 241; }},
      {"native scale 0.5", [](auto& g) { g.nativeScale = 0.5; }},
      {"native scale 9", [](auto& g) { g.nativeScale = 9; }},
      {"pixel width 0", [](auto& g) { g.pixelWidth = 0; }},
      {"pixel width above 16384", [](auto& g) { g.pixelWidth = 16385; }},
      {"pixel height 0", [](auto& g) { g.pixelHeight = 0; }},
      {"negative inset", [](auto& g) { g.insetLeading = -1; }},
      {"infinite inset", [](auto& g) { g.insetBottom = kInf; }},
      {"NaN inset", [](auto& g) { g.insetTop = kNaN; }},
      // Insets that cover the whole screen are refused even when the safe area is not used.
      {"insets fill the height", [](auto& g) {
         // 800 + 52 equals the 852-point height exactly, so nothing would be left between the
         // insets.
         g.insetTop = 800;
         g.insetBottom = 52;
       }},
      {"insets fill the width", [](auto& g) { g.insetLeading = 393; }},
  };
  for (const auto& c : cases) {
    // Built anew for each case so edits do not pile up; the assertion below shows the geometry was
    // accepted before its edit.
    auto g = phone(393, 852, DeviceWorkspaceScale::standard);
    ASSERT_TRUE(workspaceSize(g).has_value());
    c.edit(g);
    EXPECT_EQ(workspaceSize(g), kNone) << c.name;
  }
}

TEST(DeviceWorkspaceSizeTest, AcceptsTheEdgesOfItsRanges) {
  auto g = phone(393, 852, DeviceWorkspaceScale::larger);
  g.refreshRate = 240;
  g.nativeScale = 8;
  g.pixelWidth = 16384;
  g.pixelHeight = 1;
  // With the safe area unused the inset only has to pass the range check, and the full 852 points
  // still give 1214.
  g.insetTop = 851.5;  // just under the height, safe area unused
  EXPECT_EQ(workspaceSize(g), (WorkspaceSize{560, 1214}));
}

TEST(DeviceWorkspaceSizeTest, EverySizeLiesWithinTheDisplayLimitsAndIsEven) {
  for (double width = 100; width <= 3000; width += 37) {
    for (double height = 100; height <= 3000; height += 41) {
      for (auto scale : {DeviceWorkspaceScale::larger, DeviceWorkspaceScale::standard, DeviceWorkspaceScale::moreSpace}) {
        const auto size = workspaceSize(phone(width, height, scale));
        // Long, narrow shapes have no size: 100x592 would need 560x3315.
        if (!size) continue;
        // The grid holds portrait and landscape shapes, so the limits are checked on the shorter
        // and longer side rather than on width and height.
        EXPECT_GE(std::min(size->width, size->height), 560) << width << "x" << height;
        EXPECT_LE(std::max(size->width, size->height), kMaxWorkspaceSide) << width << "x" << height;
        EXPECT_EQ(size->width % 2, 0);
        EXPECT_EQ(size->height % 2, 0);
      }
    }
  }
}

TEST(WorkspaceFrameRateTest, Steps) {
  // Rates step down to 120 or 60, so 119 becomes 60, while anything under 60 passes through
  // unchanged.
  const std::pair<int, int> cases[] = {{240, 120}, {144, 120}, {120, 120}, {119, 60}, {90, 60}, {60, 60}, {59, 59}, {48, 48}, {10, 10}};
  for (const auto& [refresh, expected] : cases) EXPECT_EQ(workspaceFrameRate(refresh), expected) << refresh;
}

}  // namespace
}  // namespace velorine::workspace
