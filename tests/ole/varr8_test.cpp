#include "ole/varr8.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <utility>

namespace {

using rtl::TFormatSettings;

constexpr TFormatSettings kPoint{'.', ','};
constexpr TFormatSettings kComma{',', '.'};
constexpr TFormatSettings kPointUngrouped{'.', '\0'};

struct Accepted {
  const char* text;
  TFormatSettings settings;
  double value;
};

std::uint64_t Bits(double value) { return std::bit_cast<std::uint64_t>(value); }

// The correctly rounded value of a decimal text with "." as the C library
// reads it in the "C" locale: the reference for the values below. Not the
// standard library's from_chars, which here (GCC 12 on) is fast_float, the
// same reader that VarR8FromStr's general path calls.
double CLibraryValue(std::string_view text) {
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string terminated(text);
  char* end = nullptr;
  const double value = ::strtod_l(terminated.c_str(), &end, c);
  EXPECT_EQ(end, terminated.c_str() + terminated.size()) << '"' << terminated << '"';
  return value;
}

TEST(VarR8FromStr, AcceptsNumbersInTheLocale) {
  const std::string hundredDigits = "1" + std::string(100, '0');
  std::string longGrouped = "-1";
  for (int i = 0; i < 30; ++i) longGrouped += ",000";
  const Accepted cases[] = {
      {" 12.5 ", kPoint, 12.5},
      {"\t7\t", kPoint, 7},
      {"+1", kPoint, 1},
      {"-1.5e3", kPoint, -1500},
      {"1E-2", kPoint, 0.01},
      {"1e+2", kPoint, 100},
      {"2.5E0", kPoint, 2.5},
      {".5", kPoint, 0.5},
      {"5.", kPoint, 5},
      {"-.5e1", kPoint, -5},
      {"00012", kPoint, 12},
      {"0.1", kPoint, 0.1},
      {"3.14159265358979323846264338327950288", kPoint, 3.14159265358979323846},
      {"1,234.5", kPoint, 1234.5},
      {"1,234,567", kPoint, 1234567},
      {"1.234,5", kComma, 1234.5},
      {" 12,5 ", kComma, 12.5},
      {"0,5", kComma, 0.5},
      {"1.500", kComma, 1500},  // '.' groups digits under ','
      {"-12.345.678,25e-2", kComma, -123456.7825},
      {"-1,5e-3", kComma, -0.0015},
      {"1.7976931348623157e308", kPoint, std::numeric_limits<double>::max()},
      {"4.9e-324", kPoint, std::numeric_limits<double>::denorm_min()},
      {"1e-400", kPoint, 0.0},  // too small: the nearest double
      {"1e-99999999999999999999", kPoint, 0.0},
      {"0e99999999999999999999", kPoint, 0.0},
      {"2.2250738585072011e-308", kPoint, 2.2250738585072011e-308},
      {hundredDigits.c_str(), kPoint, 1e100},
      {longGrouped.c_str(), kPoint, -1e90},
  };
  for (const Accepted& c : cases) {
    double value = -99;
    EXPECT_EQ(ole::VarR8FromStr(c.text, c.settings, &value), ole::S_OK) << '"' << c.text << '"';
    EXPECT_EQ(Bits(value), Bits(c.value)) << '"' << c.text << "\" read as " << value;
  }
}

// Short decimals take a quicker route than long ones; on both sides of its
// limits (19 bytes, 2^53) every text must read as the nearest double, as the
// C library reads it.
// Guards against: a decimal read on the quick route a unit in the last place away from the nearest double.
TEST(VarR8FromStr, ShortAndLongDecimalsReadAsTheNearestDouble) {
  const char* const texts[] = {
      "100.27",
      "-100.27",
      "0.1",
      "0.3",
      "1324146",
      "0",
      "000.000",
      "9007199254740992",
      "9007199254740993",
      "900719925474099.3",
      "9007199254740.993",
      "1234567890123456789",
      "18446744073709551616",
      "99999999999999999999",
      "0.00000000000000001",
      "0.000000000000000001",
      "1.7976931348623157",
      "4503599627370497.5",
      "123456789.987654321",
  };
  for (const char* text : texts) {
    const double expected = CLibraryValue(text);
    double value = -99;
    EXPECT_EQ(ole::VarR8FromStr(text, kPoint, &value), ole::S_OK) << '"' << text << '"';
    EXPECT_EQ(Bits(value), Bits(expected)) << '"' << text << "\" read as " << value;
    std::string comma = text;
    std::replace(comma.begin(), comma.end(), '.', ',');
    value = -99;
    EXPECT_EQ(ole::VarR8FromStr(comma, kComma, &value), ole::S_OK) << '"' << comma << '"';
    EXPECT_EQ(Bits(value), Bits(expected)) << '"' << comma << "\" read as " << value;
  }
}

// Random texts around the limits of the one-pass route (19 digits, 2^53,
// a separator at either end, blanks and signs), read in both separators,
// against the correctly rounded reference.
TEST(VarR8FromStr, RandomShortDecimalsReadAsTheNearestDouble) {
  std::mt19937_64 engine(31337);
  for (int i = 0; i < 300'000; ++i) {
    const int length = 1 + static_cast<int>(engine() % 22);
    std::string digits;
    for (int d = 0; d < length; ++d) digits += static_cast<char>('0' + engine() % 10);
    if (engine() % 4 == 0) digits.replace(0, std::min<std::size_t>(digits.size(), engine() % 4), "9007199254740");
    std::string plain = digits;
    if (engine() % 4 != 0) plain.insert(engine() % (plain.size() + 1), 1, '.');
    double expected = CLibraryValue(plain);
    const char* const signs[] = {"", "-", "+"};
    const char* sign = signs[engine() % 3];
    const std::string blanks = engine() % 8 == 0 ? " \t" : "";
    const std::string text = blanks + sign + plain + blanks;
    if (*sign == '-') expected = -expected;
    double value = -99;
    ASSERT_EQ(ole::VarR8FromStr(text, kPoint, &value), ole::S_OK) << '"' << text << '"';
    ASSERT_EQ(Bits(value), Bits(expected)) << '"' << text << "\" read as " << value;
    std::string comma = text;
    std::replace(comma.begin(), comma.end(), '.', ',');
    ASSERT_EQ(ole::VarR8FromStr(comma, kComma, &value), ole::S_OK) << '"' << comma << '"';
    ASSERT_EQ(Bits(value), Bits(expected)) << '"' << comma << "\" read as " << value;
  }
}

// What the reader must make of a text built from digits, one separator '.',
// blanks and a sign, and of stray bytes among them: the text is a number when,
// without blanks at its ends and an optional sign, it is digits with at most
// one separator and at least one digit. Returns whether it is, and the value.
bool ReferenceRead(std::string_view text, double* value) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  const auto separators = std::count(text.begin(), text.end(), '.');
  const auto digits = std::count_if(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (separators > 1 || digits == 0 || separators + digits != static_cast<std::ptrdiff_t>(text.size())) return false;
  *value = CLibraryValue(text);
  if (negative) *value = -*value;
  return true;
}

// Reads the text where it lies inside a longer buffer, between digits, so
// that reading a byte before or after it would change the result.
ole::HRESULT ReadEmbedded(const std::string& text, const TFormatSettings& settings, double* value) {
  const std::string buffer = "77777777" + text + "77777777";
  return ole::VarR8FromStr(std::string_view(buffer).substr(8, text.size()), settings, value);
}

void ExpectReadAsReference(const std::string& text) {
  double expected = 0;
  const bool number = ReferenceRead(text, &expected);
  std::string comma = text;
  std::replace(comma.begin(), comma.end(), '.', ',');
  for (const auto& [t, settings] : {std::pair{text, kPoint}, std::pair{comma, kComma}}) {
    double value = -99;
    const ole::HRESULT status = ReadEmbedded(t, settings, &value);
    if (number) {
      ASSERT_EQ(status, ole::S_OK) << '"' << t << '"';
      ASSERT_EQ(Bits(value), Bits(expected)) << '"' << t << "\" read as " << value;
    } else {
      ASSERT_EQ(status, ole::DISP_E_TYPEMISMATCH) << '"' << t << '"';
      ASSERT_EQ(value, -99) << "written on failure for \"" << t << '"';
    }
  }
}

// Digits of every length from 1 to 24, the separator at every place or none,
// with signs and blanks around: across the eight and sixteen byte words the
// short cells are read in, and past them.
// Guards against: a decimal whose digits cross a word boundary of the quick route read wrongly.
TEST(VarR8FromStr, EveryLengthAndSeparatorPlace) {
  const std::string patterns[] = {std::string(24, '9'), "1" + std::string(23, '0'), "900719925474099312345678"};
  const char* const fronts[] = {"", "-", "+", " ", "\t-"};
  const char* const backs[] = {"", " ", " \t"};
  for (const std::string& pattern : patterns) {
    for (std::size_t length = 1; length <= 24; ++length) {
      for (std::size_t place = 0; place <= length + 1; ++place) {
        std::string body = pattern.substr(0, length);
        if (place <= length) body.insert(place, 1, '.');  // place length + 1: no separator
        for (const char* front : fronts) {
          for (const char* back : backs) ExpectReadAsReference(front + body + back);
        }
      }
    }
  }
}

// A byte that is no part of a number at every place of texts up to 24 bytes,
// with or without a separator: each is refused, but for a blank or a sign at
// an end and a separator where there was none. Among them the bytes around
// the digits, a second separator, and the digits with their high bit set.
// Guards against: a stray byte among the digits accepted and the text read as some number.
TEST(VarR8FromStr, AStrayByteAtEveryPlace) {
  const char strays[] = {'/', ':', 'x', '\0', '\x80', '\xB0', '\xB9', '\xFF', '.', '-', '+', ' ', '\t'};
  const std::string digits = "123456789012345678901234";
  for (std::size_t length = 1; length <= 24; ++length) {
    for (std::size_t separator = 0; separator <= length; ++separator) {
      std::string base = digits.substr(0, length);
      if (separator < length) base[separator] = '.';  // separator == length: none
      for (std::size_t place = 0; place < length; ++place) {
        if (place == separator) continue;
        for (const char stray : strays) {
          std::string text = base;
          text[place] = stray;
          ExpectReadAsReference(text);
        }
      }
    }
  }
}

// Guards against: "-0" read as a positive zero.
TEST(VarR8FromStr, NegativeZeroKeepsItsSign) {
  double value = 1;
  ASSERT_EQ(ole::VarR8FromStr("-0", kPoint, &value), ole::S_OK);
  EXPECT_TRUE(value == 0.0 && std::signbit(value));
}

struct Rejected {
  const char* text;
  TFormatSettings settings;
  ole::HRESULT status;
};

TEST(VarR8FromStr, RejectsWhatIsNotANumberAndOverflow) {
  const std::string fourHundredDigits = "1" + std::string(400, '0');
  const Rejected cases[] = {
      {"", kPoint, ole::DISP_E_TYPEMISMATCH},
      {" ", kPoint, ole::DISP_E_TYPEMISMATCH},
      {"abc", kPoint, ole::DISP_E_TYPEMISMATCH},
      {".", kPoint, ole::DISP_E_TYPEMISMATCH},
      {"-", kPoint, ole::DISP_E_TYPEMISMATCH},
      {"+.", kPoint, ole::DISP_E_TYPEMISMATCH},
      {"e5", kPoint, ole::DISP_E_TYPEMISMATCH},
      {"1e", kPoint, ole::DISP_E_TYPEMISMATCH},
      {"1e+", kPoint, ole::DISP_E_TYPEMISMATCH},
      {"1.5e2.5", kPoint, ole::DISP_E_TYPEMISMATCH},
      {"--1", kPoint, ole::DISP_E_TYPEMISMATCH},
      {"+-1", kPoint, ole::DISP_E_TYPEMISMATCH},
      {"1-", kPoint, ole::DISP_E_TYPEMISMATCH},
      {"1..2", kPoint, ole::DISP_E_TYPEMISMATCH},
      {"1.2.3", kPoint, ole::DISP_E_TYPEMISMATCH},
      {"1 2", kPoint, ole::DISP_E_TYPEMISMATCH},
      {",5", kPoint, ole::DISP_E_TYPEMISMATCH},
      {"1,", kPoint, ole::DISP_E_TYPEMISMATCH},
      {"1,,2", kPoint, ole::DISP_E_TYPEMISMATCH},
      {"1.5,2", kPoint, ole::DISP_E_TYPEMISMATCH},  // no grouping after the separator
      {"12,34", kPoint, ole::DISP_E_TYPEMISMATCH},  // groups of three only
      {"1,2,34", kPoint, ole::DISP_E_TYPEMISMATCH},
      {"1234,567", kPoint, ole::DISP_E_TYPEMISMATCH},  // a first group of four
      {"1,234,56", kPoint, ole::DISP_E_TYPEMISMATCH},
      {"1,2345", kPoint, ole::DISP_E_TYPEMISMATCH},
      {"99.70", kComma, ole::DISP_E_TYPEMISMATCH},  // a decimal with the other mark
      {"1.5", kComma, ole::DISP_E_TYPEMISMATCH},
      {"1,234", kPointUngrouped, ole::DISP_E_TYPEMISMATCH},
      {"1,234.5", kComma, ole::DISP_E_TYPEMISMATCH},
      {"inf", kPoint, ole::DISP_E_TYPEMISMATCH},
      {"nan", kPoint, ole::DISP_E_TYPEMISMATCH},
      {"0x10", kPoint, ole::DISP_E_TYPEMISMATCH},
      {"$5", kPoint, ole::DISP_E_TYPEMISMATCH},
      {"(5)", kPoint, ole::DISP_E_TYPEMISMATCH},
      {"\"5\"", kPoint, ole::DISP_E_TYPEMISMATCH},
      {"1e400", kPoint, ole::DISP_E_OVERFLOW},
      {"-1e400", kPoint, ole::DISP_E_OVERFLOW},
      {"1.8e308", kPoint, ole::DISP_E_OVERFLOW},
      {"1e99999999999999999999", kPoint, ole::DISP_E_OVERFLOW},
      {fourHundredDigits.c_str(), kPoint, ole::DISP_E_OVERFLOW},
  };
  for (const Rejected& c : cases) {
    double value = -99;
    EXPECT_EQ(ole::VarR8FromStr(c.text, c.settings, &value), c.status) << '"' << c.text << '"';
    EXPECT_EQ(value, -99) << "written on failure for \"" << c.text << '"';
  }
}

// Reading at the edges of the range raises no trap for programs that enable
// them; overflow is reported by status.
// Guards against: reading a number at the edge of the range killing a program that enables traps.
TEST(VarR8FromStr, RaisesNoFloatingPointTrap) {
  feenableexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW);
  double value = 0;
  const ole::HRESULT overflow = ole::VarR8FromStr("1e400", kPoint, &value);
  const ole::HRESULT huge = ole::VarR8FromStr("1.7976931348623157e308", kPoint, &value);
  const ole::HRESULT tiny = ole::VarR8FromStr("4.9e-324", kPoint, &value);
  const ole::HRESULT grouped = ole::VarR8FromStr("-1,000e999", kPoint, &value);
  fedisableexcept(FE_ALL_EXCEPT);
  EXPECT_EQ(overflow, ole::DISP_E_OVERFLOW);
  EXPECT_EQ(huge, ole::S_OK);
  EXPECT_EQ(tiny, ole::S_OK);
  EXPECT_EQ(grouped, ole::DISP_E_OVERFLOW);
}

TEST(VarR8FromStr, WideTextAndLocaleIdentifiers) {
  double value = 0;
  EXPECT_EQ(ole::VarR8FromStr(u" 1,234.5 ", ole::LOCALE_INVARIANT, 0, &value), ole::S_OK);
  EXPECT_EQ(value, 1234.5);
  EXPECT_EQ(ole::VarR8FromStr(u"1\u4E002", ole::LOCALE_INVARIANT, 0, &value), ole::DISP_E_TYPEMISMATCH);
  EXPECT_EQ(ole::VarR8FromStr(u"\u0661", ole::LOCALE_INVARIANT, 0, &value), ole::DISP_E_TYPEMISMATCH);
  EXPECT_EQ(ole::VarR8FromStr(static_cast<const ole::OLECHAR*>(nullptr), ole::LOCALE_USER_DEFAULT, 0, &value),
            ole::DISP_E_TYPEMISMATCH);
  EXPECT_EQ(ole::VarR8FromStr(u"1", ole::LOCALE_USER_DEFAULT, 0, nullptr), ole::E_POINTER);
  EXPECT_EQ(ole::VarR8FromStr(u" -25 ", ole::LOCALE_USER_DEFAULT, 0, &value), ole::S_OK);
  EXPECT_EQ(value, -25);
}

}  // namespace
