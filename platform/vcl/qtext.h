#pragma once
// Narrow text to and from the widget library's strings, by the rules of
// rtl/ansistrings.h (the locale's character set; under UTF-8, text that is
// not valid UTF-8 shown byte for byte as Latin-1).

#include <string_view>

#include <QString>

#include "rtl/ansistrings.h"
#include "vcl/system.h"

namespace vcl {

QString ToQString(std::string_view text);
AnsiString FromQString(const QString& text);

}  // namespace vcl
