#pragma once
// Text to double in the user's locale.
//
// VarR8FromStr reads a number as the user writes it: blanks (spaces, tabs)
// around it, an optional sign, digits with the locale's decimal separator and,
// in the integer part, its thousands separator between groups of three digits
// (the first group one to three: "1,234,567.5"; "1,2,34" and, under a ','
// decimal separator and '.' grouping, "99.70" are not numbers), and an
// optional exponent (E or e, an optional sign, digits). At least one digit must stand before the exponent. A value beyond
// the range of a double is an overflow; one too small to represent becomes
// the nearest double (a subnormal or zero). No currency symbols, no
// parentheses, no names such as "inf" or "nan".
//
// TextToDouble is the client's rule for a text cell read as a number: the
// conversion above, then a plain decimal number, then a failure.

#include <string_view>

#include "ole/abi.h"
#include "ole/errors.h"
#include "rtl/locale.h"

namespace ole {

inline constexpr LCID LOCALE_INVARIANT = 0x007F;

// The automation entry point. `text` is zero-terminated UTF-16 (a null pointer
// reads as empty text). LOCALE_USER_DEFAULT, LOCALE_SYSTEM_DEFAULT and
// LOCALE_NEUTRAL read with the user's settings, LOCALE_INVARIANT with '.' and
// ','; there is no table of other locales, so any other identifier reads with
// the user's settings too. `flags` are accepted and have no effect.
// Returns S_OK, DISP_E_TYPEMISMATCH for text that is not a number,
// DISP_E_OVERFLOW beyond the range of a double, E_POINTER for a null `out`.
// `*out` is written only on S_OK.
HRESULT VarR8FromStr(const OLECHAR* text, LCID lcid, ULONG flags, double* out);

// The same for single-byte text with explicit settings.
HRESULT VarR8FromStr(std::string_view text, const vcl::TFormatSettings& settings, double* out);

// A plain decimal number: spaces at both ends; inside them an optional "+" or
// "-", digits with at most one decimal separator among them and at least one
// digit, then optionally "E" or "e", an optional sign and at least one digit.
// Returns S_OK, DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW like VarR8FromStr.
HRESULT PlainDecimalToR8(std::string_view text, char decimalSeparator, double* out);

// The client's text to number rule:
//   1. VarR8FromStr with the settings; an overflow raises
//      vcl::EVariantOverflowError("Overflow while converting variant of type
//      (String) into type (Double)");
//   2. on a type mismatch, PlainDecimalToR8 with the decimal separator;
//   3. when that fails too, vcl::EVariantTypeCastError("Could not convert
//      variant of type (String) into type (Double)").
double TextToDouble(std::string_view text, const vcl::TFormatSettings& settings = vcl::UserFormatSettings());

// The same rule without raising, for code that reads many texts and reports
// only the first that fails: S_OK with `*out` set, or DISP_E_TYPEMISMATCH or
// DISP_E_OVERFLOW, for which RaiseTextToDoubleFailure raises TextToDouble's
// failure.
HRESULT TextToR8(std::string_view text, const vcl::TFormatSettings& settings, double* out);
[[noreturn]] void RaiseTextToDoubleFailure(HRESULT status);

}  // namespace ole
