#pragma once

#include <QString>

#include "protocol/localization.h"

namespace velorine::app::ui {

// The interface text for `key` in the interface language.
inline QString uiText(const char* key) { return QString::fromStdString(protocol::interfaceText(key)); }

}  // namespace velorine::app::ui
