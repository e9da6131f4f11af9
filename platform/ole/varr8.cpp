#include "ole/varr8.h"

#include <fast_float/fast_float.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "vcl/rtl/sysutils.h"

namespace ole {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Reads digits, an optional decimal separator and an exponent, already checked
// to form a number, with the locale's separator. Digits only, no sign.
HRESULT ReadChecked(const char* begin, const char* end, char decimalSeparator, bool negative, double* out) {
  double value = 0.0;
  const fast_float::parse_options options(fast_float::chars_format::general, decimalSeparator);
  const auto result = fast_float::from_chars_advanced(begin, end, value, options);
  if (result.ec != std::errc() || result.ptr != end) return DISP_E_TYPEMISMATCH;
  if (std::isinf(value)) return DISP_E_OVERFLOW;
  *out = negative ? -value : value;
  return S_OK;
}

// Checks for an exponent at p: "E" or "e", an optional sign, at least one
// digit. Returns the position after it, or nullptr when the text is malformed.
const char* SkipExponent(const char* p, const char* end) {
  if (p == end || (*p != 'e' && *p != 'E')) return p;
  ++p;
  if (p != end && (*p == '+' || *p == '-')) ++p;
  const char* digits = p;
  while (p != end && IsDigit(*p)) ++p;
  return p == digits ? nullptr : p;
}

// Decimal separators with which the common form below reads exactly as the
// general reader reads it: one that is a digit, a blank, a sign or an
// exponent letter would be taken for that instead.
constexpr auto kCommonSeparators = [] {
  std::array<bool, 256> table{};
  table.fill(true);
  for (const char c : {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', ' ', '\t', '+', '-', 'e', 'E'}) {
    table[static_cast<unsigned char>(c)] = false;
  }
  return table;
}();

// The common form of a cell, in one pass with no calls: blanks, an optional
// sign, at most 19 digits with at most one decimal separator among them (at
// least one digit), blanks, and nothing else. The digits are gathered into m
// as they are read, so the value is m / 10^f for f digits after the
// separator. When m <= 2^53 both m and 10^f (f <= 19 <= 22) are exact
// doubles, and the one division is rounded correctly; with no fraction the
// conversion of m alone is rounded correctly. Either way the result is the
// nearest double, the one the general reader gives. Any other text (more
// digits, an exponent, a thousands separator, a larger fractional m) returns
// false and is left to that reader. No thousands separator is read here, so
// its setting needs no check.
inline bool ReadCommon(const char* p, const char* end, char decimalSeparator, double* out) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                                       1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19};
  constexpr std::ptrdiff_t kMaxDigits = 19;  // below 10^19, m fits 64 bits
  if (!kCommonSeparators[static_cast<unsigned char>(decimalSeparator)]) return false;
  while (p != end && IsBlank(*p)) ++p;
  bool negative = false;
  if (p != end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  std::uint64_t m = 0;  // wraps for too many digits, which are refused below
  const char* first = p;
  for (; p != end; ++p) {
    const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (digit > 9) break;
    m = m * 10 + digit;
  }
  std::ptrdiff_t digits = p - first;
  std::ptrdiff_t fraction = 0;
  if (p != end && *p == decimalSeparator) {
    const char* fractionStart = ++p;
    for (; p != end; ++p) {
      const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
      if (digit > 9) break;
      m = m * 10 + digit;
    }
    fraction = p - fractionStart;
    digits += fraction;
  }
  if (digits == 0 || digits > kMaxDigits) return false;
  while (p != end && IsBlank(*p)) ++p;
  if (p != end) return false;
  double value;
  if (fraction == 0) {
    value = static_cast<double>(m);
  } else if (m <= (std::uint64_t{1} << 53)) {
    value = static_cast<double>(m) / kPowers[fraction];
  } else {
    return false;
  }
  *out = negative ? -value : value;
  return true;
}

bool IsGroupingSpace(char16_t code) {
  return (code >= 0x2000 && code <= 0x200A) || code == 0x202F || code == 0x205F || code == 0x3000;
}

const vcl::TFormatSettings& SettingsFor(LCID lcid) {
  static const vcl::TFormatSettings invariant{'.', ','};
  return lcid == LOCALE_INVARIANT ? invariant : vcl::UserFormatSettings();
}

// Everything that the common form does not cover; `out` is not null.
HRESULT ReadGeneral(std::string_view text, const vcl::TFormatSettings& settings, double* out) {
  const char decimal = settings.DecimalSeparator;
  char thousands = settings.ThousandSeparator;
  if (thousands == decimal || IsDigit(thousands) || thousands == '+' || thousands == '-' || thousands == 'e' ||
      thousands == 'E') {
    thousands = '\0';
  }

  const char* begin = text.data();
  const char* end = begin + text.size();
  while (begin != end && IsBlank(*begin)) ++begin;
  while (end != begin && IsBlank(end[-1])) --end;

  const char* p = begin;
  const bool negative = p != end && *p == '-';
  if (p != end && (*p == '+' || *p == '-')) ++p;
  const char* mantissa = p;

  // Most texts are plain numbers that the reader takes in one pass. It reads
  // digits, one decimal separator and an exponent, and needs a digit, so a
  // text that it reads to the end is a number by the rules here too.
  if (p != end && (IsDigit(*p) || *p == decimal)) {
    double value = 0.0;
    const fast_float::parse_options options(fast_float::chars_format::general, decimal);
    const auto result = fast_float::from_chars_advanced(p, end, value, options);
    if (result.ec == std::errc() && result.ptr == end) {
      if (std::isinf(value)) return DISP_E_OVERFLOW;
      *out = negative ? -value : value;
      return S_OK;
    }
  }

  // The integer part; a thousands separator counts only between two digits.
  std::size_t digits = 0;
  bool grouped = false;
  while (p != end) {
    if (IsDigit(*p)) {
      ++digits;
      ++p;
    } else if (thousands != '\0' && *p == thousands && p != mantissa && IsDigit(p[-1]) && p + 1 != end &&
               IsDigit(p[1])) {
      grouped = true;
      ++p;
    } else {
      break;
    }
  }
  if (p != end && *p == decimal) {
    ++p;
    while (p != end && IsDigit(*p)) {
      ++digits;
      ++p;
    }
  }
  if (digits == 0) return DISP_E_TYPEMISMATCH;
  p = SkipExponent(p, end);
  if (p != end) return DISP_E_TYPEMISMATCH;

  if (!grouped) return ReadChecked(mantissa, end, decimal, negative, out);
  // The number without its thousands separators, on the stack when short.
  const auto length = static_cast<std::size_t>(end - mantissa);
  char local[64];
  std::string heap;
  char* plain = local;
  if (length > sizeof local) {
    heap.resize(length);
    plain = heap.data();
  }
  char* q = plain;
  for (const char* c = mantissa; c != end; ++c) {
    if (*c != thousands || c == mantissa || !IsDigit(c[-1])) *q++ = *c;
  }
  return ReadChecked(plain, q, decimal, negative, out);
}

// Reads the text by the rules of VarR8FromStr, then as a plain decimal, and
// raises the failure; out of line, so that the common case needs no frame.
[[gnu::noinline]] double TextToDoubleGeneral(std::string_view text, const vcl::TFormatSettings& settings) {
  double value = 0.0;
  HRESULT status = ReadGeneral(text, settings, &value);
  if (status == DISP_E_TYPEMISMATCH) status = PlainDecimalToR8(text, settings.DecimalSeparator, &value);
  switch (status) {
    case S_OK:
      return value;
    case DISP_E_OVERFLOW:
      throw vcl::EVariantOverflowError("Overflow while converting variant of type (String) into type (Double)");
    default:
      throw vcl::EVariantTypeCastError("Could not convert variant of type (String) into type (Double)");
  }
}

}  // namespace

HRESULT VarR8FromStr(std::string_view text, const vcl::TFormatSettings& settings, double* out) {
  if (out == nullptr) return E_POINTER;
  if (ReadCommon(text.data(), text.data() + text.size(), settings.DecimalSeparator, out)) return S_OK;
  return ReadGeneral(text, settings, out);
}

HRESULT VarR8FromStr(const OLECHAR* text, LCID lcid, ULONG /*flags*/, double* out) {
  if (out == nullptr) return E_POINTER;
  if (text == nullptr) return DISP_E_TYPEMISMATCH;
  // Only Latin-1 characters can be part of a number; the wide spaces that
  // locales group digits with read as the no-break space, as the settings
  // spell them.
  std::string bytes;
  for (const OLECHAR* p = text; *p != 0; ++p) {
    if (*p <= 0xFF) {
      bytes.push_back(static_cast<char>(*p));
    } else if (IsGroupingSpace(*p)) {
      bytes.push_back(static_cast<char>(0xA0));
    } else {
      return DISP_E_TYPEMISMATCH;
    }
  }
  return VarR8FromStr(bytes, SettingsFor(lcid), out);
}

HRESULT PlainDecimalToR8(std::string_view text, char decimalSeparator, double* out) {
  if (out == nullptr) return E_POINTER;
  const char* begin = text.data();
  const char* end = begin + text.size();
  while (begin != end && *begin == ' ') ++begin;
  while (end != begin && end[-1] == ' ') --end;

  const char* p = begin;
  const bool negative = p != end && *p == '-';
  if (p != end && (*p == '+' || *p == '-')) ++p;
  const char* mantissa = p;
  std::size_t digits = 0;
  bool separator = false;
  for (; p != end; ++p) {
    if (IsDigit(*p)) {
      ++digits;
    } else if (*p == decimalSeparator && !separator) {
      separator = true;
    } else {
      break;
    }
  }
  if (digits == 0) return DISP_E_TYPEMISMATCH;
  p = SkipExponent(p, end);
  if (p != end) return DISP_E_TYPEMISMATCH;
  return ReadChecked(mantissa, end, decimalSeparator, negative, out);
}

double TextToDouble(std::string_view text, const vcl::TFormatSettings& settings) {
  double value;
  if (ReadCommon(text.data(), text.data() + text.size(), settings.DecimalSeparator, &value)) return value;
  return TextToDoubleGeneral(text, settings);
}

}  // namespace ole
