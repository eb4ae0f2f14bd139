#pragma once

#include <string>

#include "streaming/display_capture_driver.h"

namespace velorine::platform::x11 {

// Display capture of an X11 desktop. The display's id is its RandR monitor's name atom (see readDisplays).
//
// Each started driver has its own connection and thread. It grabs the captured area of the root window
// through MIT-SHM, but only after DAMAGE reported a change there and at most `frameRate` times a second, so a
// still screen costs nothing; each picture says which rectangles changed since the one before it
// (PixelBuffer::changedSince). Pictures come at the captured area's own size in pixels, which the encoder
// scales; at most `queueDepth` of them, and never more than two, are held at a time, and when all are held a
// change waits for one, taken as soon as one is let go of.
//
// The program's own windows (WindowStack says which) never reach a picture: while one of them covers part
// of the captured area, that part is composed again from the other windows' own pictures (Composite keeps
// every top-level's content, but only while one of ours lies over the area: the X server then draws every
// window offscreen; turning it on holds one picture back) with Render. Where Composite copied one of ours
// into another window's picture, below shows (or black) until that window draws there. When our windows cannot be told apart or
// that composition fails, no picture is delivered at all until it works again: the settings window shows
// the pairing code, which must not reach a phone. A window of ours that moves is followed from the server's
// own reports, so dragging it over the area holds no picture back.
//
// The X server going away, the monitor being removed, or the screen shrinking under the captured area ends
// the stream with `captureDidStop`. A monitor that moves is followed.
streaming::DisplayCaptureFactory x11DisplayCaptureFactory(std::string display = {});

}  // namespace velorine::platform::x11
