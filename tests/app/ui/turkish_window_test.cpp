// The settings window and the tray menu with the Turkish interface. The interface language is read once per
// process, so this program runs in Turkish from its start and holds no English test.

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QSystemTrayIcon>

#include "app/https_fetcher.h"
#include "app/ui/host_window_fixture.h"
#include "app/ui/qt_test_application.h"
#include "app/ui/settings_sections.h"
#include "app/ui/settings_window.h"
#include "app/ui/tray_item.h"
#include "app/ui/ui_widgets.h"
#include "app/ui/update_prompt.h"
#include "app/ui/update_section.h"
#include "app/update_feed.h"
#include "platform/avahi/avahi_advertiser.h"
#include "protocol/localization.h"

namespace velorine::app::ui {
namespace {

using protocol::Language;
using server::DisconnectAction;

// The Turkish text of an interface key as tr.po gives it; a key tr.po lacks fails the test.
QString turkish(std::string_view key, std::initializer_list<std::string> arguments = {}) {
  EXPECT_TRUE(protocol::findLocalizedString(protocol::kInterfaceTable, key, Language::turkish))
      << "tr.po has no entry for \"" << key << '"';
  return QString::fromStdString(protocol::interfaceText(key, Language::turkish, arguments));
}

// Texts of the interface table, each as the pattern of what it shows: a placeholder stands for any value,
// and a text ending in a blank ("Connected: ") is followed by one.
class TablePatterns {
 public:
  // The English texts that the Turkish interface must not show: those whose Turkish differs or is missing.
  static TablePatterns untranslatedEnglish() {
    TablePatterns found;
    for (const std::string_view key : keys()) {
      const std::string_view english = lookUp(key, Language::english).value_or(key);
      const auto turkish = lookUp(key, Language::turkish);
      if (!turkish || *turkish != english) found.add(key, english);
    }
    return found;
  }

  // The Turkish texts.
  static TablePatterns turkish() {
    TablePatterns found;
    for (const std::string_view key : keys()) {
      if (const auto text = lookUp(key, Language::turkish)) found.add(key, *text);
    }
    return found;
  }

  // The key of the text `shown` reads as, if any.
  std::optional<std::string> keyOf(const QString& shown) const {
    for (const auto& [key, pattern] : patterns_) {
      if (pattern.match(shown).hasMatch()) return key;
    }
    return std::nullopt;
  }

  // The key of a text whose words appear anywhere inside `shown` (a reason inside a composed line), if
  // any: each run of words between placeholders counts once it is long enough not to be a common word.
  std::optional<std::string> keyInside(const QString& shown) const {
    for (const auto& [key, piece] : pieces_) {
      if (shown.contains(piece)) return key;
    }
    return std::nullopt;
  }

 private:
  static std::optional<std::string_view> lookUp(std::string_view key, Language language) {
    return protocol::StringTables::embedded().find(protocol::kInterfaceTable, key, language);
  }

  // The keys of either language's table.
  static std::set<std::string_view> keys() {
    std::set<std::string_view> keys;
    for (const auto& table : protocol::StringTables::embedded().tables()) {
      if (table.name != protocol::kInterfaceTable) continue;
      for (const auto& entry : table.entries) keys.insert(entry.key);
    }
    return keys;
  }

  void add(std::string_view key, std::string_view text) {
    // The project's own formatter finds the placeholders: each becomes a mark that no text holds.
    const std::string marked = protocol::formatText(text, std::vector<std::string>(9, "\x1f"));
    QStringList pieces;
    for (const QString& piece : QString::fromStdString(marked).split(QChar(0x1f))) {
      pieces << QRegularExpression::escape(piece);
      if (piece.trimmed().size() >= kShortestPiece) pieces_.emplace_back(std::string(key), piece.trimmed());
    }
    QString expression = pieces.join(QStringLiteral(".*"));
    if (text.ends_with(' ')) expression += QStringLiteral(".*");
    patterns_.emplace_back(std::string(key), QRegularExpression(QRegularExpression::anchoredPattern(expression),
                                                                QRegularExpression::DotMatchesEverythingOption));
  }

  static constexpr qsizetype kShortestPiece = 12;
  std::vector<std::pair<std::string, QRegularExpression>> patterns_;
  std::vector<std::pair<std::string, QString>> pieces_;
};

// A text a person sees or hears through assistive technology, and where it is. A text of words only (a
// button, a switch, a section title, a menu entry) holds no data apart from the values of its placeholders.
struct ShownText {
  QString where;
  QString text;
  bool wordsOnly = false;
};

void addText(std::vector<ShownText>& texts, const QString& where, const QString& text, bool wordsOnly = false) {
  if (!text.isEmpty()) texts.push_back({where, text, wordsOnly});
}

// Every interface text of `root` and its widgets, hidden ones too (a hidden row shows when the state
// changes): labels, buttons, check boxes, group titles, picker choices, tooltips and accessible names.
// The event log holds data and is left out.
std::vector<ShownText> widgetTexts(QWidget& root) {
  std::vector<ShownText> texts;
  QList<QWidget*> widgets = root.findChildren<QWidget*>();
  widgets.prepend(&root);
  for (QWidget* widget : widgets) {
    const QString where = QString::fromLatin1(widget->metaObject()->className());
    addText(texts, where + QStringLiteral(" title"), widget->windowTitle());
    addText(texts, where + QStringLiteral(" tooltip"), widget->toolTip());
    addText(texts, where + QStringLiteral(" accessible name"), widget->accessibleName());
    if (const auto* label = qobject_cast<QLabel*>(widget)) addText(texts, where, label->text());
    if (const auto* button = qobject_cast<QAbstractButton*>(widget)) addText(texts, where, button->text(), true);
    if (const auto* group = qobject_cast<QGroupBox*>(widget)) addText(texts, where, group->title(), true);
    if (const auto* picker = qobject_cast<QComboBox*>(widget)) {
      for (int i = 0; i < picker->count(); ++i) addText(texts, where + QStringLiteral(" choice"), picker->itemText(i));
    }
  }
  return texts;
}

std::vector<ShownText> trayTexts(const TrayItem& tray) {
  std::vector<ShownText> texts;
  addText(texts, QStringLiteral("tray tooltip"), tray.icon()->toolTip());
  for (const QAction* action : tray.menu()->actions()) {
    addText(texts, QStringLiteral("menu entry"), action->text(), true);
    if (action->toolTip() != action->text()) addText(texts, QStringLiteral("menu tooltip"), action->toolTip());
  }
  for (const QString& notice : tray.notices()) addText(texts, QStringLiteral("tray notice"), notice, true);
  return texts;
}

TEST(TurkishTextsTest, TheProcessRunsInTurkish) {
  ensureQtTestApplication(Language::turkish);
  EXPECT_EQ(protocol::interfaceLanguage(), Language::turkish);
  EXPECT_EQ(protocol::interfaceText("Status"), "Durum");
}

// The check the window sweep relies on: it must see English through placeholders and trailing values, and
// must not take Turkish, data or words both languages share for English.
TEST(TurkishTextsTest, EnglishTextsAreRecognisedWithTheirValues) {
  const auto english = TablePatterns::untranslatedEnglish();
  struct Case {
    const char* shown;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"Start", "Start"},
      {"Connected: Ayşe", "Connected: "},
      {"Last checked: 14.11.2023 22:13", "Last checked: "},
      {"Restore desktop windows (3)", "Restore desktop windows (%lld)"},
      {"Display 7 (1920×1080)", "Display %@"},
      {"Listener stopped: Permission\ndenied. Make sure port 51700 is available.",
       "Listener stopped: %@. Make sure port %@ is available."},
      {"Starting", std::nullopt},
      {"Başlat", std::nullopt},
      {"Ekran 7 (1920×1080)", std::nullopt},
      {"iPhone", std::nullopt},  // the same in both languages
      {"Port: 51700", std::nullopt},
      {"192.168.1.20", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(english.keyOf(QString::fromUtf8(c.shown)), c.key) << c.shown;
}

class TurkishWindowTest : public HostWindowFixture {
 protected:
  static void SetUpTestSuite() { ensureQtTestApplication(Language::turkish); }

  void SetUp() override {
    updates = new UpdateSection({"1.4", "27"}, {});
    // The real advertiser, on a machine whose system bus (and so Avahi) cannot be reached.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velorine-no-system-bus", 1);
    makeAdvertiser = [this](server::ServiceAdvertiser::EventHandler handler) {
      return std::make_unique<platform::AvahiAdvertiser>(*queue, std::move(handler));
    };
    HostWindowFixture::SetUp();
    updates->refresh({.canCheck = true, .automaticChecks = true, .lastCheck = lastCheck});
    TrayState trayState = tray->state();
    trayState.canCheckForUpdates = true;
    tray->refresh(trayState);
  }

  // Fails for each text of the window and the tray menu that reads as English, and for each text of words
  // only that is not one of tr.po's (a key missing from both catalogs shows as itself).
  void expectInterfaceInTurkish(const char* step) const {
    std::vector<ShownText> texts = widgetTexts(*window);
    for (auto& text : trayTexts(*tray)) texts.push_back(std::move(text));
    for (const auto& [where, text, wordsOnly] : texts) {
      if (const auto key = english.keyOf(text)) {
        ADD_FAILURE() << step << ": " << where.toStdString() << " shows \"" << text.toStdString()
                      << "\", the English of \"" << *key << '"';
      } else if (wordsOnly && !turkishTexts.keyOf(text)) {
        ADD_FAILURE() << step << ": " << where.toStdString() << " shows \"" << text.toStdString()
                      << "\", which is no text of tr.po";
      }
    }
  }

  // Fails for each line of the event log that holds words of an English text of ours; what the system
  // itself says (an errno text, a library's message) may follow our translated words.
  void expectLogInTurkish(const char* step) const {
    for (const auto& line : model->log()) {
      const QString shown = QString::fromStdString(line);
      if (const auto key = english.keyInside(shown)) {
        ADD_FAILURE() << step << ": the event log shows \"" << line << "\", with English of \"" << *key << '"';
      }
    }
  }

  const std::chrono::system_clock::time_point lastCheck = std::chrono::system_clock::from_time_t(1'700'000'000);
  const TablePatterns english = TablePatterns::untranslatedEnglish();
  const TablePatterns turkishTexts = TablePatterns::turkish();
};

TEST_F(TurkishWindowTest, SectionsShowTheTurkishTexts) {
  EXPECT_EQ(sections.status->title(), turkish("Status"));
  EXPECT_EQ(sections.status->sharingButton()->text(), turkish("Start"));
  EXPECT_EQ(sections.status->inputSwitch()->text(), turkish("Allow remote keyboard and mouse input"));
  EXPECT_EQ(sections.status->actionPicker()->itemText(2), turkish("Lock computer"));
  EXPECT_EQ(sections.status->delayPicker()->itemText(1), turkish("1 minute"));

  EXPECT_EQ(sections.permissions->title(), turkish("Permissions"));
  EXPECT_EQ(sections.permissions->screenGranted()->text(), turkish("Granted"));
  EXPECT_EQ(sections.permissions->accessibilityGrantButton()->text(), turkish("Grant access"));

  answerDisplays(streaming::DisplayInventory::Listing{{testing::display(7, {0, 0, 1920, 1080}, true)}, 1.0});
  EXPECT_EQ(sections.display->title(), turkish("Display"));
  EXPECT_EQ(sections.display->displayPicker()->currentText(), turkish("Display %@", {"7"}) + " (1920×1080)");
  EXPECT_EQ(sections.display->workspaceSwitch()->text(), turkish("Allow experimental workspace display"));
  EXPECT_FALSE(sections.display->workspaceSwitch()->isHidden());
  EXPECT_EQ(sections.display->workspaceNote()->text(),
            turkish("A connected device can create a temporary HiDPI display. Disconnecting removes it."));
  virtualDisplays->isSupported = false;
  onMain([&] { model->setWorkspaceAllowed(true); });
  EXPECT_EQ(sections.display->workspaceNote()->text(),
            turkish("This computer does not support the experimental workspace display."));
  EXPECT_EQ(sections.display->refreshButton()->text(), turkish("Refresh permissions and displays"));

  EXPECT_EQ(sections.pairing->title(), turkish("Pairing"));
  EXPECT_EQ(sections.pairing->addressesLabel()->text(), turkish("Addresses: %@", {"192.168.1.20"}));
  EXPECT_EQ(sections.pairing->newCodeButton()->text(), turkish("Generate new code"));

  EXPECT_EQ(sections.away->title(), turkish("Connect away from home"));
  EXPECT_EQ(sections.away->addressLabel()->text(), turkish("Not installed or turned off"));
  EXPECT_EQ(sections.away->downloadButton()->text(), turkish("Download Tailscale"));

  EXPECT_EQ(sections.wake->title(), turkish("Remote wake"));
  EXPECT_EQ(sections.wake->wakeLabel()->text(), turkish("Unknown"));
  EXPECT_EQ(sections.wake->openSettingsButton()->text(), turkish("Open Settings"));

  EXPECT_EQ(sections.devices->title(), turkish("Paired iPhones"));
  EXPECT_EQ(sections.devices->emptyNote()->text(), turkish("No paired iPhones yet."));
  EXPECT_EQ(sections.devices->removeAllButton()->text(), turkish("Remove all"));

  EXPECT_EQ(updates->title(), turkish("Updates"));
  EXPECT_EQ(updates->checkButton()->text(), turkish("Check for Updates"));
  EXPECT_EQ(updates->dailySwitch()->text(), turkish("Check for updates daily"));
  EXPECT_EQ(updates->lastCheckedCaption()->text(), turkish("Last checked: ") + shortDateTime(lastCheck, QLocale()));

  EXPECT_EQ(sections.events->title(), turkish("Events"));

  EXPECT_EQ(trayEntry(0)->text(), turkish("Start Sharing"));
  EXPECT_EQ(trayEntry(1)->text(), turkish("Allow remote keyboard and mouse input"));
  EXPECT_EQ(trayEntry(3)->text(), turkish("Sharing is off"));
  EXPECT_EQ(trayEntry(5)->text(), turkish("Check for Updates…"));
  EXPECT_EQ(trayEntry(6)->text(), turkish("Quit"));
}

TEST_F(TurkishWindowTest, NoInterfaceTextShowsInEnglishInAnyState) {
  server::DeviceRegistry::Device phone;
  std::shared_ptr<server::testing::ScriptedPeerConnection> connection;
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"at start", [] {}},
      {"a start that failed",
       [&] {
         listeners.refusals.push_back({std::make_error_code(std::errc::address_in_use), "cannot listen on port 51700"});
         onMain([&] { model->startSharing(); });
       }},
      {"sharing, waiting for a phone, locking after a delay",
       [&] {
         onMain([&] {
           model->startSharing();
           model->setDisconnectAction(DisconnectAction::lock);
         });
         answerDisplays(streaming::DisplayInventory::Listing{
             {testing::display(7, {0, 0, 1920, 1080}, true), testing::display(8, {1920, 0, 1280, 1024}, false, "HDMI-1")},
             1.0});
       }},
      {"the window closed to the tray while sharing",
       [&] {
         onMain([&] {
           tellWhenClosedToTray(*model, *window, *tray);
           window->show();
           window->close();
         });
       }},
      {"listening, a phone connected, the display sleeping after a delay",
       [&] {
         listeners.newest()->becomeReady();
         run();
         phone = pairPhone("Ayşe'nin telefonu");
         connection = connectClient(phone);
         onMain([&] { model->setDisconnectAction(DisconnectAction::sleepDisplay); });
       }},
      {"an overlay address and a computer that wakes for the network",
       [&] {
         networkSystem.entries->push_back(fakes::FakeNetworkSystem::ipv4("tailscale0", "100.101.102.103"));
         networkSystem.entries->push_back(fakes::FakeNetworkSystem::link("eth0", {0x02, 0, 0, 0, 0, 0x01}));
         networkSystem.facts = {fakes::FakeNetworkSystem::ethernet("eth0")};
         networkSystem.wakeOnLanStates["eth0"] = control::WakeOnLan::enabled;
         onMain([&] { window->show(); });
         onMain([&] { model->refreshStatus(); });
         run();
       }},
      {"the phone gone, the listener failed, waking switched off",
       [&] {
         connection->end();
         run();
         listeners.newest()->fail({std::make_error_code(std::errc::permission_denied), {}});
         networkSystem.wakeOnLanStates["eth0"] = control::WakeOnLan::disabled;
         main->advance(NetworkInfo::kWakeOnNetworkCacheTime);  // the status refresh reads it again
         run();
       }},
  };
  for (const auto& step : steps) {
    step.change();
    expectInterfaceInTurkish(step.name);
    expectLogInTurkish(step.name);
  }
  // The log holds the failures the steps led to: the announcement that found no Avahi daemon and the
  // screen capture that could not start.
  const auto logged = [&](std::string_view key) {
    const std::string start = protocol::formatText(protocol::interfaceText(key), std::vector<std::string>(1, ""));
    return std::any_of(model->log().begin(), model->log().end(),
                       [&](const std::string& line) { return line.find(start) != std::string::npos; });
  };
  EXPECT_TRUE(logged("Could not announce this computer on the network: %@"));
  EXPECT_TRUE(logged("Could not capture the screen: %@"));
  EXPECT_TRUE(logged("Could not start sharing: %@"));
  // Why Avahi could not be reached, in our words: no system bus here. Avahi's own text for it
  // ("Daemon not running") is English, and wrong besides.
  EXPECT_TRUE(logged("the system bus (D-Bus) is not running, so Avahi cannot be reached"));
  for (const auto& line : model->log()) EXPECT_EQ(line.find("Daemon not running"), std::string::npos) << line;
  ASSERT_EQ(tray->notices().size(), 1u);
  EXPECT_EQ(tray->notices()[0],
            turkish("Sharing goes on while the window is closed. Click the tray icon to open the window again."));
  // The steps reached the states they name.
  ASSERT_TRUE(model->listenerProblem());
  EXPECT_EQ(sections.status->portLabel()->text(), QString::fromStdString(*model->listenerProblem()));
  EXPECT_EQ(sections.away->addressLabel()->text(), "100.101.102.103");
  EXPECT_FALSE(sections.wake->openSettingsButton()->isHidden());
  EXPECT_EQ(sections.devices->rows().size(), 1u);
  EXPECT_EQ(trayEntry(3)->text(), turkish("Waiting for iPhone"));
}

// Update failures are told in a window of their own: its text is Turkish up to what the system says.
TEST_F(TurkishWindowTest, UpdateFailuresAreToldInTurkish) {
  HttpsFeedFetcher fetcher;
  std::promise<base::Expected<std::string, UpdateError>> answered;
  // Nothing listens on loopback's port 1: the connection is refused at once.
  fetcher.fetch("https://127.0.0.1:1/feed.json",
                [&](base::Expected<std::string, UpdateError> body) { answered.set_value(std::move(body)); });
  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto refused = future.get();
  ASSERT_FALSE(refused);
  const auto malformed = parseSignedFeed("[]", base::Bytes(32, 1));
  ASSERT_FALSE(malformed);

  for (const UpdateError& error : {refused.error(), malformed.error()}) {
    const UpdateChecker::Outcome outcome{UpdateChecker::Outcome::Kind::failed, true, std::nullopt, error};
    const auto notice = updateNotice(outcome, {"1.4", "27"});
    ASSERT_TRUE(notice);
    for (const QString& text : {notice->title, notice->text}) {
      EXPECT_FALSE(english.keyOf(text)) << text.toStdString();
      EXPECT_FALSE(english.keyInside(text)) << text.toStdString() << " holds English of " << *english.keyInside(text);
    }
  }
  EXPECT_TRUE(refused.error().description.starts_with("Güncelleme akışı alınamadı: ")) << refused.error().description;
}

}  // namespace
}  // namespace velorine::app::ui
