#pragma once
// Numbers as text in the general format.
//
// The value is first taken to 18 significant digits of its exact binary value
// (nearest), and that is cut to `precision` digits with halves away from zero.
// Magnitudes from 0.0001 up to below 10^precision are written in fixed
// notation, all others in scientific notation ("1.234E-5", "1.5E20": no "+",
// no leading zeros in the exponent). No thousands separator, no trailing zeros.
// Zero (negative zero too) is "0"; infinities are "INF" and "-INF"; NaN is "NAN".
//
// The digits come from the shortest round-trip digits of the value; only when
// those lie too close to the rounding point to decide the cut, the exact
// 18-digit expansion is computed. Neither path touches the C library's locale.

#include <cstddef>

#include "rtl/locale.h"
#include "rtl/sysutils.h"

namespace rtl {

// The room FormatGeneral needs: the longest text is 25 bytes
// ("-1.23456789012345678E-308"), and it writes in fixed blocks beyond the
// end of shorter ones.
inline constexpr std::size_t kGeneralTextCapacity = 48;

// Writes `value` into `out` (kGeneralTextCapacity bytes, of which the first
// `length` hold the text; no zero byte appended) and returns that length.
// `precision` is clamped to 1..18.
std::size_t FormatGeneral(double value, char* out, int precision = 8,
                          const TFormatSettings& settings = UserFormatSettings());

AnsiString FloatToStrGeneral(double value, int precision = 8, const TFormatSettings& settings = UserFormatSettings());

namespace detail {
// The same result computed always from the exact 18-digit expansion; the
// reference the fast path is checked against.
std::size_t FormatGeneralExact(double value, char* out, int precision, const TFormatSettings& settings);
}  // namespace detail

}  // namespace rtl
