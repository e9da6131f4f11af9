#include "rtl/format.h"
#include "rtl/ansistrings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "tests/support/compiled_locales.h"

namespace {

using rtl::FloatToStrGeneral;
using rtl::TFormatSettings;

constexpr TFormatSettings kPoint{'.', ','};
constexpr TFormatSettings kComma{',', '.'};

struct FormatCase {
  const char* name;
  double value;
  const char* text;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class GeneralFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(GeneralFormat, WritesEightSignificantDigits) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(FloatToStrGeneral(c.value, 8, kPoint), c.text);
  char text[rtl::kGeneralTextCapacity];
  EXPECT_EQ(std::string_view(text, rtl::detail::FormatGeneralExact(c.value, text, 8, kPoint)), c.text);
}

constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Values, GeneralFormat,
    testing::Values(FormatCase{"half", 0.5, "0.5"}, FormatCase{"negative_quarter", -0.25, "-0.25"},
                    FormatCase{"hundred", 100, "100"}, FormatCase{"two_thirds", 2.0 / 3.0, "0.66666667"},
                    FormatCase{"one_decimal", 1234.5, "1234.5"}, FormatCase{"lowest_fixed", 0.0001, "0.0001"},
                    FormatCase{"below_fixed", 0.00001234, "1.234E-5"}, FormatCase{"large", 1.5e20, "1.5E20"},
                    FormatCase{"billions", 3.5e9, "3.5E9"}, FormatCase{"carry_to_next_power", 1e8 - 0.3, "1E8"},
                    FormatCase{"nine_digits", 1.23456789e8, "1.2345679E8"},
                    FormatCase{"tie_rounds_away", 12345678.5, "12345679"},
                    FormatCase{"negative_tie_rounds_away", -12345678.5, "-12345679"},
                    // Just below the tie in binary, but at the tie after 18 digits.
                    FormatCase{"tie_after_18_digits", 7032.96695, "7032.967"},
                    FormatCase{"largest_fixed", 99999999, "99999999"}, FormatCase{"power_of_ten_8", 1e8, "1E8"},
                    FormatCase{"just_below_lowest_fixed", 0.0000999999994, "9.9999999E-5"},
                    FormatCase{"rounds_up_into_fixed", 0.00009999999996, "0.0001"},
                    FormatCase{"fixed_with_zeros", 0.00012, "0.00012"},
                    FormatCase{"trailing_zeros_dropped", 2.5000000001, "2.5"},
                    FormatCase{"integer_padded", 12300000, "12300000"}, FormatCase{"one", 1, "1"},
                    FormatCase{"three_digit_exponent", 1.2e-300, "1.2E-300"},
                    FormatCase{"largest_double", std::numeric_limits<double>::max(), "1.7976931E308"},
                    FormatCase{"smallest_subnormal", std::numeric_limits<double>::denorm_min(), "4.9406565E-324"},
                    FormatCase{"zero", 0.0, "0"}, FormatCase{"negative_zero", -0.0, "0"},
                    FormatCase{"infinity", kInf, "INF"}, FormatCase{"negative_infinity", -kInf, "-INF"},
                    FormatCase{"nan", std::numeric_limits<double>::quiet_NaN(), "NAN"}),
    [](const testing::TestParamInfo<FormatCase>& row) { return std::string(row.param.name); });

// The program may run with traps on invalid operations, division by zero and
// overflow; writing any value, a signalling NaN included, must raise none.
// Guards against: writing a value, a signalling NaN among them, killing a program that enables traps.
TEST(GeneralFormat, RaisesNoFloatingPointTrap) {
  feenableexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW);
  std::string texts;
  texts += FloatToStrGeneral(std::numeric_limits<double>::signaling_NaN(), 8, kPoint);
  texts += FloatToStrGeneral(-std::numeric_limits<double>::quiet_NaN(), 8, kPoint);
  for (const double value : {kInf, -kInf, 0.0, -0.0, std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min()}) {
    texts += FloatToStrGeneral(value, 8, kPoint);
  }
  std::mt19937_64 engine(5);
  for (int i = 0; i < 10'000; ++i) texts += FloatToStrGeneral(std::bit_cast<double>(engine()), 8, kPoint);
  fedisableexcept(FE_ALL_EXCEPT);
  EXPECT_EQ(texts.substr(0, 6), "NANNAN");
}

TEST(GeneralFormatSettings, UsesTheDecimalSeparatorAndNoGrouping) {
  EXPECT_EQ(FloatToStrGeneral(0.5, 8, kComma), "0,5");
  EXPECT_EQ(FloatToStrGeneral(1234567.25, 8, kComma), "1234567,3");
  EXPECT_EQ(FloatToStrGeneral(1.5e-7, 8, kComma), "1,5E-7");
  EXPECT_EQ(FloatToStrGeneral(1234567.0, 8, kPoint), "1234567");
}

TEST(GeneralFormatSettings, OtherPrecisions) {
  EXPECT_EQ(FloatToStrGeneral(2.0 / 3.0, 15, kPoint), "0.666666666666667");
  EXPECT_EQ(FloatToStrGeneral(0.1, 18, kPoint), "0.100000000000000006");
  EXPECT_EQ(FloatToStrGeneral(1234.5, 2, kPoint), "1.2E3");
  EXPECT_EQ(FloatToStrGeneral(99.5, 2, kPoint), "1E2");
}

// The fast path must give exactly what the exact 18-digit route gives.
void ExpectSameAsExact(double value, int precision) {
  char fast[rtl::kGeneralTextCapacity];
  char exact[rtl::kGeneralTextCapacity];
  const std::string_view fastText(fast, rtl::FormatGeneral(value, fast, precision, kPoint));
  const std::string_view exactText(exact, rtl::detail::FormatGeneralExact(value, exact, precision, kPoint));
  ASSERT_EQ(fastText, exactText) << "value " << std::hexfloat << value << " precision " << precision;
}

TEST(GeneralFormatFastPath, MatchesExactOnRandomBitPatterns) {
  std::mt19937_64 engine(12345);
  for (int i = 0; i < 2'000'000; ++i) {
    const double value = std::bit_cast<double>(engine());
    if (std::isfinite(value)) ExpectSameAsExact(value, 8);
  }
}

TEST(GeneralFormatFastPath, MatchesExactOnDecimalLookingValues) {
  // Values with few decimals, as data files hold, and their neighbours.
  std::mt19937_64 engine(777);
  for (int i = 0; i < 500'000; ++i) {
    const auto mantissa = static_cast<double>(engine() % 10'000'000'000ULL);
    const double value = mantissa / std::pow(10.0, static_cast<double>(engine() % 12));
    ExpectSameAsExact(value, 8);
    ExpectSameAsExact(std::nextafter(value, kInf), 8);
    ExpectSameAsExact(std::nextafter(value, -kInf), 8);
  }
}

// Guards against: values near a halfway point rounded the other way by the quick route.
TEST(GeneralFormatFastPath, MatchesExactAroundHalfwayPoints) {
  // The doubles nearest to d1...d8 5 x 10^k and a few steps either side,
  // where the cut is decided by digits far beyond the shortest ones.
  std::mt19937_64 engine(4242);
  for (int i = 0; i < 200'000; ++i) {
    const auto prefix = static_cast<double>(10'000'000 + engine() % 90'000'000);
    const int scale = static_cast<int>(engine() % 60) - 30;
    double value = (prefix * 10.0 + 5.0) * std::pow(10.0, scale);
    for (int step = 0; step < 4; ++step) value = std::nextafter(value, -kInf);
    for (int step = 0; step < 8; ++step) {
      ExpectSameAsExact(value, 8);
      value = std::nextafter(value, kInf);
    }
  }
  for (const double value : {0.123456785, 1.00000005, 7032.96695, 2.50000005, 999999995.0, 0.0000123456785}) {
    for (int precision = 1; precision <= 18; ++precision) ExpectSameAsExact(value, precision);
  }
}

TEST(GeneralFormatFastPath, MatchesExactOverEveryDecadeAndPrecision) {
  // Log-uniform magnitudes from 10^-7 to 10^20, which covers the integer
  // route and both of its borders, with either sign.
  std::mt19937_64 engine(2718);
  std::uniform_real_distribution<double> decade(-7.0, 20.0);
  for (int i = 0; i < 1'000'000; ++i) {
    const double value = std::pow(10.0, decade(engine)) * (engine() % 2 == 0 ? 1 : -1);
    ExpectSameAsExact(value, 8);
    ExpectSameAsExact(value, static_cast<int>(1 + engine() % 18));
  }
}

// Guards against: a tie of the quick route's eighteen-digit rounding giving a last digit one off.
TEST(GeneralFormatFastPath, MatchesExactAtTiesOfTheEighteenDigitRounding) {
  // v = odd x 2^-(k + 1) with v x 10^k between 10^17 and 10^18 lies exactly
  // halfway between two 18-digit values, which is decided to the even one.
  std::mt19937_64 engine(1618);
  for (int k = 2; k <= 22; ++k) {
    const double five = std::pow(5.0, k);
    const auto low = static_cast<std::uint64_t>(std::ceil(2e17 / five));
    const auto high = std::min<std::uint64_t>(static_cast<std::uint64_t>(2e18 / five), std::uint64_t{1} << 53);
    for (int i = 0; i < 5'000; ++i) {
      const std::uint64_t odd = (low + engine() % (high - low)) | 1;
      const double value = std::ldexp(static_cast<double>(odd), -(k + 1));
      for (const double v : {value, std::nextafter(value, 0.0), std::nextafter(value, kInf)}) {
        ExpectSameAsExact(v, 18);
        ExpectSameAsExact(v, 17);
        ExpectSameAsExact(v, 8);
      }
    }
  }
}

// Guards against: values next to a power of ten written with a digit too many or the wrong exponent.
TEST(GeneralFormatFastPath, MatchesExactAroundPowersOfTen) {
  // Powers of ten, the values whose cut carries into the next one (99999999.5,
  // 9.99999995E-4) and their neighbours decide the decimal exponent.
  for (int j = -8; j <= 20; ++j) {
    const double power = std::pow(10.0, j);
    for (const double base : {power, power * (1 - 5e-9), power * (1 - 5e-18)}) {
      double value = base;
      for (int step = 0; step < 4; ++step) value = std::nextafter(value, 0.0);
      for (int step = 0; step < 8; ++step, value = std::nextafter(value, kInf)) {
        for (int precision = 1; precision <= 18; ++precision) ExpectSameAsExact(value, precision);
      }
    }
  }
  for (const double value : {99999999.5, 99999999.49999999, 9.99999995e-4, 9.9999999499999e-4, 9.99999995e-6,
                             999999999999999999.0, 1e18, std::nextafter(1e-5, 0.0), 1e-5}) {
    for (int precision = 1; precision <= 18; ++precision) ExpectSameAsExact(value, precision);
  }
}

TEST(GeneralFormatFastPath, MatchesExactForSubnormalsAndOtherPrecisions) {
  std::mt19937_64 engine(99);
  for (int i = 0; i < 100'000; ++i) {
    ExpectSameAsExact(std::bit_cast<double>(engine() >> 12), 8);  // subnormal
    const double value = std::bit_cast<double>(engine() & 0x7FEF'FFFF'FFFF'FFFFULL);
    ExpectSameAsExact(value, static_cast<int>(1 + engine() % 18));
  }
}

}  // namespace

namespace {

struct SeparatorCase {
  const char* name;
  std::string_view localeText;
  char expected;
};

// Guards against: a separator of several bytes (a no-break space in UTF-8) written as a broken byte.
TEST(UserLocale, SeparatorsBecomeOneByte) {
  const SeparatorCase cases[] = {
      {"point", ".", '.'},
      {"comma", ",", ','},
      {"none", "", '\0'},
      {"latin1_byte", "\xA0", static_cast<char>(0xA0)},
      {"utf8_no_break_space", "\xC2\xA0", static_cast<char>(0xA0)},
      {"utf8_narrow_no_break_space", "\xE2\x80\xAF", static_cast<char>(0xA0)},
      {"utf8_thin_space", "\xE2\x80\x89", static_cast<char>(0xA0)},
      {"utf8_apostrophe", "\xE2\x80\x99", '?'},
      {"arabic_decimal", "\xD9\xAB", '?'},
      {"broken_utf8", "\xE2\x80", '?'},
      {"utf8_latin1_letter", "\xC3\xA9", static_cast<char>(0xE9)},
      {"utf8_ideographic_space", "\xE3\x80\x80", static_cast<char>(0xA0)},
      {"overlong_utf8", "\xC1\x81", '?'},
      {"beyond_the_basic_plane", "\xF0\x9F\x98\x80", '?'},
      {"two_characters", "ab", '?'},
  };
  for (const SeparatorCase& c : cases) {
    EXPECT_EQ(rtl::SeparatorByte(c.localeText, '?'), c.expected) << c.name;
  }
}

TEST(UserLocale, NamedLocales) {
  for (const char* name : {"C", "POSIX", "no_such_locale.UTF-8"}) {
    const rtl::TFormatSettings settings = rtl::FormatSettingsFromLocale(name);
    EXPECT_EQ(settings.DecimalSeparator, '.') << name;
    EXPECT_EQ(settings.ThousandSeparator, '\0') << name;
  }
}

// The character set of narrow text: UTF-8 only for a locale whose codeset is.
TEST(AnsiCharSet, FollowsTheLocalesCodeset) {
  EXPECT_EQ(rtl::AnsiCharSetFromLocale("C.UTF-8"), rtl::TAnsiCharSet::Utf8);
  for (const char* name : {"C", "POSIX", "no_such_locale.UTF-8"})
    EXPECT_EQ(rtl::AnsiCharSetFromLocale(name), rtl::TAnsiCharSet::Latin1) << name;

  struct Saved {
    const char* name;
    std::string value;
    bool set;
  };
  std::vector<Saved> saved;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    saved.push_back({name, value ? value : "", value != nullptr});
    ::unsetenv(name);
  }
  ::setenv("LANG", "C.UTF-8", 1);
  EXPECT_EQ(rtl::AnsiCharSetFromLocale(""), rtl::TAnsiCharSet::Utf8);
  ::setenv("LC_CTYPE", "C", 1);
  EXPECT_EQ(rtl::AnsiCharSetFromLocale(""), rtl::TAnsiCharSet::Latin1);
  ::setenv("LC_ALL", "C.UTF-8", 1);
  EXPECT_EQ(rtl::AnsiCharSetFromLocale(""), rtl::TAnsiCharSet::Utf8);
  for (const Saved& s : saved) {
    if (s.set)
      ::setenv(s.name, s.value.c_str(), 1);
    else
      ::unsetenv(s.name);
  }
}

}  // namespace

namespace {

// A real locale, so that the environment's precedence and a multi-byte
// separator are read for real.
class EnvironmentLocale : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(locales_.Error(), ""); }
  void TearDown() override {
    for (const char* name : {"LC_ALL", "LC_NUMERIC", "LANG"}) ::unsetenv(name);
  }
  testing_support::CompiledLocales locales_{"fr_FR.UTF-8"};
};

TEST_F(EnvironmentLocale, FollowsLcAllThenLcNumericThenLang) {
  ::setenv("LANG", "fr_FR.UTF-8", 1);
  rtl::TFormatSettings settings = rtl::FormatSettingsFromEnvironment();
  EXPECT_EQ(settings.DecimalSeparator, ',');
  EXPECT_EQ(settings.ThousandSeparator, static_cast<char>(0xA0));  // U+202F in the locale

  ::setenv("LANG", "C", 1);
  ::setenv("LC_NUMERIC", "fr_FR.UTF-8", 1);
  EXPECT_EQ(rtl::FormatSettingsFromEnvironment().DecimalSeparator, ',');

  ::setenv("LC_ALL", "C", 1);
  settings = rtl::FormatSettingsFromEnvironment();
  EXPECT_EQ(settings.DecimalSeparator, '.');
  EXPECT_EQ(settings.ThousandSeparator, '\0');
}

}  // namespace
