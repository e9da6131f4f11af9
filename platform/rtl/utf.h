#pragma once
// UTF-8 and UTF-16, one code point at a time: decoding that accepts only
// well-formed sequences (no overlong forms, no surrogates, nothing above
// U+10FFFF) and encoding. Header-only and free of the rest of the runtime, so
// that the model server may use it as well as the client.

#include <cstddef>
#include <string>
#include <string_view>

namespace rtl::utf {

inline constexpr char32_t kReplacement = 0xFFFD;

inline bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }
inline bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
inline bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// The length of the well-formed UTF-8 sequence at text[i], with its code point
// in `code`; 0 when the bytes there are not one (`code` is then unchanged).
inline std::size_t DecodeUtf8(std::string_view text, std::size_t i, char32_t& code) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const std::size_t left = text.size() - i;
  const unsigned char lead = at(0);
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    if (left < 2 || !IsContinuation(at(1))) return 0;
    code = (static_cast<char32_t>(lead & 0x1F) << 6) | (at(1) & 0x3F);
    return 2;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3 || !IsContinuation(at(1)) || !IsContinuation(at(2))) return 0;
    const char32_t value =
        (static_cast<char32_t>(lead & 0x0F) << 12) | (static_cast<char32_t>(at(1) & 0x3F) << 6) | (at(2) & 0x3F);
    if (value < 0x800 || IsSurrogate(value)) return 0;
    code = value;
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4 || !IsContinuation(at(1)) || !IsContinuation(at(2)) || !IsContinuation(at(3))) return 0;
    const char32_t value = (static_cast<char32_t>(lead & 0x07) << 18) | (static_cast<char32_t>(at(1) & 0x3F) << 12) |
                           (static_cast<char32_t>(at(2) & 0x3F) << 6) | (at(3) & 0x3F);
    if (value < 0x10000 || value > 0x10FFFF) return 0;
    code = value;
    return 4;
  }
  return 0;
}

inline bool IsValidUtf8(std::string_view text) {
  char32_t code;
  for (std::size_t i = 0, length; i < text.size(); i += length)
    if ((length = DecodeUtf8(text, i, code)) == 0) return false;
  return true;
}

// The code point at text[i] and its length in units, 1 or 2; an unpaired
// surrogate is itself, one unit long.
inline std::size_t DecodeUtf16(std::u16string_view text, std::size_t i, char32_t& code) {
  const char32_t c = text[i];
  if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
    code = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
    return 2;
  }
  code = c;
  return 1;
}

// Appends a code point that is not a surrogate.
inline void AppendUtf8(std::string& out, char32_t code) {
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

inline void AppendUtf16(std::u16string& out, char32_t code) {
  if (code >= 0x10000) {
    out += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
    out += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
  } else {
    out += static_cast<char16_t>(code);
  }
}

}  // namespace rtl::utf
