#include "rtl/format.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace rtl {
namespace {

constexpr int kExpansionDigits = 18;

// A positive value as 0.d1d2...dk x 10^exponent, digits as characters.
// Layout copies digits in fixed blocks, so the buffer has room to read past them.
struct Decimal {
  char digits[48];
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
  const auto result =
      std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific, kExpansionDigits - 1);
  ReadScientific(text, result.ptr, decimal);
  const bool roundUp = precision < decimal.count && decimal.digits[precision] >= '5';
  CutDigits(decimal, precision, roundUp);
}

// Two decimal digits per table lookup, so the divisions form short chains.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

void WritePair(std::uint32_t pair, char* out) { std::memcpy(out, kDigitPairs + 2 * pair, 2); }

// Writes `count` (1..10) digits of high x 10^8 + low, with high below 100.
void WriteDigits(std::uint32_t high, std::uint32_t low, int count, char* out) {
  char all[10];
  WritePair(high, all);
  const std::uint32_t upper = low / 10000;
  const std::uint32_t lower = low % 10000;
  WritePair(upper / 100, all + 2);
  WritePair(upper % 100, all + 4);
  WritePair(lower / 100, all + 6);
  WritePair(lower % 100, all + 8);
  std::memcpy(out, all + 10 - count, static_cast<std::size_t>(count));
}

// The eight digits of a value below 10^8 as ASCII in one word, the first
// digit in the lowest byte: the value is split into halves, quarters and
// digits by multiplying with reciprocals, all lanes at once.
[[gnu::always_inline]] inline std::uint64_t EightDigits(std::uint32_t value) {
  std::uint64_t v = (value / 10000) | (static_cast<std::uint64_t>(value % 10000) << 32);
  const std::uint64_t hundreds = ((v * 10486) >> 20) & 0x0000'007F'0000'007FULL;  // x / 100 for x < 10^4
  v = hundreds | ((v - hundreds * 100) << 16);
  const std::uint64_t tens = ((v * 103) >> 10) & 0x000F'000F'000F'000FULL;  // x / 10 for x < 100
  v = tens | ((v - tens * 10) << 8);
  return v + 0x3030'3030'3030'3030ULL;
}

// The number of '0' characters that end digits[0..count), the first of which
// is not '0': eight at a time.
int TrailingZeros(const char* digits, int count) {
  int zeros = 0;
  while (count >= 8) {
    std::uint64_t word;
    std::memcpy(&word, digits + count - 8, 8);
    const std::uint64_t differs = word ^ 0x3030303030303030ULL;  // a zero byte for each '0'
    if (differs != 0)
      return zeros +
             (std::endian::native == std::endian::little ? std::countl_zero(differs) : std::countr_zero(differs)) / 8;
    zeros += 8;
    count -= 8;
  }
  while (count > 0 && digits[count - 1] == '0') {
    ++zeros;
    --count;
  }
  return zeros;
}

// Powers of ten as the nearest doubles, 10^k for |k| <= kTablePower; larger
// scales take two factors.
constexpr int kTablePower = 300;

const double* PowersOfTen() {
  static const auto table = [] {
    static double powers[2 * kTablePower + 1];
    for (int k = -kTablePower; k <= kTablePower; ++k) {
      char text[8] = {'1', 'e'};
      const char* end = std::to_chars(text + 2, text + sizeof text, k).ptr;
      std::from_chars(text, end, powers[k + kTablePower]);
    }
    return powers;
  }();
  return table;
}

inline double ScaleByPowerOfTen(double value, int k, const double* powers) {
  if (k > kTablePower) return value * powers[2 * kTablePower] * powers[k];
  if (k < -kTablePower) return value * powers[0] * powers[k + 2 * kTablePower];
  return value * powers[k + kTablePower];
}

// Scales the value to q = v x 10^(precision - E), with `precision` digits
// before the point. Each table entry and each product is within half a unit
// in the last place, so q is off by less than q x 5 x 2^-53 (two factors
// included). Rounding the exact 18-digit expansion at the cut goes up exactly
// when the fraction of q reaches 0.5 - 0.5 x 10^(precision - 18); unless the
// computed fraction lies within 10^precision x 2^-49 (over three times that
// error) of the point, the decision taken here is the exact one, and near an
// integer a wrong floor is corrected by the rounding itself. Subnormals and
// precisions that leave too few digits for the margin take the exact route.
bool FastDigits(double magnitude, int precision, Decimal& decimal) {
  constexpr int kMaxFastPrecision = 10;
  if (precision > kMaxFastPrecision || magnitude < std::numeric_limits<double>::min()) return false;
  static constexpr double kTens[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};
  static constexpr auto kHalfway = [] {
    // 0.5 - 0.5 x 10^(p - 18), within half a unit of its last place.
    std::array<double, kMaxFastPrecision + 1> halfway{};
    for (int p = 0; p <= kMaxFastPrecision; ++p) {
      double scale = 1;
      for (int i = p; i < kExpansionDigits; ++i) scale *= 10;  // exact up to 10^22
      halfway[static_cast<std::size_t>(p)] = 0.5 - 0.5 / scale;
    }
    return halfway;
  }();
  const double* powers = PowersOfTen();
  const double top = kTens[precision];
  const double bottom = kTens[precision - 1];

  // 2^binary <= magnitude < 2^(binary + 1), so 10^(E - 1) <= magnitude with
  // E = floor(binary x log10(2)) + 1, and E is exact or one too low. The
  // choice between the two scalings can err only next to a power of ten; the
  // checks on `whole` below catch that.
  const int binary = static_cast<int>((std::bit_cast<std::uint64_t>(magnitude) >> 52) & 0x7FF) - 1023;
  int exponent = ((binary * 78913) >> 18) + 1;
  const double low = ScaleByPowerOfTen(magnitude, precision - exponent, powers);
  const double high = ScaleByPowerOfTen(magnitude, precision - exponent - 1, powers);
  const bool raise = low >= top;
  const double q = raise ? high : low;
  exponent += raise ? 1 : 0;

  auto whole = static_cast<std::uint64_t>(q);
  const double fraction = q - static_cast<double>(whole);
  const double halfway = kHalfway[static_cast<std::size_t>(precision)];
  const double margin = top * 0x1p-49;
  if (fraction > halfway - margin && fraction < halfway + margin) return false;
  whole += fraction > halfway ? 1 : 0;
  // Scaled too low or too high at a power of ten: leave it to the exact route.
  if (whole < static_cast<std::uint64_t>(bottom) || whole > static_cast<std::uint64_t>(top)) return false;

  decimal.exponent = exponent;
  if (whole == static_cast<std::uint64_t>(top)) {  // carried into a new digit
    decimal.digits[0] = '1';
    decimal.count = 1;
    ++decimal.exponent;
    return true;
  }
  if (precision == 8 && std::endian::native == std::endian::little) {
    const std::uint64_t ascii = EightDigits(static_cast<std::uint32_t>(whole));
    std::memcpy(decimal.digits, &ascii, 8);
    decimal.count = 8 - std::countl_zero(ascii ^ 0x3030303030303030ULL) / 8;
    return true;
  }
  WriteDigits(static_cast<std::uint32_t>(whole / 100'000'000), static_cast<std::uint32_t>(whole % 100'000'000),
              precision, decimal.digits);
  decimal.count = precision - TrailingZeros(decimal.digits, precision);
  return true;
}

// The integer route, for magnitudes from 10^-5 up to below 10^18, where the
// 18-digit rounding can be done exactly in 128-bit integers. With the value
// m x 2^-s (m below 2^53) and 10^(E - 1) <= v < 10^E, the 18 digits are
// v x 10^(18 - E) rounded to the nearest integer: m x 10^(18 - E) is below
// 2^53 x 10^22 < 2^127, so the product, the shift by s and the remainder that
// decides the rounding (ties to even, as the exact route rounds them) are all
// exact. The cut to fewer digits with halves away from zero is then one
// integer addition and division.
constexpr int kIntegerLowDecade = -5;   // the smallest decade the route takes
constexpr int kIntegerHighDecade = 18;  // the route stops below 10^18

__extension__ typedef unsigned __int128 Wide;  // GCC and Clang; exact products up to 2^128

constexpr auto kWidePowers = [] {
  std::array<Wide, 23> powers{};
  Wide power = 1;
  for (Wide& p : powers) {
    p = power;
    power *= 10;
  }
  return powers;
}();

// The bits of the smallest double not below 10^j, for j from the lowest decade
// to the highest: v >= 10^j exactly when the bits of v are at least these.
constexpr auto kDecadeBits = [] {
  std::array<std::uint64_t, kIntegerHighDecade - kIntegerLowDecade + 1> bits{};
  for (int j = kIntegerLowDecade; j <= kIntegerHighDecade; ++j) {
    std::uint64_t entry;
    if (j >= 0) {
      entry = std::bit_cast<std::uint64_t>(static_cast<double>(static_cast<std::uint64_t>(kWidePowers[j])));  // exact
    } else {
      // ceil(2^s / 10^-j) with s chosen so that it has 53 bits; 10^-j is no
      // power of two, so the quotient is never exact.
      const Wide divisor = kWidePowers[-j];
      int s = 52;
      while ((Wide{1} << s) / divisor < (Wide{1} << 52)) ++s;
      const auto m = static_cast<std::uint64_t>((Wide{1} << s) / divisor + 1);
      entry = (static_cast<std::uint64_t>(1075 - s) << 52) | (m & ((std::uint64_t{1} << 52) - 1));
    }
    bits[static_cast<std::size_t>(j - kIntegerLowDecade)] = entry;
  }
  return bits;
}();

constexpr std::uint64_t kIntegerLowBits = kDecadeBits.front();
constexpr std::uint64_t kIntegerHighBits = kDecadeBits.back();

// A magnitude (bits without the sign) within the route's range as
// v = m x 2^-shift (shift >= 0) with 10^(E - 1) <= v < 10^E, and the exact
// product m x 10^(18 - E).
struct Scaled {
  Wide product;
  int shift;
  int exponent;
};

// For each binary exponent of the route's range, the decimal exponent E of
// its smallest values and the bound from which E is one more: with
// 2^binary <= v < 2^(binary + 1), E is floor(binary x log10(2)) + 1 or one
// more, and the bound is that of the next decade. A table by the exponent
// bits, so the bound is loaded at once.
struct Octave {
  std::uint64_t bound;
  int exponent;
};
constexpr int kLowestBiased = 1023 - 17;   // 2^-17 < 10^-5
constexpr int kHighestBiased = 1023 + 59;  // 10^18 < 2^60

constexpr auto kOctaves = [] {
  std::array<Octave, kHighestBiased - kLowestBiased + 1> octaves{};
  for (int biased = kLowestBiased; biased <= kHighestBiased; ++biased) {
    // 10^(E - 1) <= 2^binary, counted on exact integers.
    const int binary = biased - 1023;
    int e = kIntegerLowDecade;
    for (;;) {
      const int next = e;  // is 10^next <= 2^binary?
      const bool below = next >= 0
                             ? (binary >= 0 && kWidePowers[static_cast<std::size_t>(next)] <= (Wide{1} << binary))
                             : (binary >= 0 || kWidePowers[static_cast<std::size_t>(-next)] >= (Wide{1} << -binary));
      if (!below) break;
      ++e;
    }
    octaves[static_cast<std::size_t>(biased - kLowestBiased)] = {
        kDecadeBits[static_cast<std::size_t>(std::min(e, kIntegerHighDecade) - kIntegerLowDecade)], e};
  }
  return octaves;
}();

inline Scaled Scale(std::uint64_t bits) {
  const auto biased = static_cast<int>(bits >> 52);
  std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const Octave& octave = kOctaves[static_cast<std::size_t>(biased - kLowestBiased)];
  const int raise = bits >= octave.bound ? 1 : 0;
  const int e = octave.exponent + raise;
  int shift = 1075 - biased;
  // An integer (v >= 2^52) is taken whole: below 10^18, it fits m.
  const int left = shift < 0 ? -shift : 0;
  m <<= left;
  shift += left;
  return {m * kWidePowers[static_cast<std::size_t>(kExpansionDigits - e)], shift, e};
}

// The 18 digits, from 10^17 to 10^18 (10^18 when the rounding carried).
inline std::uint64_t EighteenDigits(const Scaled& v) {
  if (v.shift <= 64) {
    // With the binary point moved to the middle of the product (which stays
    // below 2^124, as the digits are below 2^60), the digits are its high
    // word and the remainder its low word.
    const Wide scaled = v.product << (64 - v.shift);
    const auto digits = static_cast<std::uint64_t>(scaled >> 64);
    const auto rest = static_cast<std::uint64_t>(scaled);
    constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
    return digits +
           (static_cast<std::uint64_t>(rest > kHalf) | (static_cast<std::uint64_t>(rest == kHalf) & digits & 1));
  }
  auto digits = static_cast<std::uint64_t>(v.product >> v.shift);
  const Wide rest = v.product - (static_cast<Wide>(digits) << v.shift);
  const Wide half = Wide{1} << (v.shift - 1);
  digits += (rest > half || (rest == half && (digits & 1) != 0)) ? 1 : 0;
  return digits;
}

// The 8 digits straight from the product, from 10^7 to 10^8 (10^8 when the
// rounding carried). With y = v x 10^(18 - E) the two steps give
// floor((round(y) + 5 x 10^9) / 10^10); the bounds at which that quotient
// steps, (j + 1) x 10^10 - 5 x 10^9, are even, so a tie of y at one of them
// goes up under ties to even, and the quotient is floor((y + 1/2 + 5 x 10^9)
// / 10^10) without the 18-digit value: floor(y + 1/2) is half of
// floor(2y) + 1, and floor(2y) = 2 x product >> shift. No remainder to
// compare, so no branch on the rounding, whose direction is as good as
// random.
inline std::uint32_t EightDigitsRounded(const Scaled& v) {
  const auto twice = static_cast<std::uint64_t>((v.product << 1) >> v.shift);  // below 2^61
  const std::uint64_t nearest = (twice + 1) >> 1;
  return static_cast<std::uint32_t>((nearest + 5'000'000'000ULL) / 10'000'000'000ULL);
}

// Cuts the 18 digits to `precision` (1..18), halves away from zero, into
// `decimal`.
void IntegerDigits(std::uint64_t eighteen, int exponent, int precision, Decimal& decimal) {
  const int dropped = kExpansionDigits - precision;
  const auto unit = static_cast<std::uint64_t>(kWidePowers[static_cast<std::size_t>(dropped)]);
  std::uint64_t kept = (eighteen + unit / 2) / unit;
  if (kept == static_cast<std::uint64_t>(kWidePowers[static_cast<std::size_t>(precision)])) {  // carried
    kept /= 10;
    ++exponent;
  }
  for (int i = precision; i > 0; kept /= 10) decimal.digits[--i] = static_cast<char>('0' + kept % 10);
  decimal.count = precision;
  while (decimal.count > 1 && decimal.digits[decimal.count - 1] == '0') --decimal.count;
  decimal.exponent = exponent;
}

// Eight digits, written straight into `out`: the digits stand in
// one word (first digit in the lowest byte), which is stored whole and
// shifted past the separator, so the text takes a few stores and no loop.
std::size_t WriteEight(bool negative, const Scaled& v, char separator, char* out) {
  std::uint32_t kept = EightDigitsRounded(v);
  int exponent = v.exponent;
  if (kept == 100'000'000) {  // carried into a new digit
    kept = 10'000'000;
    ++exponent;
  }
  const std::uint64_t ascii = EightDigits(kept);
  const int count = 8 - static_cast<int>(static_cast<unsigned>(std::countl_zero(ascii ^ 0x3030'3030'3030'3030ULL)) / 8);
  char* p = out;
  *p = '-';
  p += negative ? 1 : 0;
  if (exponent >= 1 && exponent <= 8) {
    std::memcpy(p, &ascii, 8);  // the zeros that fill up the integer part are in the word
    if (count <= exponent) return static_cast<std::size_t>(p + exponent - out);
    p[exponent] = separator;
    const std::uint64_t rest = ascii >> (8 * exponent);
    std::memcpy(p + exponent + 1, &rest, 8);
    return static_cast<std::size_t>(p + count + 1 - out);
  }
  if (exponent >= -3 && exponent <= 0) {
    std::memcpy(p, "00000", 5);
    p[1] = separator;
    std::memcpy(p + 2 - exponent, &ascii, 8);
    return static_cast<std::size_t>(p + 2 - exponent + count - out);
  }
  p[0] = static_cast<char>(ascii);
  p[1] = separator;
  const std::uint64_t rest = ascii >> 8;
  std::memcpy(p + 2, &rest, 8);
  p += count > 1 ? count + 1 : 1;
  *p++ = 'E';
  const int shown = exponent - 1;  // -5, or 8 to 18, here
  *p = '-';
  p += shown < 0 ? 1 : 0;
  const int magnitude = shown < 0 ? -shown : shown;
  if (magnitude >= 10) {
    WritePair(static_cast<std::uint32_t>(magnitude), p);
    return static_cast<std::size_t>(p + 2 - out);
  }
  *p = static_cast<char>('0' + magnitude);
  return static_cast<std::size_t>(p + 1 - out);
}

// Zero, infinities and NaN, told apart by their bits: no floating-point
// comparison, so a signalling NaN raises nothing under enabled traps.
constexpr std::uint64_t kExponentBits = 0x7FF0'0000'0000'0000ULL;
constexpr std::uint64_t kSignBit = 0x8000'0000'0000'0000ULL;

bool IsSpecial(std::uint64_t bits) { return (bits & ~kSignBit) == 0 || (bits & kExponentBits) == kExponentBits; }

std::size_t WriteSpecial(std::uint64_t bits, char* out) {
  if ((bits & ~kSignBit) == 0) {
    out[0] = '0';
    return 1;
  }
  if ((bits & ~(kSignBit | kExponentBits)) != 0) {
    std::memcpy(out, "NAN", 3);
    return 3;
  }
  if ((bits & kSignBit) != 0) {
    std::memcpy(out, "-INF", 4);
    return 4;
  }
  std::memcpy(out, "INF", 3);
  return 3;
}

// Writes with fixed-size copies, which the compiler turns into a few moves,
// past the end of the text where needed: `out` has room for that.
std::size_t Layout(bool negative, const Decimal& decimal, int precision, char separator, char* out) {
  constexpr std::size_t kBlock = 24;  // more than the 18 digits at most
  static_assert(1 + kExpansionDigits + 1 + kBlock <= kGeneralTextCapacity);
  char* p = out;
  *p = '-';
  p += negative ? 1 : 0;
  const int k = decimal.count;
  const int e = decimal.exponent;
  const char* digits = decimal.digits;
  if (e >= -3 && e <= precision) {
    if (e >= k) {
      std::memset(p, '0', kBlock);
      std::memcpy(p, digits, static_cast<std::size_t>(k));
      p += e;
    } else if (e > 0) {
      std::memcpy(p, digits, kBlock);
      p[e] = separator;
      std::memcpy(p + e + 1, digits + e, kBlock);
      p += k + 1;
    } else {
      std::memcpy(p, "00000", 5);
      p[1] = separator;
      std::memcpy(p + 2 - e, digits, kBlock);
      p += 2 - e + k;
    }
  } else {
    p[0] = digits[0];
    p[1] = separator;
    std::memcpy(p + 2, digits + 1, kBlock);
    p += k > 1 ? k + 1 : 1;
    *p++ = 'E';
    const int shown = e - 1;
    *p = '-';
    p += shown < 0 ? 1 : 0;
    p = std::to_chars(p, out + kGeneralTextCapacity, shown < 0 ? -shown : shown).ptr;
  }
  return static_cast<std::size_t>(p - out);
}

}  // namespace

namespace {
// Values outside the integer route: the floating-point scaling, else the
// exact expansion.
[[gnu::noinline]] std::size_t FormatOther(double value, char* out, int precision, const TFormatSettings& settings) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  if (IsSpecial(bits)) return WriteSpecial(bits, out);
  Decimal decimal{};
  const double magnitude = std::fabs(value);
  if (!FastDigits(magnitude, precision, decimal)) ExactDigits(magnitude, precision, decimal);
  return Layout(std::signbit(value), decimal, precision, settings.DecimalSeparator, out);
}
}  // namespace

namespace {
// Other precisions on the integer route, through the digits and the layout
// that every route shares.
[[gnu::noinline]] std::size_t FormatInteger(std::uint64_t bits, char* out, int precision,
                                            const TFormatSettings& settings) {
  const std::uint64_t magnitude = bits & ~kSignBit;
  const Scaled scaled = Scale(magnitude);
  Decimal decimal{};
  IntegerDigits(EighteenDigits(scaled), scaled.exponent, precision, decimal);
  return Layout(bits != magnitude, decimal, precision, settings.DecimalSeparator, out);
}
}  // namespace

std::size_t FormatGeneral(double value, char* out, int precision, const TFormatSettings& settings) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const std::uint64_t magnitude = bits & ~kSignBit;
  if (magnitude < kIntegerLowBits || magnitude >= kIntegerHighBits) {
    return FormatOther(value, out, std::clamp(precision, 1, kExpansionDigits), settings);
  }
  if (precision != 8 || std::endian::native != std::endian::little) {
    return FormatInteger(bits, out, std::clamp(precision, 1, kExpansionDigits), settings);
  }
  return WriteEight(bits != magnitude, Scale(magnitude), settings.DecimalSeparator, out);
}

AnsiString FloatToStrGeneral(double value, int precision, const TFormatSettings& settings) {
  char text[kGeneralTextCapacity];
  return AnsiString(text, FormatGeneral(value, text, precision, settings));
}

namespace detail {
std::size_t FormatGeneralExact(double value, char* out, int precision, const TFormatSettings& settings) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  if (IsSpecial(bits)) return WriteSpecial(bits, out);
  precision = std::clamp(precision, 1, kExpansionDigits);
  Decimal decimal{};
  const double magnitude = std::fabs(value);
  ExactDigits(magnitude, precision, decimal);
  return Layout(std::signbit(value), decimal, precision, settings.DecimalSeparator, out);
}
}  // namespace detail

}  // namespace rtl
