#pragma once

#include <string>

namespace velorine::streaming {

// Routes what libavcodec and the codecs inside it (x264) report into the program's own diagnostics:
// warnings and errors become lines on stderr that begin with "velorine: codec: "; anything milder is let go.
// Left alone, x264 prints its statistics, a dozen lines, each time a stream ends. Installed once per process
// (the first call; later calls do nothing), by each encoder before it opens a codec. Any thread.
void installCodecLog();

// The line written for one report of `level` (libavutil's AV_LOG_* scale), or nothing for a milder one. The
// text is the report as libavutil formats it (with its "[libx264 @ 0x…]" prefix), without the line end.
std::string codecLogLine(int level, const std::string& text);

}  // namespace velorine::streaming
