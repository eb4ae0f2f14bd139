#include "control/key_codes.h"

#include <array>
#include <utility>

namespace velorine::control {
namespace {

// Linux input event codes (linux/input-event-codes.h); spelled out so that the core needs no kernel header.
enum Evdev : std::uint16_t {
  kEsc = 1, k1, k2, k3, k4, k5, k6, k7, k8, k9, k0, kMinus, kEqual, kBackspace, kTab,
  kQ, kW, kE, kR, kT, kY, kU, kI, kO, kP, kLeftBrace, kRightBrace, kEnter, kLeftCtrl,
  kA, kS, kD, kF, kG, kH, kJ, kK, kL, kSemicolon, kApostrophe, kGrave, kLeftShift, kBackslash,
  kZ, kX, kC, kV, kB, kN, kM, kComma, kDot, kSlash, kRightShift, kKpAsterisk, kLeftAlt, kSpace, kCapsLock,
  kF1, kF2, kF3, kF4, kF5, kF6, kF7, kF8, kF9, kF10, kNumLock, kScrollLock,
  kKp7, kKp8, kKp9, kKpMinus, kKp4, kKp5, kKp6, kKpPlus, kKp1, kKp2, kKp3, kKp0, kKpDot,
  k102nd = 86, kF11, kF12, kRo,
  kKpJpComma = 95, kKpEnter, kRightCtrl, kKpSlash,
  kRightAlt = 100,
  kHome = 102, kUp, kPageUp, kLeft, kRight, kEnd, kDown, kPageDown, kInsert, kDelete,
  kMute = 113, kVolumeDown, kVolumeUp,
  kKpEqual = 117,
  kHangeul = 122, kHanja, kYen, kLeftMeta, kRightMeta, kCompose,
  kF13 = 183, kF14, kF15, kF16, kF17, kF18, kF19, kF20,
  kFn = 464,
};

// Mac virtual key code → evdev code; 0 marks a code no Mac key has. The Mac's ISO section key (10) and
// grave key (50) go to the keys at the same places on a PC keyboard; the JIS Kana and Eisu keys are the
// HID language keys 1 and 2, which the kernel reports as Hangeul and Hanja; Help sits where Insert is.
constexpr std::array<std::uint16_t, 128> kTable = [] {
  std::array<std::uint16_t, 128> t{};
  const std::pair<std::uint16_t, std::uint16_t> entries[] = {
      {0, kA},          {1, kS},           {2, kD},          {3, kF},          {4, kH},
      {5, kG},          {6, kZ},           {7, kX},          {8, kC},          {9, kV},
      {10, k102nd},     {11, kB},          {12, kQ},         {13, kW},         {14, kE},
      {15, kR},         {16, kY},          {17, kT},         {18, k1},         {19, k2},
      {20, k3},         {21, k4},          {22, k6},         {23, k5},         {24, kEqual},
      {25, k9},         {26, k7},          {27, kMinus},     {28, k8},         {29, k0},
      {30, kRightBrace}, {31, kO},         {32, kU},         {33, kLeftBrace}, {34, kI},
      {35, kP},         {36, kEnter},      {37, kL},         {38, kJ},         {39, kApostrophe},
      {40, kK},         {41, kSemicolon},  {42, kBackslash}, {43, kComma},     {44, kSlash},
      {45, kN},         {46, kM},          {47, kDot},       {48, kTab},       {49, kSpace},
      {50, kGrave},     {51, kBackspace},  {53, kEsc},       {54, kRightMeta}, {55, kLeftMeta},
      {56, kLeftShift}, {57, kCapsLock},   {58, kLeftAlt},   {59, kLeftCtrl},  {60, kRightShift},
      {61, kRightAlt},  {62, kRightCtrl},  {63, kFn},        {64, kF17},       {65, kKpDot},
      {67, kKpAsterisk}, {69, kKpPlus},    {71, kNumLock},   {72, kVolumeUp},  {73, kVolumeDown},
      {74, kMute},      {75, kKpSlash},    {76, kKpEnter},   {78, kKpMinus},   {79, kF18},
      {80, kF19},       {81, kKpEqual},    {82, kKp0},       {83, kKp1},       {84, kKp2},
      {85, kKp3},       {86, kKp4},        {87, kKp5},       {88, kKp6},       {89, kKp7},
      {90, kF20},       {91, kKp8},        {92, kKp9},       {93, kYen},       {94, kRo},
      {95, kKpJpComma}, {96, kF5},         {97, kF6},        {98, kF7},        {99, kF3},
      {100, kF8},       {101, kF9},        {102, kHanja},    {103, kF11},      {104, kHangeul},
      {105, kF13},      {106, kF16},       {107, kF14},      {109, kF10},      {110, kCompose},
      {111, kF12},      {113, kF15},       {114, kInsert},   {115, kHome},     {116, kPageUp},
      {117, kDelete},   {118, kF4},        {119, kEnd},      {120, kF2},       {121, kPageDown},
      {122, kF1},       {123, kLeft},      {124, kRight},    {125, kDown},     {126, kUp},
  };
  for (const auto& [mac, evdev] : entries) t[mac] = evdev;
  return t;
}();

}  // namespace

std::optional<std::uint16_t> evdevKeyCode(std::uint16_t macKeyCode) {
  if (macKeyCode >= kTable.size() || kTable[macKeyCode] == 0) return std::nullopt;
  return kTable[macKeyCode];
}

}  // namespace velorine::control
