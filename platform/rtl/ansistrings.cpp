#include "rtl/ansistrings.h"

#include <langinfo.h>
#include <locale.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace vcl {
namespace {

// 0: not read yet; otherwise 1 + the set.
std::atomic<int> chosen{0};

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The code point of the well-formed UTF-8 sequence at text[i], and its length;
// length 0 when the bytes there are not one.
std::uint32_t DecodeAt(std::string_view text, std::size_t i, std::size_t* length) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const std::size_t left = text.size() - i;
  const unsigned char lead = at(0);
  *length = 0;
  if (lead < 0x80) {
    *length = 1;
    return lead;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    if (left < 2 || !IsContinuation(at(1))) return 0;
    *length = 2;
    return (static_cast<std::uint32_t>(lead & 0x1F) << 6) | (at(1) & 0x3F);
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3 || !IsContinuation(at(1)) || !IsContinuation(at(2))) return 0;
    const std::uint32_t code = (static_cast<std::uint32_t>(lead & 0x0F) << 12) |
                               (static_cast<std::uint32_t>(at(1) & 0x3F) << 6) | (at(2) & 0x3F);
    if (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    *length = 3;
    return code;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4 || !IsContinuation(at(1)) || !IsContinuation(at(2)) || !IsContinuation(at(3))) return 0;
    const std::uint32_t code = (static_cast<std::uint32_t>(lead & 0x07) << 18) |
                               (static_cast<std::uint32_t>(at(1) & 0x3F) << 12) |
                               (static_cast<std::uint32_t>(at(2) & 0x3F) << 6) | (at(3) & 0x3F);
    if (code < 0x10000 || code > 0x10FFFF) return 0;
    *length = 4;
    return code;
  }
  return 0;
}

void AppendUtf8(AnsiString& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

TAnsiCharSet AnsiCharSetFromLocale(const char* name) {
  locale_t ctype = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr));
  if (ctype == static_cast<locale_t>(nullptr)) return TAnsiCharSet::Latin1;
  const char* codeset = nl_langinfo_l(CODESET, ctype);
  const bool utf8 = codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
  freelocale(ctype);
  return utf8 ? TAnsiCharSet::Utf8 : TAnsiCharSet::Latin1;
}

TAnsiCharSet AnsiCharSet() {
  int value = chosen.load(std::memory_order_relaxed);
  if (value == 0) {
    const int read = 1 + static_cast<int>(AnsiCharSetFromLocale(""));
    // A set made meanwhile wins over the environment's.
    chosen.compare_exchange_strong(value, read);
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
  unsigned char high = 0;
  for (const char c : text) high |= static_cast<unsigned char>(c);
  return high < 0x80;
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0, length = 0; i < text.size(); i += length) {
    DecodeAt(text, i, &length);
    if (length == 0) return false;
  }
  return true;
}

std::u16string AnsiToWide(std::string_view text, TAnsiCharSet charSet) {
  std::u16string wide;
  wide.reserve(text.size());
  if (charSet == TAnsiCharSet::Utf8 && !IsAscii(text) && IsValidUtf8(text)) {
    for (std::size_t i = 0, length = 0; i < text.size(); i += length) {
      const std::uint32_t code = DecodeAt(text, i, &length);
      if (code >= 0x10000) {
        wide += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
        wide += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
      } else {
        wide += static_cast<char16_t>(code);
      }
    }
    return wide;
  }
  for (const char c : text) wide += static_cast<char16_t>(static_cast<unsigned char>(c));
  return wide;
}

AnsiString WideToAnsi(std::u16string_view text, TAnsiCharSet charSet) {
  AnsiString narrow;
  narrow.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    const bool pair = IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1]);
    if (charSet == TAnsiCharSet::Latin1) {
      narrow += c <= 0xFF ? static_cast<char>(static_cast<unsigned char>(c)) : '?';
    } else if (pair) {
      AppendUtf8(narrow, 0x10000 + ((static_cast<std::uint32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      narrow += '?';
    } else {
      AppendUtf8(narrow, c);
    }
    if (pair) ++i;
  }
  return narrow;
}

}  // namespace vcl
