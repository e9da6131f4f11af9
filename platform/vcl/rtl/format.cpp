#include "vcl/rtl/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace vcl {
namespace {

constexpr int kExpansionDigits = 18;

// A positive value as 0.d1d2...dk x 10^exponent, digits as characters.
struct Decimal {
  char digits[kExpansionDigits + 2];
  int count;
  int exponent;
};

// Reads the text of std::to_chars in scientific form, "d[.ddd]e[+-]xx".
void ReadScientific(const char* text, const char* end, Decimal& decimal) {
  decimal.count = 0;
  const char* p = text;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') decimal.digits[decimal.count++] = *p;
  }
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);
  decimal.exponent = exponent + 1;
}

// Keeps the first `precision` digits, increasing the last of them when the
// digit after it is 5 or more (halves away from zero), with carry.
void CutDigits(Decimal& decimal, int precision, bool roundUp) {
  decimal.count = std::min(decimal.count, precision);
  if (roundUp) {
    int i = decimal.count - 1;
    while (i >= 0 && decimal.digits[i] == '9') decimal.digits[i--] = '0';
    if (i >= 0) {
      ++decimal.digits[i];
    } else {
      decimal.digits[0] = '1';
      decimal.count = 1;
      ++decimal.exponent;
    }
  }
  while (decimal.count > 1 && decimal.digits[decimal.count - 1] == '0') --decimal.count;
}

void ExactDigits(double magnitude, int precision, Decimal& decimal) {
  char text[kGeneralTextCapacity];
  const auto result = std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific,
                                    kExpansionDigits - 1);
  ReadScientific(text, result.ptr, decimal);
  const bool roundUp = precision < decimal.count && decimal.digits[precision] >= '5';
  CutDigits(decimal, precision, roundUp);
}

// The shortest digits S that read back as the value lie within half a unit in
// the last place of it: for a normal double less than 111 units of the 18th
// significant digit. So unless S's digits past the cut lie within that
// distance of the halfway point, rounding the exact 18-digit expansion and
// rounding S decide alike. Subnormals have a wider spacing and always take
// the exact route, as do precisions that leave too few digits for the margin.
bool FastDigits(double magnitude, int precision, Decimal& decimal) {
  constexpr int kMaxFastPrecision = 14;
  constexpr std::uint64_t kMargin = 1000;
  if (precision > kMaxFastPrecision || magnitude < std::numeric_limits<double>::min()) return false;

  char text[kGeneralTextCapacity];
  const auto result = std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific);
  ReadScientific(text, result.ptr, decimal);
  if (decimal.count <= precision) {
    CutDigits(decimal, precision, false);
    return true;
  }

  // The digits past the cut, filled up with zeros to the 18th digit.
  std::uint64_t tail = 0;
  std::uint64_t half = 5;
  for (int i = precision; i < kExpansionDigits; ++i) {
    tail = tail * 10 + (i < decimal.count ? static_cast<std::uint64_t>(decimal.digits[i] - '0') : 0);
    if (i > precision) half *= 10;
  }
  const std::uint64_t distance = tail > half ? tail - half : half - tail;
  if (distance <= kMargin) return false;
  CutDigits(decimal, precision, tail > half);
  return true;
}

std::size_t WriteSpecial(double value, char* out) {
  if (std::isnan(value)) {
    std::memcpy(out, "NAN", 3);
    return 3;
  }
  if (std::isinf(value)) {
    if (value < 0) {
      std::memcpy(out, "-INF", 4);
      return 4;
    }
    std::memcpy(out, "INF", 3);
    return 3;
  }
  out[0] = '0';
  return 1;
}

std::size_t Layout(bool negative, const Decimal& decimal, int precision, char separator, char* out) {
  char* p = out;
  if (negative) *p++ = '-';
  const int k = decimal.count;
  const int e = decimal.exponent;
  if (e >= -3 && e <= precision) {
    if (e > 0) {
      for (int i = 0; i < e; ++i) *p++ = i < k ? decimal.digits[i] : '0';
      if (k > e) {
        *p++ = separator;
        for (int i = e; i < k; ++i) *p++ = decimal.digits[i];
      }
    } else {
      *p++ = '0';
      *p++ = separator;
      for (int i = 0; i < -e; ++i) *p++ = '0';
      for (int i = 0; i < k; ++i) *p++ = decimal.digits[i];
    }
  } else {
    *p++ = decimal.digits[0];
    if (k > 1) {
      *p++ = separator;
      for (int i = 1; i < k; ++i) *p++ = decimal.digits[i];
    }
    *p++ = 'E';
    const int shown = e - 1;
    if (shown < 0) *p++ = '-';
    p = std::to_chars(p, out + kGeneralTextCapacity, shown < 0 ? -shown : shown).ptr;
  }
  return static_cast<std::size_t>(p - out);
}

}  // namespace

std::size_t FormatGeneral(double value, char* out, int precision, const TFormatSettings& settings) {
  if (!std::isfinite(value) || value == 0.0) return WriteSpecial(value, out);
  precision = std::clamp(precision, 1, kExpansionDigits);
  Decimal decimal;
  const double magnitude = std::fabs(value);
  if (!FastDigits(magnitude, precision, decimal)) ExactDigits(magnitude, precision, decimal);
  return Layout(std::signbit(value), decimal, precision, settings.DecimalSeparator, out);
}

AnsiString FloatToStrGeneral(double value, int precision, const TFormatSettings& settings) {
  char text[kGeneralTextCapacity];
  return AnsiString(text, FormatGeneral(value, text, precision, settings));
}

namespace detail {
std::size_t FormatGeneralExact(double value, char* out, int precision, const TFormatSettings& settings) {
  if (!std::isfinite(value) || value == 0.0) return WriteSpecial(value, out);
  precision = std::clamp(precision, 1, kExpansionDigits);
  Decimal decimal;
  const double magnitude = std::fabs(value);
  ExactDigits(magnitude, precision, decimal);
  return Layout(std::signbit(value), decimal, precision, settings.DecimalSeparator, out);
}
}  // namespace detail

}  // namespace vcl
