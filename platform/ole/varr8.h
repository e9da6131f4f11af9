#pragma once
// Text to double in the user's locale.
//
// VarR8FromStr reads a number as the user writes it: blanks (spaces, tabs)
// around it, an optional sign, digits with the locale's decimal separator and,
// in the integer part, its thousands separator between groups of three digits
// (the first group one to three: "1,234,567.5"; "1,2,34" and, under a ','
// decimal separator and '.' grouping, "99.70" are not numbers), and an
// optional exponent (E or e, an optional sign, digits). At least one digit must stand before the exponent. A value
// beyond the range of a double is an overflow; one too small to represent becomes the nearest double (a subnormal or
// zero). No currency symbols, no parentheses, no names such as "inf" or "nan".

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
HRESULT VarR8FromStr(std::string_view text, const rtl::TFormatSettings& settings, double* out);

}  // namespace ole
