#pragma once
// Cells and numbers, both ways, as the client reads and writes them.
//
// Reading: a cell's text is read first as a plain decimal number with ".":
// blanks (spaces, tabs) around it, an optional sign, digits with at most one
// "." among them and at least one digit, an optional exponent ("E" or "e", an
// optional sign, digits), no grouping. The data file's fields are cut at ",",
// so a field never holds a "," decimal and its "." is always a decimal point,
// in every locale. Such a text is a number, or an overflow when it is beyond
// the range of a double ("1e400"); it is never refused.
//
// Only a text that is no plain decimal with "." is read by the rule of the
// user's locale: the automation runtime's reader (ole::VarR8FromStr: blanks
// around it, a sign, the locale's decimal separator, its thousands separator
// between groups of three digits, an exponent), and for a text that reader
// refuses a plain decimal number with the locale's separator
// (PlainDecimalToR8). What both refuse is a failure. So a result that the
// program wrote under a "," locale ("99,5275") reads again as it was written,
// and a grouped number in the locale ("1.234,5", "1,234.5") reads as before.
//
// Under a locale whose decimal separator is "." every text has the value or
// the failure that the locale's rule alone gives it: a plain decimal with "."
// reads by that rule too, to the same value or overflow, and every other text
// meets that rule. Under a "," locale the rule alone refuses "100.93", takes
// the "." of "1.250" for its thousands separator (1250) and finds no number
// in "1.5e400"; read first as plain decimals they are 100.93, 1.25 and an
// overflow.
//
// Writing: a result is written in the general format with kResultDigits
// significant digits, in the user's locale.

#include <cstddef>
#include <string_view>

#include "ole/varr8.h"
#include "ole/varr8_words.h"
#include "rtl/format.h"
#include "rtl/locale.h"
#include "vcl/system.h"

namespace model {

// A plain decimal number: spaces at both ends; inside them an optional "+" or
// "-", digits with at most one decimal separator among them and at least one
// digit, then optionally "E" or "e", an optional sign and at least one digit.
// Returns S_OK (with `*out` set), DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW
// like ole::VarR8FromStr, E_POINTER for a null `out`.
ole::HRESULT PlainDecimalToR8(std::string_view text, char decimalSeparator, double* out);

// Raises the failure of a cell that is not a number: for DISP_E_OVERFLOW
// ole::EVariantOverflowError("Overflow while converting variant of type
// (String) into type (Double)"), for anything else
// ole::EVariantTypeCastError("Could not convert variant of type (String)
// into type (Double)").
[[noreturn]] void RaiseTextToDoubleFailure(ole::HRESULT status);

// The settings under which ole::VarR8FromStr reads exactly the plain decimal
// numbers with ".": that separator, and no thousands separator.
inline constexpr vcl::TFormatSettings kPlainDecimalSettings{'.', '\0'};

// The rule without raising, for code that reads many cells and reports only
// the first that fails: S_OK with `*out` set, or DISP_E_TYPEMISMATCH or
// DISP_E_OVERFLOW, which RaiseTextToDoubleFailure turns into the failure.
// Inline, so that a short plain decimal (ole::ReadShortPointDecimal), the
// common cell in every locale, costs no call, and a longer one a call into the
// runtime's reader; only the others meet the locale's rule. A text that holds
// the locale's decimal separator, where that is not ".", is no plain decimal
// with ".", and goes to the locale's rule at once: a "," locale's own results
// ("99,5275") cost that rule alone.
inline ole::HRESULT TextToR8(std::string_view text, const vcl::TFormatSettings& settings, double* out) {
  ole::HRESULT status;
  if (settings.DecimalSeparator == '.' || text.find(settings.DecimalSeparator) == std::string_view::npos) {
    if (out != nullptr && ole::ReadShortPointDecimal(text, out)) return ole::S_OK;
    status = ole::VarR8FromStr(text, kPlainDecimalSettings, out);
    if (status != ole::DISP_E_TYPEMISMATCH) return status;
  }
  status = ole::VarR8FromStr(text, settings, out);
  return status == ole::DISP_E_TYPEMISMATCH ? PlainDecimalToR8(text, settings.DecimalSeparator, out) : status;
}

// A cell's text as a number, or the failure.
inline double TextToDouble(std::string_view text, const vcl::TFormatSettings& settings = vcl::UserFormatSettings()) {
  double value;
  const ole::HRESULT status = TextToR8(text, settings, &value);
  if (status != ole::S_OK) RaiseTextToDoubleFailure(status);
  return value;
}

// The significant digits of a result written into a cell.
inline constexpr int kResultDigits = 8;
// The room FormatResult needs.
inline constexpr std::size_t kResultTextCapacity = vcl::kGeneralTextCapacity;

// Writes a result's text into `out` (kResultTextCapacity bytes) and gives its
// length.
inline std::size_t FormatResult(double value, char* out, const vcl::TFormatSettings& settings) {
  return vcl::FormatGeneral(value, out, kResultDigits, settings);
}

// A result's text.
inline vcl::AnsiString ResultText(double value, const vcl::TFormatSettings& settings) {
  return vcl::FloatToStrGeneral(value, kResultDigits, settings);
}

}  // namespace model
