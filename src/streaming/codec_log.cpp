#include "streaming/codec_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace velorine::streaming {
namespace {

void report(void* context, int level, const char* format, std::va_list arguments) {
  if (level > AV_LOG_WARNING) return;
  // A report may come in pieces on one thread (libavutil's own callback joins them the same way); the
  // prefix is written only at the start of a line.
  thread_local int atLineStart = 1;
  thread_local std::string pending;
  char piece[1024];
  std::va_list copy;
  va_copy(copy, arguments);
  av_log_format_line2(context, level, format, copy, piece, sizeof piece, &atLineStart);
  va_end(copy);
  pending += piece;
  if (pending.empty() || pending.back() != '\n') return;
  pending.pop_back();
  const std::string line = codecLogLine(level, pending);
  pending.clear();
  if (!line.empty()) std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

std::string codecLogLine(int level, const std::string& text) {
  if (level > AV_LOG_WARNING || text.empty()) return {};
  return "velorine: codec: " + text;
}

void installCodecLog() {
  static std::once_flag installed;
  std::call_once(installed, [] { av_log_set_callback(&report); });
}

}  // namespace velorine::streaming
