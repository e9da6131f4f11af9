#pragma once
// The user's number settings: the decimal and thousands separators of the
// locale named by the environment (LC_ALL, then LC_NUMERIC, then LANG).
//
// They are read into a private locale object, never through the C library's
// global locale, which the widget library changes at start-up. Every function
// that reads or writes a number takes the settings as an argument, defaulting
// to the user's, so nothing depends on the global locale.

#include <string_view>

namespace rtl {

struct TFormatSettings {
  char DecimalSeparator = '.';
  // '\0' means the locale groups no digits: no thousands separator is read.
  char ThousandSeparator = ',';
};

// The user's settings, read from the environment on first use and kept.
// A locale that cannot be loaded gives those of the "C" locale: '.' and none.
const TFormatSettings& UserFormatSettings();

// The settings of the environment's locale, read afresh.
TFormatSettings FormatSettingsFromEnvironment();

// The settings of a named locale ("" for the environment's); those of "C" when
// it cannot be loaded.
TFormatSettings FormatSettingsFromLocale(const char* name);

// Maps a separator as the locale spells it (UTF-8 or a single byte) to the one
// byte that single-byte text uses: a character up to U+00FF becomes that byte
// (so U+00A0, the no-break space, is 0xA0); the other Unicode space characters
// that locales use for grouping (U+2000..U+200A, U+202F, U+205F, U+3000) also
// become 0xA0; an empty text gives '\0'; anything else gives `fallback`.
char SeparatorByte(std::string_view localeText, char fallback);

// Whether the character is one of the Unicode spaces other than U+00A0 that
// locales group digits with (U+2000..U+200A, U+202F, U+205F, U+3000), which
// single-byte text spells as the no-break space 0xA0.
constexpr bool IsGroupingSpace(char32_t code) {
  return (code >= 0x2000 && code <= 0x200A) || code == 0x202F || code == 0x205F || code == 0x3000;
}

}  // namespace rtl
