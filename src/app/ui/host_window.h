#pragma once

#include <functional>

#include <QUrl>

#include "app/host_model.h"

namespace velorine::app::ui {

class SettingsWindow;
class StatusSection;
class PermissionsSection;
class DisplaySection;
class PairingSection;
class AwaySection;
class WakeSection;
class DevicesSection;
class EventsSection;
class UpdateSection;
class TrayItem;

// Where the window sends the user outside the program. X11 asks for no permission prompts, so the
// permission and wake buttons open the desktop's own settings pages; which pages a desktop has is the
// application's choice. A button whose address is empty is disabled.
struct DesktopPages {
  // Hands an address to the desktop (a browser for web pages, the settings program for its pages).
  std::function<void(const QUrl&)> openUrl;
  QUrl screenCaptureSettings;
  QUrl accessibilitySettings;
  QUrl powerSettings;
  QUrl overlayDownload = QUrl(QStringLiteral("https://tailscale.com/download/linux"));
};

// The sections the window was given, top to bottom (the update section is the application's own).
struct WindowSections {
  StatusSection* status = nullptr;
  PermissionsSection* permissions = nullptr;
  DisplaySection* display = nullptr;
  PairingSection* pairing = nullptr;
  AwaySection* away = nullptr;
  WakeSection* wake = nullptr;
  DevicesSection* devices = nullptr;
  EventsSection* events = nullptr;
};

// Main executor. Fills `window` with the sections bound to `model`, `updates` standing between "Paired
// iPhones" and "Events": each section is built from the model's fields and follows its change notices in
// place, running no setter; each choice of the user calls the model once. Showing the window refreshes the
// pairing record. The sections keep the model only weakly: either may go first.
WindowSections buildSettingsWindow(HostModel& model, SettingsWindow& window, UpdateSection* updates,
                                   DesktopPages pages);

// Main executor. Binds the tray item's sharing entry, remote-input switch and status to `model`, which it
// keeps weakly; its update and quit entries stay the application's.
void bindTray(HostModel& model, TrayItem& tray);

// Main executor. For a host that keeps running in the tray once its window is closed: the first time the
// person closes the window while sharing, the tray item says that sharing goes on and that clicking the tray
// icon opens the window again. Closing as the application quits says nothing.
void tellWhenClosedToTray(HostModel& model, SettingsWindow& window, TrayItem& tray);

// Stops sharing while sharing, else starts it: the tray's first entry and the window's sharing button.
void toggleSharing(HostModel& model);

}  // namespace velorine::app::ui
