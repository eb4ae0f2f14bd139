#pragma once

#include "streaming/screen_streamer.h"
#include "workspace/workspace_size.h"

namespace velorine::app {

// What the stream of a workspace display fitted to one phone is sized from.
struct DeviceStreamInput {
  int pointWidth = 0;      // the workspace display in points; its pixels are twice as many on each side
  int pointHeight = 0;
  int workspaceFrameRate = 60;  // the frame rate the workspace display runs at
  double modeRefreshRate = 0;   // the display mode's refresh rate as the system reports it; 0 when unknown
  int phonePixelWidth = 0;
  int phonePixelHeight = 0;
};

using workspace::workspaceFrameRate;

// The stream of a phone-fitted workspace display: the whole picture up to 4096 x 2160, beyond that the long
// side cut to fit 2160 on the short side or the phone's own long side (kept within 1920 ... 4096); the
// frame rate the display and the mode both reach, at most 60 above 4096 x 2160 x 60 pixels a second; and
// 0.08 bit per pixel and frame, from 4 Mbit/s, starting at 8 Mbit/s at most, with a ceiling of 32 Mbit/s.
streaming::ScreenStreamer::Config deviceFittedStreamConfig(const DeviceStreamInput& input);

}  // namespace velorine::app
