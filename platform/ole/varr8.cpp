#include "ole/varr8.h"

#include <fast_float/fast_float.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ole/varr8_words.h"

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

// The word readers of the header, and their longer forms here.
using namespace words;

// 8 to 16 bytes: the last eight in one word, the ones in front (1 to 8)
// ending at byte 7 of another.
inline bool ReadLong(const char* p, std::size_t length, std::uint64_t separators, bool negative, double* out) {
  static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const std::uint64_t front =
      length == 8 ? kZeros
                  : LoadEndingAt(p, length - 8, 7) | (kZeros & ((std::uint64_t{1} << (8 * (16 - length))) - 1));
  const std::uint64_t back = Load8(p + length - 8);
  const std::uint64_t frontMatch = Matches(front, separators);
  const std::uint64_t backMatch = Matches(back, separators);
  // Here no mark must leave a word as it is.
  const std::uint64_t frontKeep = std::uint64_t{frontMatch == 0} - 1;
  const std::uint64_t backKeep = std::uint64_t{backMatch == 0} - 1;
  const std::uint64_t frontValues = (front ^ ((WithoutMatch(front, frontMatch) ^ front) & frontKeep)) - kZeros;
  const std::uint64_t backValues = (back ^ ((WithoutMatch(back, backMatch) ^ back) & backKeep)) - kZeros;
  const std::uint64_t match = frontMatch | (backMatch >> 1);  // one bit for one separator
  if ((NotDigits(frontValues) | NotDigits(backValues) | (match & (match - 1))) != 0) return false;
  // With the separator behind, the back word holds seven digits and the
  // fraction is its own; in front, the fraction is the front's and eight
  // more.
  const unsigned inBack = backMatch != 0;
  const unsigned inFront = frontMatch != 0;
  const std::uint64_t m = EightDigits(frontValues) * (100'000'000 - inBack * 90'000'000) + EightDigits(backValues);
  const unsigned fraction = BytesBehind(backMatch) | ((BytesBehind(frontMatch) + 8) & (0 - inFront));
  const double magnitude = static_cast<double>(static_cast<std::int64_t>(m)) / kPowers[fraction];
  *out = negative ? -magnitude : magnitude;
  return true;
}

// The sign, then the text by its length; false for anything but the forms
// above. `decimalSeparator` must be one of kCommonSeparators.
inline bool ReadWords(const char* p, std::size_t length, char decimalSeparator, double* out) {
  if (length == 0) return false;
  const bool negative = *p == '-';
  const std::size_t sign = negative || *p == '+' ? 1 : 0;
  p += sign;
  length -= sign;
  const std::uint64_t separators = kOnes * static_cast<unsigned char>(decimalSeparator);
  if (length - 1 < 7) return ReadShort(p, length, decimalSeparator, separators, negative, out);
  return length - 8 <= 8 && ReadLong(p, length, separators, negative, out);
}

constexpr char kNoBreakSpace = static_cast<char>(0xA0);

// The length of the thousands separator at p, 0 when there is none. The
// settings spell a grouping space of any kind as the one byte 0xA0 (the
// no-break space in Latin-1); in text it stands as that byte or as one of the
// grouping spaces in UTF-8 (U+00A0, U+2000..U+200A, U+202F, U+205F, U+3000),
// as a UTF-8 file or desktop writes it.
std::size_t GroupMarkLength(const char* p, const char* end, char thousands) {
  if (*p == thousands) return 1;
  if (thousands != kNoBreakSpace) return 0;
  const auto byte = [&](std::ptrdiff_t i) { return i < end - p ? static_cast<unsigned char>(p[i]) : 0u; };
  if (byte(0) == 0xC2 && byte(1) == 0xA0) return 2;
  if (byte(0) == 0xE2 && byte(1) == 0x80 && (byte(2) <= 0x8A || byte(2) == 0xAF) && byte(2) >= 0x80) return 3;
  if (byte(0) == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;
  if (byte(0) == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;
  return 0;
}

const rtl::TFormatSettings& SettingsFor(LCID lcid) {
  static const rtl::TFormatSettings invariant{'.', ','};
  return lcid == LOCALE_INVARIANT ? invariant : rtl::UserFormatSettings();
}

// Everything that the common form does not cover; `out` is not null.
HRESULT ReadGeneral(std::string_view text, const rtl::TFormatSettings& settings, double* out) {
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

  // The integer part, digits in groups. A thousands separator counts only
  // between groups of exactly three digits before the decimal separator (the
  // first group has one to three): "1.234,5" reads under a '.' grouping, while
  // "99.70" and "1.2.3" do not, so that a decimal written with the other mark
  // is refused instead of being read as a number 100 times too large.
  std::size_t digits = 0;
  std::size_t group = 0;  // digits since the last separator
  bool grouped = false;
  while (p != end) {
    if (IsDigit(*p)) {
      ++digits;
      ++group;
      ++p;
      continue;
    }
    const std::size_t mark = thousands != '\0' ? GroupMarkLength(p, end, thousands) : 0;
    if (mark == 0) break;
    if (group == 0 || group > 3 || (grouped && group != 3)) return DISP_E_TYPEMISMATCH;
    grouped = true;
    group = 0;
    p += mark;
  }
  if (grouped && group != 3) return DISP_E_TYPEMISMATCH;
  const char* integerEnd = p;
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
  for (const char* c = mantissa; c != integerEnd; ++c)
    if (IsDigit(*c)) *q++ = *c;
  q = std::copy(integerEnd, end, q);
  return ReadChecked(plain, q, decimal, negative, out);
}

// The common form read byte by byte, then the general reader; out of line,
// so that the common case needs no frame.
[[gnu::noinline]] HRESULT ReadRest(std::string_view text, const rtl::TFormatSettings& settings, double* out) {
  const bool common = kCommonSeparators[static_cast<unsigned char>(settings.DecimalSeparator)];
  if (common && ReadWords(text.data(), text.size(), settings.DecimalSeparator, out)) return S_OK;
  if (ReadCommon(text.data(), text.data() + text.size(), settings.DecimalSeparator, out)) return S_OK;
  return ReadGeneral(text, settings, out);
}

}  // namespace

HRESULT VarR8FromStr(std::string_view text, const rtl::TFormatSettings& settings, double* out) {
  if (out == nullptr) return E_POINTER;
  if (kCommonSeparators[static_cast<unsigned char>(settings.DecimalSeparator)] &&
      words::ReadPlain(text.data(), text.size(), settings.DecimalSeparator, out)) {
    return S_OK;
  }
  return ReadRest(text, settings, out);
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
    } else if (rtl::IsGroupingSpace(*p)) {
      bytes.push_back(kNoBreakSpace);
    } else {
      return DISP_E_TYPEMISMATCH;
    }
  }
  return VarR8FromStr(bytes, SettingsFor(lcid), out);
}

}  // namespace ole
