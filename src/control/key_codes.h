#pragma once

#include <cstdint>
#include <optional>

namespace velorine::control {

// The phone names keys by the Mac keyboard's virtual key codes; the desktop names them by the Linux input
// event codes (the X key code is that code plus 8 on every evdev or libinput keymap). This is the one place
// that translates: each Mac code goes to the code the kernel gives the same physical key of a Mac keyboard,
// with Command as Super, Option as Alt and Control as Ctrl. Nothing for a code no Mac key has.
std::optional<std::uint16_t> evdevKeyCode(std::uint16_t macKeyCode);

// Mac virtual key codes the input logic names.
inline constexpr std::uint16_t kMacKeyA = 0;
inline constexpr std::uint16_t kMacKeyReturn = 36;
inline constexpr std::uint16_t kMacKeyRightCommand = 54;
inline constexpr std::uint16_t kMacKeyCommand = 55;
inline constexpr std::uint16_t kMacKeyShift = 56;
inline constexpr std::uint16_t kMacKeyCapsLock = 57;
inline constexpr std::uint16_t kMacKeyOption = 58;
inline constexpr std::uint16_t kMacKeyControl = 59;
inline constexpr std::uint16_t kMacKeyRightShift = 60;
inline constexpr std::uint16_t kMacKeyRightOption = 61;
inline constexpr std::uint16_t kMacKeyRightControl = 62;
inline constexpr std::uint16_t kMacKeyFunction = 63;

}  // namespace velorine::control
