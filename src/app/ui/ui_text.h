#pragma once

#include <QString>

#include "protocol/localization.h"

namespace velorine::app::ui {

// The interface text for `key` in the interface language.
inline QString uiText(const char* key) { return QString::fromStdString(protocol::interfaceText(key)); }

// A text composed of data and interface words, passed through the default table, which may hold a form of
// it for the interface language; without an entry it shows as composed.
inline QString composedText(const QString& composed) {
  return QString::fromStdString(
      protocol::localizedString(protocol::kDefaultTable, composed.toStdString(), protocol::interfaceLanguage()));
}

}  // namespace velorine::app::ui
