/*
 * Turns a locale's radix and grouping texts into two single-byte separators. The named locale is
 * loaded into a temporary object, both texts are reduced to one byte each, and the decimal mark is
 * settled first because the thousands mark is then checked against it.
 */
#include "rtl/locale.h"

#include <langinfo.h>
#include <locale.h>

#include "rtl/ansistrings.h"

namespace rtl {
namespace {

constexpr char kNoBreakSpace = static_cast<char>(0xA0);

}  // namespace

char SeparatorByte(std::string_view localeText, char fallback) {
  if (localeText.empty()) return '\0';
  // Taken before the UTF-8 check, since a lone byte such as 0xA0 from a Latin-1 locale is not
  // valid UTF-8.
  if (localeText.size() == 1) return localeText[0];
  // One character of the Basic Multilingual Plane in well-formed UTF-8.
  if (!IsValidUtf8(localeText)) return fallback;
  const std::u16string wide = AnsiToWide(localeText, TAnsiCharSet::Utf8);
  if (wide.size() != 1) return fallback;
  if (wide[0] <= 0xFF) return static_cast<char>(wide[0]);
  if (IsGroupingSpace(wide[0])) return kNoBreakSpace;
  return fallback;
}

TFormatSettings FormatSettingsFromLocale(const char* name) {
  TFormatSettings settings{'.', '\0'};
  locale_t numeric = newlocale(LC_NUMERIC_MASK, name, static_cast<locale_t>(nullptr));
  if (numeric == static_cast<locale_t>(nullptr)) return settings;

  const char* radix = nl_langinfo_l(RADIXCHAR, numeric);
  const char* grouping = nl_langinfo_l(THOUSEP, numeric);
  char decimal = SeparatorByte(radix != nullptr ? radix : "", '.');
  // A decimal separator must be a visible mark that no number text uses.
  if (decimal == '\0' || (decimal >= '0' && decimal <= '9') || decimal == '+' || decimal == '-' || decimal == 'e' ||
      decimal == 'E') {
    decimal = '.';
  }
  char thousands = SeparatorByte(grouping != nullptr ? grouping : "", '\0');
  // One byte cannot serve as both marks, so the decimal keeps it and grouping is dropped.
  if (thousands == decimal || (thousands >= '0' && thousands <= '9')) thousands = '\0';
  // The texts from nl_langinfo_l belong to this object, so both are read before it goes.
  freelocale(numeric);

  settings.DecimalSeparator = decimal;
  settings.ThousandSeparator = thousands;
  return settings;
}

TFormatSettings FormatSettingsFromEnvironment() { return FormatSettingsFromLocale(""); }

const TFormatSettings& UserFormatSettings() {
  // Initialised once, even with several threads calling; later changes to the environment go
  // unnoticed.
  static const TFormatSettings settings = FormatSettingsFromEnvironment();
  return settings;
}

}  // namespace rtl
