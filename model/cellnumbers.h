#pragma once
// Cells and numbers, both ways, as the client reads and writes them.
//
// Reading: a cell's text is a number by the automation runtime's rule for
// text in the user's locale (ole::VarR8FromStr: blanks around it, a sign,
// the locale's decimal separator, its thousands separator between groups of
// three digits, an exponent); a text that rule refuses gets a second try as a
// plain decimal number (PlainDecimalToR8); what both refuse is a failure.
//
// Writing: a result is written in the general format with kResultDigits
// significant digits, in the user's locale.

#include <cstddef>
#include <string_view>

#include "ole/varr8.h"
#include "rtl/format.h"
#include "rtl/locale.h"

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

// The rule without raising, for code that reads many cells and reports only
// the first that fails: S_OK with `*out` set, or DISP_E_TYPEMISMATCH or
// DISP_E_OVERFLOW, which RaiseTextToDoubleFailure turns into the failure.
// Inline, so that a cell costs one call into the runtime's reader.
inline ole::HRESULT TextToR8(std::string_view text, const vcl::TFormatSettings& settings, double* out) {
  const ole::HRESULT status = ole::VarR8FromStr(text, settings, out);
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
