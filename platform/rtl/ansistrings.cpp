/*
 * Chooses one character set for the whole process and converts narrow text to and from UTF-16
 * under it. The choice sits in one atomic integer, filled from the environment's locale on first
 * use or by an explicit set. The conversions take the set as an argument and keep no state.
 */
#include "rtl/ansistrings.h"

#include <langinfo.h>
#include <locale.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "rtl/utf.h"

namespace rtl {
namespace {

// 0: not read yet; otherwise 1 + the set.
std::atomic<int> chosen{0};

}  // namespace

TAnsiCharSet AnsiCharSetFromLocale(const char* name) {
  locale_t ctype = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr));
  if (ctype == static_cast<locale_t>(nullptr)) return TAnsiCharSet::Latin1;
  const char* codeset = nl_langinfo_l(CODESET, ctype);
  const bool utf8 = codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
  // The codeset string belongs to the locale object, so it is compared before this frees it.
  freelocale(ctype);
  return utf8 ? TAnsiCharSet::Utf8 : TAnsiCharSet::Latin1;
}

TAnsiCharSet AnsiCharSet() {
  int value = chosen.load(std::memory_order_relaxed);
  if (value == 0) {
    const int read = 1 + static_cast<int>(AnsiCharSetFromLocale(""));
    // A set made meanwhile wins over the environment's.
    chosen.compare_exchange_strong(value, read);
    // Read again, because the exchange fails when another thread stored first; all callers then
    // get the stored set.
    value = chosen.load(std::memory_order_relaxed);
  }
  return static_cast<TAnsiCharSet>(value - 1);
}

TAnsiCharSet SetAnsiCharSet(TAnsiCharSet charSet) {
  const TAnsiCharSet before = AnsiCharSet();
  chosen.store(1 + static_cast<int>(charSet), std::memory_order_relaxed);
  return before;
}

bool IsAscii(std::string_view text) {
  // Bytes are ORed together, so one byte of 0x80 or more shows in the result; empty text counts as
  // ASCII.
  unsigned char high = 0;
  for (const char c : text) high |= static_cast<unsigned char>(c);
  return high < 0x80;
}

bool IsValidUtf8(std::string_view text) { return rtl::utf::IsValidUtf8(text); }

std::u16string AnsiToWide(std::string_view text, TAnsiCharSet charSet) {
  std::u16string wide;
  wide.reserve(text.size());
  if (charSet == TAnsiCharSet::Utf8 && !IsAscii(text) && IsValidUtf8(text)) {
    for (std::size_t i = 0; i < text.size();) {
      char32_t code;
      i += rtl::utf::DecodeUtf8(text, i, code);  // the text is valid: never 0
      rtl::utf::AppendUtf16(wide, code);
    }
    return wide;
  }
  // Going through unsigned char keeps byte 0xE9 as U+00E9; a signed char would widen to 0xFFE9.
  for (const char c : text) wide += static_cast<char16_t>(static_cast<unsigned char>(c));
  return wide;
}

AnsiString WideToAnsi(std::u16string_view text, TAnsiCharSet charSet) {
  AnsiString narrow;
  narrow.reserve(text.size());
  for (std::size_t i = 0, length; i < text.size(); i += length) {
    char32_t code;
    length = rtl::utf::DecodeUtf16(text, i, code);
    if (charSet == TAnsiCharSet::Latin1) {
      narrow += code <= 0xFF ? static_cast<char>(static_cast<unsigned char>(code)) : '?';
    } else if (rtl::utf::IsSurrogate(code)) {
      narrow += '?';
    } else {
      rtl::utf::AppendUtf8(narrow, code);
    }
  }
  return narrow;
}

}  // namespace rtl
