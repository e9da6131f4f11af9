#pragma once
// Narrow (ANSI) text and its character set. The program's text is bytes in a
// std::string; what characters they stand for is the locale's character set:
// UTF-8 under a UTF-8 locale, Latin-1 (byte b is U+00bb) under any other. Under
// UTF-8 a text that is not valid UTF-8 (a file written in Latin-1, say) is read
// byte for byte as Latin-1, so that every byte is shown and nothing is lost or
// replaced. The bytes themselves are never changed: only reading them as
// characters, for display and for the automation world's UTF-16, follows these
// rules, which live here alone.

#include <string>
#include <string_view>

#include "rtl/sysutils.h"

namespace rtl {

enum class TAnsiCharSet { Latin1, Utf8 };

// The character set of a named locale ("" for the environment's: LC_ALL, then
// LC_CTYPE, then LANG): UTF-8 when its codeset is UTF-8, Latin-1 otherwise and
// when it cannot be loaded.
TAnsiCharSet AnsiCharSetFromLocale(const char* name);

// The character set of the program's narrow text: the environment's locale's,
// read on first use, unless set.
TAnsiCharSet AnsiCharSet();
// Sets it for the whole process (a program that has its own); returns the one
// before.
TAnsiCharSet SetAnsiCharSet(TAnsiCharSet charSet);

// Whether the text is well-formed UTF-8: shortest forms only, no surrogate
// code points, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

// Whether every byte is below 0x80: such a text reads alike in both sets.
bool IsAscii(std::string_view text);

// The characters of narrow text in UTF-16: decoded from UTF-8 under UTF-8 when
// the text is valid UTF-8, else byte for byte as Latin-1.
std::u16string AnsiToWide(std::string_view text, TAnsiCharSet charSet = AnsiCharSet());

// UTF-16 as narrow text. Under UTF-8 every character is encoded, an unpaired
// surrogate becoming '?'; under Latin-1 U+0000..U+00FF become that byte and
// every other character (a surrogate pair counting as one) '?'.
AnsiString WideToAnsi(std::u16string_view text, TAnsiCharSet charSet = AnsiCharSet());

}  // namespace rtl
