/*
 * Fixes the wire text and the Turkish message of every QuickStatusCode, and the replies built from
 * them. One table, kept in the order of kAllQuickStatusCodes, drives lookups from code to text,
 * from code to message and from text back to code. Further tests refuse near misses of valid texts
 * and check a complete refusal as encoded JSON.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "protocol/coding.h"
#include "protocol/quick_reply.h"
#include "protocol/quick_status.h"

namespace velorine::protocol {
namespace {

// The typographic characters are spelled out as UTF-8 bytes so that a plain apostrophe or an "x" in the
// source cannot pass for them.
#define RSQUO "\xE2\x80\x99"
// Macros are needed here because only string literals can be joined to their neighbours at compile
// time; a named constant could not sit in the middle of a message.
#define TIMES "\xC3\x97"

// Adding or moving a code means changing this table at the same position, because rows are matched
// to kAllQuickStatusCodes by index.
TEST(QuickStatusCode, EveryCodeTextAndTurkishText) {
  struct Row {
    QuickStatusCode code;
    const char* text;
    const char* message;
  };
  // Some plain letters are written as \x61, the letter "a". A hex escape takes in every hex digit
  // that follows, so an "a" typed directly after \x87 would be read as part of that escape.
  // Letters beyond "f", such as "l", end it and can be typed as they are.
  const Row rows[] = {
      {QuickStatusCode::remoteInputDisabled, "control.input_disabled", "Uzaktan kontrol kapal\xC4\xB1."},
      {QuickStatusCode::commandBusy, "control.busy", "\xC3\x96nceki komut tamamlanmad\xC4\xB1."},
      {QuickStatusCode::hostStopping, "host.stopping", "Mac kapan\xC4\xB1yor."},
      {QuickStatusCode::displaySelectionUnavailable, "display.selection_unavailable",
       "Ekran se\xC3\xA7imi kullan\xC4\xB1lam\xC4\xB1yor."},
      {QuickStatusCode::displayDisconnected, "display.disconnected", "Ekran art\xC4\xB1k ba\xC4\x9Fl\xC4\xB1 de\xC4\x9Fil."},
      {QuickStatusCode::workspaceDesktopRequired, "workspace.desktop_required",
       "\xC3\x87\x61l\xC4\xB1\xC5\x9Fma ekran\xC4\xB1 i\xC3\xA7in masa\xC3\xBCst\xC3\xBC oturumu a\xC3\xA7."},
      {QuickStatusCode::workspaceOptInRequired, "workspace.opt_in_required",
       "Tandrel" RSQUO "da deneysel \xC3\xA7\x61l\xC4\xB1\xC5\x9Fma ekran\xC4\xB1n\xC4\xB1 etkinle\xC5\x9Ftir."},
      {QuickStatusCode::workspaceScreenRecordingRequired, "workspace.screen_recording_required",
       "Mac" RSQUO "in kilidini ve Ekran Kayd\xC4\xB1 iznini kontrol et."},
      {QuickStatusCode::workspaceCreationFailed, "workspace.creation_failed",
       "\xC3\x87\x61l\xC4\xB1\xC5\x9Fma ekran\xC4\xB1 bu Mac \xC3\xBCzerinde olu\xC5\x9Fturulamad\xC4\xB1."},
      {QuickStatusCode::workspaceHiDPIUnavailable, "workspace.hidpi_unavailable",
       "macOS ba\xC4\x9F\xC4\xB1ms\xC4\xB1z bir 2" TIMES " HiDPI ekran sunmad\xC4\xB1."},
      {QuickStatusCode::workspaceCaptureFailed, "workspace.capture_failed",
       "\xC3\x87\x61l\xC4\xB1\xC5\x9Fma ekran\xC4\xB1 payla\xC5\x9F\xC4\xB1lamad\xC4\xB1. \xC3\x96nceki ekrana "
       "d\xC3\xB6n\xC3\xBCld\xC3\xBC."},
      {QuickStatusCode::workspaceInactive, "workspace.inactive",
       "\xC3\x87\x61l\xC4\xB1\xC5\x9Fma ekran\xC4\xB1 etkin de\xC4\x9Fil."},
      {QuickStatusCode::workspaceAccessibilityRequired, "workspace.accessibility_required",
       "Mac" RSQUO "in kilidini ve Eri\xC5\x9Filebilirlik iznini kontrol et."},
      {QuickStatusCode::workspaceWindowsUnavailable, "workspace.windows_unavailable", "Pencereler listelenemedi."},
      {QuickStatusCode::workspaceNoMovableWindows, "workspace.no_movable_windows",
       "Bu masa\xC3\xBCst\xC3\xBCnde ta\xC5\x9F\xC4\xB1nabilir g\xC3\xB6r\xC3\xBCn\xC3\xBCr pencere bulunamad\xC4\xB1."},
      {QuickStatusCode::systemSleepRejected, "system.sleep_rejected", "Mac uyku iste\xC4\x9Fini kabul etmedi."},
      {QuickStatusCode::workspaceRestorePending, "workspace.restore_pending",
       "Geri y\xC3\xBCklenecek pencereler var. Tekrar dene."},
  };
  // Has to stop the test on a mismatch, as the loop indexes both lists with the same counter.
  ASSERT_EQ(std::size(rows), kAllQuickStatusCodes.size());

  // Sets drop duplicates, so their final sizes tell whether two codes share a text or a message.
  std::set<std::string> texts;
  std::set<std::string> messages;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    // Adds the code text to any failure inside this round, which the expectations themselves do
    // not print.
    SCOPED_TRACE(row.text);
    EXPECT_EQ(kAllQuickStatusCodes[i], row.code) << "declared order";
    EXPECT_EQ(quickStatusCodeText(row.code), row.text);
    EXPECT_EQ(quickStatusMessage(row.code), row.message);
    // The reverse lookup must return the same code, so the two directions stay inverses of each
    // other.
    EXPECT_EQ(quickStatusCodeFromText(row.text), row.code);
    EXPECT_TRUE(quickStatusMessage(row.code).ends_with('.'));

    // A refusal carries the code and its text together.
    const auto reply = QuickReply::refused(row.code);
    EXPECT_EQ(reply.statusCode, row.text);
    EXPECT_EQ(reply.message, row.message);
    EXPECT_FALSE(reply.succeeded());

    texts.insert(row.text);
    messages.insert(row.message);
  }
  // A text used twice would leave the set one short of the row count. Distinct texts are what make
  // the lookup from text to code unambiguous.
  EXPECT_EQ(texts.size(), std::size(rows));
  EXPECT_EQ(messages.size(), std::size(rows));
}

// Matching is exact: letter case, surrounding spaces, a trailing dot, a lone half of the text or
// another separator each lead to refusal, as does the empty string. Nothing is trimmed or
// normalised first.
TEST(QuickStatusCode, UnknownTextsAreRefused) {
  for (const char* text : {"Control.busy", "CONTROL.BUSY", "control.busy ", " control.busy", "control.busy.", "",
                           "control", "busy", "control_busy", "workspace.opt-in-required"}) {
    EXPECT_FALSE(quickStatusCodeFromText(text)) << '"' << text << '"';
  }
}

TEST(QuickStatusCode, BusyReplyOnTheWire) {
  const auto text = sharedEncoder().encode(QuickReply::refused(QuickStatusCode::commandBusy));
  ASSERT_TRUE(text);
  // Both sides are parsed, so the order of the two keys is free, but any extra field in the reply
  // would make them differ.
  EXPECT_EQ(Json::parse(*text),
            Json::parse("{\"statusCode\":\"control.busy\",\"message\":\"\xC3\x96nceki komut tamamlanmad\xC4\xB1.\"}"));
}

}  // namespace
}  // namespace velorine::protocol
