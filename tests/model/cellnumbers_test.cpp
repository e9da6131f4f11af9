// Cells and numbers: the client's rule for reading a cell as a number (the
// runtime's reader, then a plain decimal, then the failure) and the text a
// result is written as.

#include "model/cellnumbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tests/support/compiled_locales.h"
#include "rtl/sysutils.h"

namespace {

using vcl::TFormatSettings;

constexpr TFormatSettings kPoint{'.', ','};
constexpr TFormatSettings kComma{',', '.'};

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
  EXPECT_EQ(model::TextToDouble("-1.500e1", kComma), -15000);  // '.' groups under ','
  EXPECT_EQ(model::TextToDouble("1e-400", kPoint), 0.0);
}

TEST(TextToDouble, FailuresCarryThePlatformMessages) {
  for (const char* text : {"", " ", "abc", "1e", "--1", "Long", "1.5.5", "12.5 x"}) {
    try {
      model::TextToDouble(text, kPoint);
      ADD_FAILURE() << '"' << text << "\" was read as a number";
    } catch (const ole::EVariantTypeCastError& failure) {
      EXPECT_EQ(failure.Message(), "Could not convert variant of type (String) into type (Double)");
    }
  }
  for (const char* text : {"1e400", " -1e400 ", "1,000e999"}) {
    try {
      model::TextToDouble(text, kPoint);
      ADD_FAILURE() << '"' << text << "\" was read as a number";
    } catch (const ole::EVariantOverflowError& failure) {
      EXPECT_EQ(failure.Message(), "Overflow while converting variant of type (String) into type (Double)");
    }
  }
}

// Cell texts under real locales: a thousands separator is read only between
// groups of three digits before the decimal separator, so a decimal written
// with the other locale's mark is refused instead of read 100 times too large.
// bg_BG groups no digits. A NaN expects the conversion failure.
TEST(TextToDouble, GroupsOfThreeUnderRealLocales) {
  const testing_support::CompiledLocales locales{"en_US.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8", "bg_BG.UTF-8"};
  ASSERT_EQ(locales.Error(), "");
  const char* const names[] = {"C", "en_US.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8", "bg_BG.UTF-8"};
  constexpr double x = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* name;
    const char* text;
    double expected[5];  // C, en_US, de_DE, fr_FR, bg_BG
  };
  const Row rows[] = {
      {"point_decimal", "99.70", {99.7, 99.7, x, x, x}},
      {"comma_decimal", "99,70", {x, x, 99.7, 99.7, 99.7}},
      {"point_group_or_decimal", "1.234", {1.234, 1.234, 1234, x, x}},
      {"comma_group_or_decimal", "1,234", {x, 1234, 1.234, 1.234, 1.234}},
      {"us_grouped", "12,345,678.5", {x, 12345678.5, x, x, x}},
      {"german_grouped", "-1.234.567,25", {x, x, -1234567.25, x, x}},
      {"german_grouped_exponent", "1.234,5e2", {x, x, 123450, x, x}},
      {"french_narrow_no_break_space", "1\u202F234,5", {x, x, x, 1234.5, x}},
      {"french_no_break_space", "1\u00A0234,5", {x, x, x, 1234.5, x}},
      {"french_latin1_no_break_space", "1\xA0" "234,5", {x, x, x, 1234.5, x}},
      {"plain_space", "1 234,5", {x, x, x, x, x}},
      {"two_short_groups", "1.2.3", {x, x, x, x, x}},
      {"short_group_us", "1,2,34", {x, x, x, x, x}},
      {"long_first_group", "1234.567,5", {x, x, x, x, x}},
      {"group_after_decimal", "1,5.234", {x, x, x, x, x}},
      {"trailing_group_mark", "1.", {1, 1, x, x, x}},
  };
  for (std::size_t l = 0; l < std::size(names); ++l) {
    const TFormatSettings settings = vcl::FormatSettingsFromLocale(names[l]);
    for (const Row& row : rows) {
      const double expected = row.expected[l];
      if (std::isnan(expected)) {
        EXPECT_THROW(model::TextToDouble(row.text, settings), ole::EVariantTypeCastError) << row.name << " in " << names[l];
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
  value = -1;
  EXPECT_EQ(model::TextToR8("2.5", kComma, &value), ole::DISP_E_TYPEMISMATCH);
  EXPECT_EQ(model::TextToR8("", kPoint, &value), ole::DISP_E_TYPEMISMATCH);
  EXPECT_EQ(model::TextToR8("-1e400", kPoint, &value), ole::DISP_E_OVERFLOW);
  EXPECT_EQ(value, -1) << "written on failure";
  EXPECT_THROW(model::RaiseTextToDoubleFailure(ole::DISP_E_OVERFLOW), ole::EVariantOverflowError);
  EXPECT_THROW(model::RaiseTextToDoubleFailure(ole::DISP_E_TYPEMISMATCH), ole::EVariantTypeCastError);
}

// Results are written with eight significant digits in the locale, and read
// back as the same text gives.
TEST(ResultText, EightDigitsInTheLocale) {
  const struct {
    double value;
    TFormatSettings settings;
    const char* text;
  } rows[] = {
      {1234.5678912, kPoint, "1234.5679"},
      {-0.5, kComma, "-0,5"},
      {123456789.0, kComma, "1,2345679E8"},
      {0.0, kPoint, "0"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(model::ResultText(row.value, row.settings), row.text) << row.value;
    char text[model::kResultTextCapacity];
    EXPECT_EQ(std::string(text, model::FormatResult(row.value, text, row.settings)), row.text) << row.value;
    EXPECT_EQ(model::TextToDouble(row.text, row.settings), std::stod(model::ResultText(row.value, kPoint)))
        << row.text;
  }
}

}  // namespace
