// Cells and numbers: the client's rule for reading a cell as a number (a
// plain decimal with "." first; then the locale's rule, which is the runtime's
// reader, then a plain decimal with the locale's separator; then the failure)
// and the text a result is written as.

#include "model/cellnumbers.h"
#include "tests/support/expect_failure.h"

#include <gtest/gtest.h>

#include <locale.h>
#include <stdlib.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/sysutils.h"
#include "tests/support/compiled_locales.h"
#include "vcl/system.h"

namespace {

using vcl::TFormatSettings;

constexpr TFormatSettings kPoint{'.', ','};
constexpr TFormatSettings kComma{',', '.'};

std::uint64_t Bits(double value) { return std::bit_cast<std::uint64_t>(value); }

TEST(PlainDecimal, TheGrammarOfTheSecondTry) {
  double value = 0;
  EXPECT_EQ(model::PlainDecimalToR8("  -12.5e3  ", '.', &value), ole::S_OK);
  EXPECT_EQ(value, -12500);
  EXPECT_EQ(model::PlainDecimalToR8("+5.", '.', &value), ole::S_OK);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(model::PlainDecimalToR8(",25", ',', &value), ole::S_OK);
  EXPECT_EQ(value, 0.25);
  for (const char* text : {"", " ", ".", "+", "\t5", "1,234", "1.2.3", "1e", "5 5", "1e5e5"}) {
    EXPECT_EQ(model::PlainDecimalToR8(text, '.', &value), ole::DISP_E_TYPEMISMATCH) << '"' << text << '"';
  }
  EXPECT_EQ(model::PlainDecimalToR8("1e999", '.', &value), ole::DISP_E_OVERFLOW);
}

TEST(TextToDouble, ReadsCellTexts) {
  EXPECT_EQ(model::TextToDouble(" 12.5 ", kPoint), 12.5);
  EXPECT_EQ(model::TextToDouble("1,234.5", kPoint), 1234.5);
  EXPECT_EQ(model::TextToDouble("1.234,5", kComma), 1234.5);
  EXPECT_EQ(model::TextToDouble("-1.500e1", kComma), -15);       // a plain decimal: '.' is its point
  EXPECT_EQ(model::TextToDouble("-1.500,5e1", kComma), -15005);  // not plain: '.' groups under ','
  EXPECT_EQ(model::TextToDouble("1e-400", kPoint), 0.0);
}

TEST(TextToDouble, FailuresCarryThePlatformMessages) {
  for (const char* text : {"", " ", "abc", "1e", "--1", "Long", "1.5.5", "12.5 x"}) {
    EXPECT_THROW_MSG(model::TextToDouble(text, kPoint), ole::EVariantTypeCastError,
                     "Could not convert variant of type (String) into type (Double)");
  }
  for (const char* text : {"1e400", " -1e400 ", "1,000e999"}) {
    EXPECT_THROW_MSG(model::TextToDouble(text, kPoint), ole::EVariantOverflowError,
                     "Overflow while converting variant of type (String) into type (Double)");
  }
  // Under a "," locale too, and so is a plain decimal with "." ("1.5e400"),
  // which the locale's rule alone found no number in.
  for (const char* text : {"1.5e400", "-1e400", "1.000e400", "1,5e400"}) {
    EXPECT_THROW_MSG(model::TextToDouble(text, kComma), ole::EVariantOverflowError,
                     "Overflow while converting variant of type (String) into type (Double)");
  }
}

// Cell texts under real locales. A plain decimal with "." reads with "." as
// its point in every locale ("1.234" is 1.234 in de_DE, "99.70" is 99.7 in
// fr_FR). Any other text is read by the locale's rule: a thousands separator
// only between groups of three digits before the decimal separator, so that a
// decimal with the other mark ("1,234" in en_US) is refused instead of read
// 1000 times too large. tr_TR writes as de_DE does, bg_BG groups no digits. A
// NaN expects the conversion failure, an infinity the overflow.
// Guards against: a decimal with the other mark ("1,234" under en_US) read 1000 times too large.
TEST(TextToDouble, UnderRealLocales) {
  const testing_support::CompiledLocales locales{"en_US.UTF-8", "de_DE.UTF-8", "tr_TR.UTF-8", "fr_FR.UTF-8",
                                                 "bg_BG.UTF-8"};
  ASSERT_EQ(locales.Error(), "");
  const char* const names[] = {"C", "en_US.UTF-8", "de_DE.UTF-8", "tr_TR.UTF-8", "fr_FR.UTF-8", "bg_BG.UTF-8"};
  constexpr double x = std::numeric_limits<double>::quiet_NaN();
  constexpr double o = std::numeric_limits<double>::infinity();
  struct Row {
    const char* name;
    const char* text;
    double expected[6];  // C, en_US, de_DE, tr_TR, fr_FR, bg_BG
  };
  const Row rows[] = {
      {"point_decimal", "99.70", {99.7, 99.7, 99.7, 99.7, 99.7, 99.7}},
      {"price", "100.93", {100.93, 100.93, 100.93, 100.93, 100.93, 100.93}},
      {"three_decimals", "1.250", {1.25, 1.25, 1.25, 1.25, 1.25, 1.25}},
      {"three_decimals_signed", " -1.234e1\t", {-12.34, -12.34, -12.34, -12.34, -12.34, -12.34}},
      {"comma_decimal", "99,70", {x, x, 99.7, 99.7, 99.7, 99.7}},
      {"own_output", "99,5275", {x, x, 99.5275, 99.5275, 99.5275, 99.5275}},
      {"own_output_exponent", "-1,234E-5", {x, -0.01234, -1.234e-5, -1.234e-5, -1.234e-5, -1.234e-5}},
      {"point_group_or_decimal", "1.234", {1.234, 1.234, 1.234, 1.234, 1.234, 1.234}},
      {"comma_group_or_decimal", "1,234", {x, 1234, 1.234, 1.234, 1.234, 1.234}},
      {"us_grouped", "12,345,678.5", {x, 12345678.5, x, x, x, x}},
      {"german_grouped", "-1.234.567,25", {x, x, -1234567.25, -1234567.25, x, x}},
      {"german_two_groups", "1.234.567", {x, x, 1234567, 1234567, x, x}},
      {"german_grouped_exponent", "1.234,5e2", {x, x, 123450, 123450, x, x}},
      {"french_narrow_no_break_space", "1\u202F234,5", {x, x, x, x, 1234.5, x}},
      {"french_no_break_space", "1\u00A0234,5", {x, x, x, x, 1234.5, x}},
      {"french_latin1_no_break_space",
       "1\xA0"
       "234,5",
       {x, x, x, x, 1234.5, x}},
      {"plain_space", "1 234,5", {x, x, x, x, x, x}},
      {"two_short_groups", "1.2.3", {x, x, x, x, x, x}},
      {"short_group_us", "1,2,34", {x, x, x, x, x, x}},
      {"long_first_group", "1234.567,5", {x, x, x, x, x, x}},
      {"group_after_decimal", "1,5.234", {x, x, x, x, x, x}},
      {"trailing_point", "1.", {1, 1, 1, 1, 1, 1}},
      {"plain_overflow", "1.5e400", {o, o, o, o, o, o}},
      {"locale_overflow", "1,5e400", {x, x, o, o, o, o}},
  };
  for (std::size_t l = 0; l < std::size(names); ++l) {
    const TFormatSettings settings = vcl::FormatSettingsFromLocale(names[l]);
    for (const Row& row : rows) {
      const double expected = row.expected[l];
      if (std::isnan(expected)) {
        EXPECT_THROW(model::TextToDouble(row.text, settings), ole::EVariantTypeCastError)
            << row.name << " in " << names[l];
      } else if (std::isinf(expected)) {
        EXPECT_THROW(model::TextToDouble(row.text, settings), ole::EVariantOverflowError)
            << row.name << " in " << names[l];
      } else {
        double value = x;
        EXPECT_NO_THROW(value = model::TextToDouble(row.text, settings)) << row.name << " in " << names[l];
        EXPECT_EQ(value, expected) << row.name << " in " << names[l];
      }
    }
  }
}

TEST(TextToR8, GivesTheStatusThatTheFailureIsRaisedFrom) {
  double value = -1;
  EXPECT_EQ(model::TextToR8(" 2,5 ", kComma, &value), ole::S_OK);
  EXPECT_EQ(value, 2.5);
  EXPECT_EQ(model::TextToR8("2.5", kComma, &value), ole::S_OK);
  EXPECT_EQ(value, 2.5);
  value = -1;
  EXPECT_EQ(model::TextToR8("2.5.", kComma, &value), ole::DISP_E_TYPEMISMATCH);
  EXPECT_EQ(model::TextToR8("", kPoint, &value), ole::DISP_E_TYPEMISMATCH);
  EXPECT_EQ(model::TextToR8("-1e400", kPoint, &value), ole::DISP_E_OVERFLOW);
  EXPECT_EQ(value, -1) << "written on failure";
  EXPECT_THROW(model::RaiseTextToDoubleFailure(ole::DISP_E_OVERFLOW), ole::EVariantOverflowError);
  EXPECT_THROW(model::RaiseTextToDoubleFailure(ole::DISP_E_TYPEMISMATCH), ole::EVariantTypeCastError);
}

// The rule that the locale alone gives a text, the reference of the tests
// below: the runtime's reader with the locale's settings, then, for a text
// that it refuses, a plain decimal with the locale's separator. Built from the
// two public functions as the rule names them, not from TextToR8.
ole::HRESULT LocaleRule(std::string_view text, const TFormatSettings& settings, double* out) {
  const ole::HRESULT status = ole::VarR8FromStr(text, settings, out);
  if (status != ole::DISP_E_TYPEMISMATCH) return status;
  return model::PlainDecimalToR8(text, settings.DecimalSeparator, out);
}

// What a reading gives: its status and the bits of the double it left, which
// is kUnwritten unless it wrote one.
struct Outcome {
  ole::HRESULT status;
  std::uint64_t bits;
};
constexpr double kUnwritten = -4242.125;

Outcome ReadWith(ole::HRESULT (*read)(std::string_view, const TFormatSettings&, double*), std::string_view text,
                 const TFormatSettings& settings) {
  double value = kUnwritten;
  const ole::HRESULT status = read(text, settings, &value);
  return {status, Bits(value)};
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether the text is a plain decimal with ".", by the grammar the rule
// states: blanks (spaces, tabs) at its ends, an optional sign, digits with at
// most one "." among them and at least one digit, an optional exponent ("E"
// or "e", an optional sign, at least one digit).
bool IsPlainWithPoint(std::string_view text) {
  const std::string_view t = Trimmed(text);
  std::size_t i = 0;
  const auto digit = [&] { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t digits = 0, points = 0;
  for (; digit() || (i < t.size() && t[i] == '.'); ++i) {
    if (t[i] == '.') {
      if (++points > 1) return false;
    } else {
      ++digits;
    }
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit()) return false;
    while (digit()) ++i;
  }
  return i == t.size();
}

// A plain decimal with "." as the C library reads it in the "C" locale: its
// correctly rounded value, an overflow beyond the range. The C library shares
// no code with the runtime's reader (which, like the standard library's
// from_chars here, is fast_float).
Outcome CLibraryRead(std::string_view text) {
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string t(Trimmed(text));
  char* end = nullptr;
  const double value = ::strtod_l(t.c_str(), &end, c);
  EXPECT_EQ(end, t.c_str() + t.size()) << t;
  if (std::isinf(value)) return {ole::DISP_E_OVERFLOW, Bits(kUnwritten)};
  return {ole::S_OK, Bits(value)};
}

// A text as the failure messages show it: bytes outside printable ASCII as
// \xNN.
std::string Shown(std::string_view text) {
  std::string shown = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      shown += c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 15];
    }
  }
  return shown + "\"";
}

// Random cell texts: numbers as people and programs write them, with either
// locale's marks, grouped in threes or not, with exponents of every size and
// long digit runs; and a soup of the pieces numbers are made of, letters and
// grouping spaces among them.
class RandomTexts {
 public:
  explicit RandomTexts(std::uint64_t seed) : engine_(seed) {}

  std::string Next() { return Pick(5) < 3 ? Number() : Soup(); }

 private:
  std::size_t Pick(std::size_t n) { return static_cast<std::size_t>(engine_() % n); }

  std::string Digits(std::size_t n) {
    std::string digits;
    for (std::size_t i = 0; i < n; ++i) digits += static_cast<char>('0' + Pick(10));
    // Now and then zeros lead, or all of them are zeros.
    if (Pick(8) == 0) {
      const std::size_t zeros = Pick(n + 1);
      digits.replace(0, zeros, zeros, '0');
    }
    return digits;
  }

  // Mostly short, sometimes around 17 to 28 digits, now and then hundreds.
  std::string Run() {
    const std::size_t p = Pick(20);
    return Digits(p == 0 ? 300 + Pick(500) : p < 4 ? 16 + Pick(13) : 1 + Pick(8));
  }

  std::string Blanks() {
    static const char* const blanks[] = {"", "", "", " ", "\t", "  ", " \t"};
    return blanks[Pick(std::size(blanks))];
  }

  std::string Integer() {
    switch (Pick(6)) {
      case 0:
        return "";  // ".5"
      case 1: {
        // Groups behind a mark, mostly of three digits.
        static const char* const marks[] = {",", ".", "\xA0", " ", "\xE2\x80\xAF", "'"};
        const std::string mark = marks[Pick(std::size(marks))];
        std::string integer = Digits(1 + Pick(3));
        for (std::size_t g = 1 + Pick(4); g > 0; --g) integer += mark + Digits(Pick(8) == 0 ? 1 + Pick(5) : 3);
        return integer;
      }
      default:
        return Run();
    }
  }

  std::string Exponent() {
    if (Pick(2) == 0) return "";
    static const char* const signs[] = {"", "", "+", "-"};
    static const char* const sizes[] = {"",    "0",   "5",   "22",   "307",   "308",
                                        "309", "324", "400", "4000", "99999", "99999999999999999999"};
    std::string digits = sizes[Pick(std::size(sizes))];
    if (digits.empty() && Pick(2) == 0) digits = Digits(1 + Pick(3));
    return std::string(Pick(2) == 0 ? "e" : "E") + signs[Pick(std::size(signs))] + digits;
  }

  std::string Number() {
    static const char* const signs[] = {"", "", "", "-", "+", "--", "+-"};
    static const char* const points[] = {"", ".", ".", ",", ",", "..", ".,"};
    std::string text = Blanks() + signs[Pick(std::size(signs))] + Integer();
    const std::string point = points[Pick(std::size(points))];
    if (!point.empty()) text += point + (Pick(4) != 0 ? Run() : "");
    text += Exponent() + Blanks();
    if (Pick(12) == 0) text.insert(Pick(text.size() + 1), 1, "x,.e -+\t0"[Pick(9)]);  // a stray byte
    return text;
  }

  std::string Soup() {
    static const char* const pieces[] = {"0",        "7",     "12",    "1234",    "000",  "9007199254740993",
                                         ".",        ",",     ".",     ",",       "+",    "-",
                                         " ",        "\t",    "e",     "E",       "e5",   "E-3",
                                         "e400",     "e-400", "e+308", "x",       "a",    "inf",
                                         "nan",      "NaN",   "0x1p3", "$",       "(",    ")",
                                         "1,234",    "12,34", "1.234", "1.234,5", "\xA0", "\xE2\x80\xAF",
                                         "\xC2\xA0", "'",     "_"};
    std::string text;
    for (std::size_t n = 1 + Pick(7); n > 0; --n) text += pieces[Pick(std::size(pieces))];
    return text;
  }

  std::mt19937_64 engine_;
};

// Under a locale whose decimal separator is ".", every text keeps exactly the
// value or the failure that the locale's rule alone gives it: random texts
// against that rule, under "." with each thousands separator that such a
// locale may have (en_US ",", C none, a no-break space, an apostrophe, a
// space).
TEST(TextToR8, UnderAPointLocaleEveryTextReadsAsByTheLocalesRuleAlone) {
  const TFormatSettings pointLocales[] = {{'.', ','}, {'.', '\0'}, {'.', '\xA0'}, {'.', '\''}, {'.', ' '}};
  RandomTexts texts(2101);
  std::size_t read = 0, refused = 0, overflow = 0, readButNotPlain = 0, total = 0;
  for (int i = 0; i < 200'000; ++i) {
    const std::string text = texts.Next();
    const bool plain = IsPlainWithPoint(text);
    for (const TFormatSettings& settings : pointLocales) {
      const Outcome expected = ReadWith(LocaleRule, text, settings);
      const Outcome actual = ReadWith(model::TextToR8, text, settings);
      ASSERT_EQ(actual.status, expected.status)
          << Shown(text) << " with thousands " << Shown({&settings.ThousandSeparator, 1});
      ASSERT_EQ(actual.bits, expected.bits)
          << Shown(text) << " with thousands " << Shown({&settings.ThousandSeparator, 1});
      ++total;
      read += expected.status == ole::S_OK;
      refused += expected.status == ole::DISP_E_TYPEMISMATCH;
      overflow += expected.status == ole::DISP_E_OVERFLOW;
      readButNotPlain += expected.status == ole::S_OK && !plain;
    }
  }
  // Every outcome is met often, grouped numbers among the texts read.
  EXPECT_GT(read, total / 20);
  EXPECT_GT(refused, total / 5);
  EXPECT_GT(overflow, total / 200);
  EXPECT_GT(readButNotPlain, total / 1000);
}

// In every locale a plain decimal with "." reads as its digits say, its value
// correctly rounded or an overflow, and every other text as by the locale's
// rule alone. Under a "," locale that is the change: "1.250" is 1.25 there
// too, where the locale's rule refused it or read 1250.
// Guards against: "1.250" refused or read as 1250 under a locale whose decimal mark is a comma.
TEST(TextToR8, APlainDecimalWithAPointReadsAsItsDigitsInEveryLocale) {
  const TFormatSettings locales[] = {{',', '.'}, {',', '\xA0'}, {',', '\0'}, {',', ' '}, {'.', ','}, {'.', '\0'}};
  RandomTexts texts(2102);
  std::size_t plainTexts = 0, changed = 0;
  for (int i = 0; i < 100'000; ++i) {
    const std::string text = texts.Next();
    const bool plain = IsPlainWithPoint(text);
    plainTexts += plain;
    const Outcome digits = plain ? CLibraryRead(text) : Outcome{};
    for (const TFormatSettings& settings : locales) {
      const Outcome byLocale = ReadWith(LocaleRule, text, settings);
      const Outcome expected = plain ? digits : byLocale;
      const Outcome actual = ReadWith(model::TextToR8, text, settings);
      ASSERT_EQ(actual.status, expected.status) << Shown(text) << " under " << settings.DecimalSeparator;
      ASSERT_EQ(actual.bits, expected.bits) << Shown(text) << " under " << settings.DecimalSeparator;
      changed += actual.status != byLocale.status || actual.bits != byLocale.bits;
    }
  }
  EXPECT_GT(plainTexts, 10'000u);
  EXPECT_GT(changed, 10'000u) << "texts that a \",\" locale's rule alone reads otherwise";
}

// Under "," locales: the cases of the issue, read by the rule.
// Guards against: prices written with a point refused or misread under a locale whose decimal mark is a comma.
TEST(TextToR8, UnderACommaLocaleAPointIsADecimalPoint) {
  for (const TFormatSettings& settings : {kComma, TFormatSettings{',', '\xA0'}, TFormatSettings{',', '\0'}}) {
    const struct {
      const char* text;
      ole::HRESULT status;
      double value;
    } rows[] = {
        {"100.93", ole::S_OK, 100.93},
        {"1.250", ole::S_OK, 1.25},  // the locale's rule read 1250 under '.' grouping
        {" -0.05\t", ole::S_OK, -0.05},
        {"1.5e3", ole::S_OK, 1500},
        {".5", ole::S_OK, 0.5},
        {"99,5275", ole::S_OK, 99.5275},  // the program's own result, by the locale's rule
        {"-1,234E-5", ole::S_OK, -1.234e-5},
        {"1.5e400", ole::DISP_E_OVERFLOW, kUnwritten},  // a plain decimal that overflows
        {"1,5e400", ole::DISP_E_OVERFLOW, kUnwritten},
        {"1.2.3", ole::DISP_E_TYPEMISMATCH, kUnwritten},
        {"1.5,5", ole::DISP_E_TYPEMISMATCH, kUnwritten},
        {"", ole::DISP_E_TYPEMISMATCH, kUnwritten},
        {".", ole::DISP_E_TYPEMISMATCH, kUnwritten},
    };
    for (const auto& row : rows) {
      const Outcome outcome = ReadWith(model::TextToR8, row.text, settings);
      EXPECT_EQ(outcome.status, row.status)
          << Shown(row.text) << " with thousands " << Shown({&settings.ThousandSeparator, 1});
      EXPECT_EQ(outcome.bits, Bits(row.value))
          << Shown(row.text) << " with thousands " << Shown({&settings.ThousandSeparator, 1});
    }
  }
}

// Results are written with eight significant digits in the locale, and read
// back as the value those digits name (given here, not recomputed with the
// code under test).
TEST(ResultText, EightDigitsInTheLocale) {
  const struct {
    double value;
    TFormatSettings settings;
    const char* text;
    double readBack;
  } rows[] = {
      {1234.5678912, kPoint, "1234.5679", 1234.5679},    {-0.5, kComma, "-0,5", -0.5},
      {123456789.0, kComma, "1,2345679E8", 123456790.0}, {0.0, kPoint, "0", 0.0},
      {2.0 / 3.0, kComma, "0,66666667", 0.66666667},     {-0.00001234, kComma, "-1,234E-5", -1.234e-5},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(model::ResultText(row.value, row.settings), row.text) << row.value;
    char text[model::kResultTextCapacity];
    EXPECT_EQ(std::string(text, model::FormatResult(row.value, text, row.settings)), row.text) << row.value;
    EXPECT_EQ(Bits(model::TextToDouble(row.text, row.settings)), Bits(row.readBack)) << row.text;
  }
}

}  // namespace
