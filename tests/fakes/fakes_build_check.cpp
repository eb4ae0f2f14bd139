// Compiled only to check that every fake still implements its interface.
#include "fakes/fake_clipboard_sink.h"
#include "fakes/fake_cursor_provider.h"
#include "fakes/fake_file_transfer.h"
#include "fakes/fake_input_sink.h"
#include "fakes/fake_privacy_shield.h"
#include "fakes/fake_quick_executor.h"
#include "fakes/fake_screen_lock_control.h"
#include "fakes/recording_event_poster.h"

namespace velorine::fakes {
namespace {
[[maybe_unused]] void instantiateAll() {
  FakeClipboardSink clipboard;
  FakeCursorProvider cursor;
  FakeFileTransfer transfer;
  FakeInputSink input;
  FakePrivacyShield privacy;
  FakeQuickExecutor quick;
  FakeScreenLockControl lock;
  RecordingEventPoster poster;
}
}  // namespace
}  // namespace velorine::fakes
