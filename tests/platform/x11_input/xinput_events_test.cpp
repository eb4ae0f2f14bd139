// The curtain's reading of XInput2 events, on events built byte by byte as the X server sends them.

#include "platform/x11_input/xinput_events.h"

#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace velorine::platform {
namespace {

using Kind = control::LocalInputEvent::Kind;

xcb_input_fp3232_t fixed(double value) {
  xcb_input_fp3232_t f{};
  f.integral = static_cast<std::int32_t>(std::floor(value));
  f.frac = static_cast<std::uint32_t>((value - std::floor(value)) * 4294967296.0);
  return f;
}

// A device event of `type` from `device`, with the valuators of `mask` set to `values`, in mask order.
std::vector<std::uint8_t> deviceEvent(std::uint16_t type, int device, std::uint32_t mask,
                                      const std::vector<double>& values) {
  xcb_input_button_press_event_t head{};
  head.response_type = XCB_GE_GENERIC;
  head.event_type = type;
  head.deviceid = static_cast<xcb_input_device_id_t>(device);
  head.sourceid = static_cast<xcb_input_device_id_t>(device);
  head.buttons_len = 1;
  head.valuators_len = 1;
  std::vector<std::uint8_t> bytes(sizeof head + 4 + 4 + values.size() * sizeof(xcb_input_fp3232_t));
  head.length = static_cast<std::uint32_t>((bytes.size() - 32) / 4);
  std::memcpy(bytes.data(), &head, sizeof head);
  std::memcpy(bytes.data() + sizeof head + 4, &mask, 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto f = fixed(values[i]);
    std::memcpy(bytes.data() + sizeof head + 8 + i * sizeof f, &f, sizeof f);
  }
  return bytes;
}

std::optional<control::LocalInputEvent> read(const std::vector<std::uint8_t>& bytes, DevicePositions& positions) {
  return localInputEvent(*reinterpret_cast<const xcb_ge_generic_event_t*>(bytes.data()), positions);
}

TEST(XInputEvents, MotionIsTheChangeOfValuatorsZeroAndOnePerDevice) {
  DevicePositions positions;
  auto first = read(deviceEvent(XCB_INPUT_MOTION, 6, 0b11, {100, 200}), positions);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, Kind::motion);
  EXPECT_EQ(first->dx, 0);
  EXPECT_EQ(first->dy, 0);

  auto second = read(deviceEvent(XCB_INPUT_MOTION, 6, 0b11, {103, 196.5}), positions);
  ASSERT_TRUE(second);
  EXPECT_DOUBLE_EQ(second->dx, 3);
  EXPECT_DOUBLE_EQ(second->dy, -3.5);

  // Another device keeps its own place; a valuator left out of the mask has not moved.
  auto other = read(deviceEvent(XCB_INPUT_MOTION, 9, 0b11, {0, 0}), positions);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->dx, 0);
  auto onlyY = read(deviceEvent(XCB_INPUT_MOTION, 6, 0b10, {190}), positions);
  ASSERT_TRUE(onlyY);
  EXPECT_EQ(onlyY->dx, 0);
  EXPECT_DOUBLE_EQ(onlyY->dy, -6.5);
  // Valuators past 1 (a scroll axis) are no travel.
  auto scrollAxis = read(deviceEvent(XCB_INPUT_MOTION, 6, 0b1100, {5, 5}), positions);
  ASSERT_TRUE(scrollAxis);
  EXPECT_EQ(scrollAxis->dx, 0);
  EXPECT_EQ(scrollAxis->dy, 0);
}

TEST(XInputEvents, KeysButtonsTouchesAndGesturesAreUseAndOtherEventsAreNone) {
  // What each event type of a grabbed device is to the curtain: use of the computer, or nothing at all.
  const struct {
    std::uint16_t type;
    bool use;
  } cases[] = {
      {XCB_INPUT_KEY_PRESS, true},
      {XCB_INPUT_KEY_RELEASE, true},
      {XCB_INPUT_BUTTON_PRESS, true},
      {XCB_INPUT_BUTTON_RELEASE, true},
      {XCB_INPUT_TOUCH_BEGIN, true},
      {XCB_INPUT_TOUCH_UPDATE, true},
      {XCB_INPUT_TOUCH_END, true},
      // A touchpad's pinch and swipe (XInput 2.4) come as these instead of motion or buttons.
      {XCB_INPUT_GESTURE_PINCH_BEGIN, true},
      {XCB_INPUT_GESTURE_PINCH_UPDATE, true},
      {XCB_INPUT_GESTURE_PINCH_END, true},
      {XCB_INPUT_GESTURE_SWIPE_BEGIN, true},
      {XCB_INPUT_GESTURE_SWIPE_UPDATE, true},
      {XCB_INPUT_GESTURE_SWIPE_END, true},
      {XCB_INPUT_ENTER, false},
      {XCB_INPUT_LEAVE, false},
      {XCB_INPUT_FOCUS_IN, false},
      {XCB_INPUT_HIERARCHY, false},
      {XCB_INPUT_DEVICE_CHANGED, false},
      {XCB_INPUT_PROPERTY, false},
      {XCB_INPUT_RAW_KEY_PRESS, false},
      {XCB_INPUT_RAW_MOTION, false},
      {XCB_INPUT_TOUCH_OWNERSHIP, false},
      {XCB_INPUT_BARRIER_HIT, false},
  };
  for (const auto& c : cases) {
    DevicePositions positions;
    const auto event = read(deviceEvent(c.type, 7, 0, {}), positions);
    EXPECT_EQ(event.has_value(), c.use) << "event type " << c.type;
    if (event) EXPECT_EQ(event->kind, Kind::other) << "event type " << c.type;
  }
}

}  // namespace
}  // namespace velorine::platform
