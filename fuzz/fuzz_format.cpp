// The general number format on arbitrary doubles and precisions: the text
// stays inside its buffer and its length bound, the fast path writes exactly
// what the exact expansion gives, and the text reads back to the value cut to
// the precision's digits (18 digits of the exact value, nearest, then halves
// away from zero), as the C library computes it independently.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "model/cellnumbers.h"
#include "rtl/format.h"
#include "vcl/system.h"

namespace {

constexpr vcl::TFormatSettings kSettings[] = {{'.', ','}, {',', '.'}, {',', '\0'}};

// The value to `precision` significant digits as a C-locale decimal text.
std::string Reference(double value, int precision) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17e", value);  // d.ddddddddddddddddde±x: 18 digits
  std::string text = buffer;
  const bool negative = text[0] == '-';
  if (negative) text.erase(0, 1);
  const std::size_t ePos = text.find('e');
  int exponent = std::atoi(text.c_str() + ePos + 1);
  std::string digits = text.substr(0, 1) + text.substr(2, ePos - 2);
  const bool up = digits[static_cast<std::size_t>(precision)] >= '5';
  digits.resize(static_cast<std::size_t>(precision));
  if (up) {
    int i = precision - 1;
    while (i >= 0 && digits[static_cast<std::size_t>(i)] == '9') digits[static_cast<std::size_t>(i--)] = '0';
    if (i < 0) {
      digits.insert(digits.begin(), '1');
      ++exponent;
    } else {
      ++digits[static_cast<std::size_t>(i)];
    }
  }
  return (negative ? "-" : "") + digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(exponent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(double)) return 0;
  double value;
  std::memcpy(&value, data, sizeof value);
  const int requested = size > 8 ? data[8] % 20 : 8;  // 0 and 19 are clamped
  const int precision = requested < 1 ? 1 : requested > 18 ? 18 : requested;
  const vcl::TFormatSettings& settings = kSettings[size > 9 ? data[9] % 3 : 0];

  // Exactly the documented room, on the heap, so that a write beyond it is seen.
  auto out = std::make_unique<char[]>(vcl::kGeneralTextCapacity);
  const std::size_t length = vcl::FormatGeneral(value, out.get(), requested, settings);
  FUZZ_CHECK(length >= 1 && length <= 25 && length <= static_cast<std::size_t>(precision) + 7);
  const std::string text(out.get(), length);

  auto exact = std::make_unique<char[]>(vcl::kGeneralTextCapacity);
  const std::size_t exactLength = vcl::detail::FormatGeneralExact(value, exact.get(), requested, settings);
  FUZZ_CHECK(std::string(exact.get(), exactLength) == text);
  FUZZ_CHECK(vcl::FloatToStrGeneral(value, requested, settings) == text);

  if (std::isnan(value)) {
    FUZZ_CHECK(text == "NAN");
    return 0;
  }
  if (std::isinf(value)) {
    FUZZ_CHECK(text == (value < 0 ? "-INF" : "INF"));
    return 0;
  }
  if (value == 0) {
    FUZZ_CHECK(text == "0");
    return 0;
  }
  // No grouping, no trailing zeros after the separator, at most `precision` digits.
  int digitCount = 0;
  bool seenNonZero = false, inExponent = false;
  for (char c : text) {
    if (c == 'E') inExponent = true;
    if (inExponent) continue;
    if (c >= '1' && c <= '9') seenNonZero = true;
    if (c >= '0' && c <= '9' && seenNonZero) ++digitCount;
  }
  FUZZ_CHECK(digitCount >= 1 && digitCount <= precision);
  const std::size_t separator = text.find(settings.DecimalSeparator);
  if (separator != std::string::npos) {
    const std::size_t mantissaEnd = std::min(text.find('E'), text.size());
    FUZZ_CHECK(text[mantissaEnd - 1] != '0');
  }

  const std::string reference = Reference(value, precision);
  const double expected = std::strtod(reference.c_str(), nullptr);
  if (std::isinf(expected)) {
    // Cut to some other number of digits, the largest doubles can round up past the
    // largest double ("2E308"): such a text reads back as an overflow.
    FUZZ_CHECK(precision != 8);
    bool overflow = false;
    try {
      model::TextToDouble(text, settings);
    } catch (const ole::EVariantOverflowError&) {
      overflow = true;
    }
    FUZZ_CHECK(overflow);
    return 0;
  }
  const double readBack = model::TextToDouble(text, settings);
  FUZZ_CHECK(std::memcmp(&readBack, &expected, sizeof expected) == 0);

  // Fixed notation exactly from 0.0001 up to below 10^precision of the cut value.
  const double magnitude = std::fabs(expected);
  const bool fixed = magnitude >= 0.0001 && magnitude < std::pow(10.0, precision);
  FUZZ_CHECK((text.find('E') == std::string::npos) == fixed);
  return 0;
}
