// Compiled only to check that every fake still implements its interface.
#include "fakes/fake_audio_capture.h"
#include "fakes/fake_clipboard_sink.h"
#include "fakes/fake_cursor_provider.h"
#include "fakes/fake_display_sleep_inhibitor.h"
#include "fakes/fake_file_transfer.h"
#include "fakes/fake_input_sink.h"
#include "fakes/fake_network_system.h"
#include "fakes/fake_privacy_shield.h"
#include "fakes/fake_quick_executor.h"
#include "fakes/fake_screen_lock_control.h"
#include "fakes/fake_session_control.h"
#include "fakes/recording_event_poster.h"
#include "fakes/fake_settings_store.h"
#include "fakes/fake_window_system.h"

namespace velorine::fakes {
namespace {
// Each local here is a definition, so a fake left abstract by a pure virtual function it does not
// override stops the build, as does one that can no longer be default-constructed. Nothing calls
// the function, and in an unnamed namespace it could draw an unused-function warning without the
// attribute.
[[maybe_unused]] void instantiateAll() {
  FakeAudioCapture audio;
  FakeClipboardSink clipboard;
  FakeCursorProvider cursor;
  FakeDisplaySleepInhibitor inhibitor;
  FakeFileTransfer transfer;
  FakeInputSink input;
  FakeNetworkSystem network;
  FakePrivacyShield privacy;
  FakeQuickExecutor quick;
  FakeScreenLockControl lock;
  FakeSessionControl session;
  RecordingEventPoster poster;
  FakeSettingsStore settings;
  FakeWindowSystem windows;
}
}  // namespace
}  // namespace velorine::fakes
