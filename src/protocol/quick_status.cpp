/*
 * Maps each quick status code to its wire text and its Turkish message through one constant table.
 * Lookups by code and by text both scan that table, so the two directions cannot drift apart. A
 * compile-time check ties the table to kAllQuickStatusCodes, so a new code needs an entry in both,
 * at the same position.
 */
#include "protocol/quick_status.h"

#include <cstddef>

namespace velorine::protocol {
namespace {

// Both views point at string literals, so what the lookups return stays valid for the whole run of
// the program.
struct Entry {
  QuickStatusCode code;
  std::string_view text;
  std::string_view message;
};

// The apostrophes in "Tandrel’da" and "Mac’in" are U+2019 and the sign in "2×" is U+00D7: the phone shows
// these texts as they are.
constexpr std::array<Entry, kAllQuickStatusCodes.size()> kEntries{{
    {QuickStatusCode::remoteInputDisabled, "control.input_disabled", "Uzaktan kontrol kapalı."},
    {QuickStatusCode::commandBusy, "control.busy", "Önceki komut tamamlanmadı."},
    {QuickStatusCode::hostStopping, "host.stopping", "Mac kapanıyor."},
    {QuickStatusCode::displaySelectionUnavailable, "display.selection_unavailable", "Ekran seçimi kullanılamıyor."},
    {QuickStatusCode::displayDisconnected, "display.disconnected", "Ekran artık bağlı değil."},
    {QuickStatusCode::workspaceDesktopRequired, "workspace.desktop_required",
     "Çalışma ekranı için masaüstü oturumu aç."},
    {QuickStatusCode::workspaceOptInRequired, "workspace.opt_in_required",
     "Tandrel\u2019da deneysel çalışma ekranını etkinleştir."},
    {QuickStatusCode::workspaceScreenRecordingRequired, "workspace.screen_recording_required",
     "Mac\u2019in kilidini ve Ekran Kaydı iznini kontrol et."},
    {QuickStatusCode::workspaceCreationFailed, "workspace.creation_failed",
     "Çalışma ekranı bu Mac üzerinde oluşturulamadı."},
    {QuickStatusCode::workspaceHiDPIUnavailable, "workspace.hidpi_unavailable",
     "macOS bağımsız bir 2\u00D7 HiDPI ekran sunmadı."},
    {QuickStatusCode::workspaceCaptureFailed, "workspace.capture_failed",
     "Çalışma ekranı paylaşılamadı. Önceki ekrana dönüldü."},
    {QuickStatusCode::workspaceInactive, "workspace.inactive", "Çalışma ekranı etkin değil."},
    {QuickStatusCode::workspaceAccessibilityRequired, "workspace.accessibility_required",
     "Mac\u2019in kilidini ve Erişilebilirlik iznini kontrol et."},
    {QuickStatusCode::workspaceWindowsUnavailable, "workspace.windows_unavailable", "Pencereler listelenemedi."},
    {QuickStatusCode::workspaceNoMovableWindows, "workspace.no_movable_windows",
     "Bu masaüstünde taşınabilir görünür pencere bulunamadı."},
    {QuickStatusCode::systemSleepRejected, "system.sleep_rejected", "Mac uyku isteğini kabul etmedi."},
    {QuickStatusCode::workspaceRestorePending, "workspace.restore_pending",
     "Geri yüklenecek pencereler var. Tekrar dene."},
}};

// Compares the codes position by position. The array's size comes from kAllQuickStatusCodes, so a
// forgotten row leaves a value-initialised entry at the end rather than a shorter table. With 16
// rows for 17 codes, entry 16 would hold remoteInputDisabled, the enumerator with value 0, where
// workspaceRestorePending is expected, and the result is false.
constexpr bool entriesFollowDeclaredOrder() {
  for (std::size_t i = 0; i < kEntries.size(); ++i) {
    if (kEntries[i].code != kAllQuickStatusCodes[i]) return false;
  }
  return true;
}
static_assert(entriesFollowDeclaredOrder(), "one entry per code, in declared order");

// Searches by code instead of indexing with the enum's value, so a value outside the enum never
// reads past the table.
const Entry& entryFor(QuickStatusCode code) {
  for (const auto& entry : kEntries) {
    if (entry.code == code) return entry;
  }
  // Unreachable for a valid enumerator; an out-of-range value cast into the enum gets the generic refusal.
  return kEntries[0];
}

}  // namespace

std::string_view quickStatusCodeText(QuickStatusCode code) { return entryFor(code).text; }

// Takes outside text, so an unknown one gives nullopt rather than the fallback entry that entryFor
// uses. The first match wins, so texts must stay distinct for a code to survive the round trip.
std::optional<QuickStatusCode> quickStatusCodeFromText(std::string_view text) {
  for (const auto& entry : kEntries) {
    if (entry.text == text) return entry.code;
  }
  return std::nullopt;
}

std::string_view quickStatusMessage(QuickStatusCode code) { return entryFor(code).message; }

}  // namespace velorine::protocol
