#include "rtl/locale.h"

#include <langinfo.h>
#include <locale.h>

namespace vcl {
namespace {

constexpr char kNoBreakSpace = static_cast<char>(0xA0);

// Decodes one UTF-8 sequence of two to four bytes that makes up the whole text;
// -1 when it is not exactly one well-formed sequence.
long DecodeSingleUtf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t length = 0;
  long code = 0;
  if ((byte(0) & 0xE0) == 0xC0) {
    length = 2;
    code = byte(0) & 0x1F;
  } else if ((byte(0) & 0xF0) == 0xE0) {
    length = 3;
    code = byte(0) & 0x0F;
  } else if ((byte(0) & 0xF8) == 0xF0) {
    length = 4;
    code = byte(0) & 0x07;
  } else {
    return -1;
  }
  if (text.size() != length) return -1;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return -1;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  return code;
}

bool IsGroupingSpace(long code) {
  return (code >= 0x2000 && code <= 0x200A) || code == 0x202F || code == 0x205F || code == 0x3000;
}

}  // namespace

char SeparatorByte(std::string_view localeText, char fallback) {
  if (localeText.empty()) return '\0';
  if (localeText.size() == 1) return localeText[0];
  const long code = DecodeSingleUtf8(localeText);
  if (code >= 0 && code <= 0xFF) return static_cast<char>(code);
  if (IsGroupingSpace(code)) return kNoBreakSpace;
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
  if (decimal == '\0' || (decimal >= '0' && decimal <= '9') || decimal == '+' || decimal == '-' ||
      decimal == 'e' || decimal == 'E') {
    decimal = '.';
  }
  char thousands = SeparatorByte(grouping != nullptr ? grouping : "", '\0');
  if (thousands == decimal || (thousands >= '0' && thousands <= '9')) thousands = '\0';
  freelocale(numeric);

  settings.DecimalSeparator = decimal;
  settings.ThousandSeparator = thousands;
  return settings;
}

TFormatSettings FormatSettingsFromEnvironment() { return FormatSettingsFromLocale(""); }

const TFormatSettings& UserFormatSettings() {
  static const TFormatSettings settings = FormatSettingsFromEnvironment();
  return settings;
}

}  // namespace vcl
