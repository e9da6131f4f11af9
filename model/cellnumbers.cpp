/*
 * Reads number text in two steps: a scan of the characters settles whether the shape is accepted,
 * then fast_float converts the digits. TextToR8 turns to this reader last, after the runtime's
 * reader has refused the text under the locale's settings.
 */
#include "model/cellnumbers.h"

#include <fast_float/fast_float.h>

#include <cmath>
#include <system_error>

#include "rtl/sysutils.h"

namespace model {

ole::HRESULT PlainDecimalToR8(std::string_view text, char decimalSeparator, double* out) {
  if (out == nullptr) return ole::E_POINTER;
  const char* begin = text.data();
  const char* end = begin + text.size();
  while (begin != end && *begin == ' ') ++begin;
  while (end != begin && end[-1] == ' ') --end;

  // The grammar is checked here; the reader below then only converts.
  const auto digitAt = [&](const char* p) { return p != end && *p >= '0' && *p <= '9'; };
  const char* p = begin;
  // The sign is kept apart because fast_float by default refuses a leading "+".
  const bool negative = p != end && *p == '-';
  if (p != end && (*p == '+' || *p == '-')) ++p;
  const char* const mantissa = p;
  bool anyDigit = false;
  bool separator = false;
  // A second separator ends the scan: with ',' the text "1,2,3" stops at its second comma and is
  // refused below as unread rest.
  for (;; ++p) {
    if (digitAt(p)) {
      anyDigit = true;
    } else if (p != end && *p == decimalSeparator && !separator) {
      separator = true;
    } else {
      break;
    }
  }
  if (!anyDigit) return ole::DISP_E_TYPEMISMATCH;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (!digitAt(p)) return ole::DISP_E_TYPEMISMATCH;
    while (digitAt(p)) ++p;
  }
  if (p != end) return ole::DISP_E_TYPEMISMATCH;

  // Converted into a local, so a refused text leaves *out untouched.
  double value = 0.0;
  const fast_float::parse_options options(fast_float::chars_format::general, decimalSeparator);
  const auto result = fast_float::from_chars_advanced(mantissa, end, value, options);
  if (result.ec != std::errc() || result.ptr != end) return ole::DISP_E_TYPEMISMATCH;
  if (std::isinf(value)) return ole::DISP_E_OVERFLOW;
  *out = negative ? -value : value;
  return ole::S_OK;
}

// Even S_OK would raise the cast error, so callers must check the status first.
void RaiseTextToDoubleFailure(ole::HRESULT status) {
  if (status == ole::DISP_E_OVERFLOW)
    throw ole::EVariantOverflowError("Overflow while converting variant of type (String) into type (Double)");
  throw ole::EVariantTypeCastError("Could not convert variant of type (String) into type (Double)");
}

}  // namespace model
