/*
 * Reads, converts, copies, frees and adds VARIANT values. Conversions and addition first pass
 * through Read, which follows references and fills a Scalar; the To... helpers then switch on its
 * shape and answer with an HRESULT. VariantChangeType returns that code, while the VarTo...
 * functions turn it into an exception through ThrowConversion. VariantClear and the two copy
 * functions work on the tag itself, since they deal with ownership and not with meaning. New
 * values are built in a local VARIANT and stored only after the destination has been cleared, so a
 * failed conversion leaves the destination as it was.
 */
#include "ole/variant.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>

#include "ole/bstr.h"
#include "ole/safearray.h"
#include "ole/varr8.h"

namespace ole {

namespace {

// Currency is held as a whole number of ten-thousandths: 12345 stands for 1.2345.
constexpr std::int64_t kCurrencyScale = 10000;

// A value read through any references and reduced to the few shapes the
// conversions work on. `vt` keeps the kind it came from, for messages.
struct Scalar {
  // The shape decides which field below is valid. Signed and Currency share signedValue (Currency
  // still scaled), Real and Date share real, and Other marks a known kind that no conversion
  // accepts.
  enum class Shape { Empty, Null, Signed, Unsigned, Real, Boolean, Currency, Date, Text, Other };
  Shape shape = Shape::Empty;
  VARTYPE vt = VT_EMPTY;
  std::int64_t signedValue = 0;
  std::uint64_t unsignedValue = 0;
  double real = 0.0;
  bool boolean = false;
  // Borrowed from the source's BSTR, not copied. The Scalar must be used up before the source is
  // cleared or overwritten.
  std::u16string_view text;
};

template <class T>
T Load(const void* p) {
  // Copying the bytes asks nothing of p's alignment or declared type, which matters for a pointer
  // supplied by a by-reference value.
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// The one place that looks at the type tag. DISP_E_BADVARTYPE for a kind the
// runtime does not know.
HRESULT Read(const VARIANT& value, Scalar* out, int depth = 0) {
  const VARTYPE base = static_cast<VARTYPE>(value.vt & ~VT_BYREF);
  const bool byRef = (value.vt & VT_BYREF) != 0;
  // By value the payload starts at the union; by reference it is where byref points.
  const void* p = byRef ? value.byref : static_cast<const void*>(&value.llVal);
  if (byRef && !p) return E_INVALIDARG;
  // Each level of a followed reference overwrites this, so in the end vt names the innermost kind
  // and messages speak of that one.
  out->vt = base;
  // Arrays leave before the switch, whatever their element kind; the combined tag is not an
  // enumerator and would end as an unknown kind.
  if (base & VT_ARRAY) {
    out->shape = Scalar::Shape::Other;
    return S_OK;
  }
  using Shape = Scalar::Shape;
  switch (static_cast<VARENUM>(base)) {
    case VT_EMPTY:
      if (byRef) return DISP_E_BADVARTYPE;
      out->shape = Shape::Empty;
      return S_OK;
    case VT_NULL:
      if (byRef) return DISP_E_BADVARTYPE;
      out->shape = Shape::Null;
      return S_OK;
    case VT_I1:
      out->shape = Shape::Signed;
      out->signedValue = Load<std::int8_t>(p);
      return S_OK;
    case VT_I2:
      out->shape = Shape::Signed;
      out->signedValue = Load<std::int16_t>(p);
      return S_OK;
    case VT_I4:
    case VT_INT:
      out->shape = Shape::Signed;
      out->signedValue = Load<std::int32_t>(p);
      return S_OK;
    case VT_I8:
      out->shape = Shape::Signed;
      out->signedValue = Load<std::int64_t>(p);
      return S_OK;
    case VT_UI1:
      out->shape = Shape::Unsigned;
      out->unsignedValue = Load<std::uint8_t>(p);
      return S_OK;
    case VT_UI2:
      out->shape = Shape::Unsigned;
      out->unsignedValue = Load<std::uint16_t>(p);
      return S_OK;
    case VT_UI4:
    case VT_UINT:
      out->shape = Shape::Unsigned;
      out->unsignedValue = Load<std::uint32_t>(p);
      return S_OK;
    case VT_UI8:
      out->shape = Shape::Unsigned;
      out->unsignedValue = Load<std::uint64_t>(p);
      return S_OK;
    case VT_R4:
      out->shape = Shape::Real;
      // Widening a float to double is exact. vt still says VT_R4, which lets ToText narrow it
      // again before printing.
      out->real = Load<float>(p);
      return S_OK;
    case VT_R8:
      out->shape = Shape::Real;
      out->real = Load<double>(p);
      return S_OK;
    case VT_DATE:
      out->shape = Shape::Date;
      out->real = Load<double>(p);
      return S_OK;
    case VT_CY:
      out->shape = Shape::Currency;
      out->signedValue = Load<std::int64_t>(p);
      return S_OK;
    case VT_BOOL:
      out->shape = Shape::Boolean;
      // Any nonzero value counts as true, not just VARIANT_TRUE.
      out->boolean = Load<VARIANT_BOOL>(p) != VARIANT_FALSE;
      return S_OK;
    case VT_BSTR: {
      const BSTR text = Load<BSTR>(p);
      out->shape = Shape::Text;
      // A null BSTR is an empty text. The length comes from the string's prefix, so embedded zero
      // characters stay in the view.
      out->text = text ? std::u16string_view(text, SysStringLen(text)) : std::u16string_view();
      return S_OK;
    }
    case VT_VARIANT:
      // Only a reference to a VARIANT is meaningful; follow it a few levels at most.
      if (!byRef || depth >= 4) return DISP_E_BADVARTYPE;
      // depth starts at 0 and a reference is refused at 4, so four nested VARIANT references are
      // followed and a fifth is an error. This also ends a VARIANT that refers to itself.
      return Read(*static_cast<const VARIANT*>(p), out, depth + 1);
    case VT_DISPATCH:
    case VT_UNKNOWN:
    case VT_ERROR:
    case VT_DECIMAL:
      out->shape = Shape::Other;
      return S_OK;
    case VT_ARRAY:
    case VT_BYREF:
    case VT_TYPEMASK:
      break;
  }
  // Tags that match no case, including values outside the enumeration, arrive here too, because
  // the switch has no default.
  return DISP_E_BADVARTYPE;
}

// Round to the nearest integer, halves to even, as automation conversions do.
double RoundHalfEven(double x) {
  const double floor = std::floor(x);
  const double diff = x - floor;
  if (diff > 0.5) return floor + 1.0;
  if (diff < 0.5) return floor;
  // Exactly halfway, the even neighbour wins: 2.5 has floor 2 and stays 2, 3.5 has floor 3 and
  // becomes 4, and -2.5 has floor -3 and becomes -2.
  return std::fmod(floor, 2.0) == 0.0 ? floor : floor + 1.0;
}

HRESULT ToInt64(const Scalar& s, std::int64_t* out);

// Strips the space character only; a tab stays and keeps the text from matching a boolean word.
std::u16string_view TrimBlanks(std::u16string_view text) {
  while (!text.empty() && text.front() == u' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == u' ') text.remove_suffix(1);
  return text;
}

// Text as a number in the user's locale. The view always ends where a zero
// character follows (it comes from a BSTR), so it can be handed on as is; an
// embedded zero character is no part of a number.
HRESULT ReadNumber(std::u16string_view text, double* out) {
  // The reader stops at the first zero character, so without this test "12", a zero and more text
  // would pass as 12.
  if (text.find(u'\0') != std::u16string_view::npos) return DISP_E_TYPEMISMATCH;
  // An empty view may carry a null data pointer, from a null BSTR, so a literal is passed in its
  // place.
  if (text.empty()) return VarR8FromStr(u"", LOCALE_USER_DEFAULT, 0, out);
  return VarR8FromStr(text.data(), LOCALE_USER_DEFAULT, 0, out);
}

// Integers beyond 2^53 in size are rounded to the nearest double. On failure *out is not written,
// so callers set it beforehand.
HRESULT ToDouble(const Scalar& s, double* out) {
  using Shape = Scalar::Shape;
  switch (s.shape) {
    case Shape::Empty:
      *out = 0.0;
      return S_OK;
    case Shape::Signed:
      *out = static_cast<double>(s.signedValue);
      return S_OK;
    case Shape::Unsigned:
      *out = static_cast<double>(s.unsignedValue);
      return S_OK;
    case Shape::Real:
    case Shape::Date:
      *out = s.real;
      return S_OK;
    case Shape::Currency:
      *out = static_cast<double>(s.signedValue) / kCurrencyScale;
      return S_OK;
    case Shape::Boolean:
      *out = s.boolean ? -1.0 : 0.0;
      return S_OK;
    case Shape::Text:
      return ReadNumber(s.text, out);
    case Shape::Null:
    case Shape::Other:
      break;
  }
  return DISP_E_TYPEMISMATCH;
}

HRESULT RealToInt64(double x, std::int64_t* out) {
  // NaN compares false with both limits below and would slip through to the cast, whose result
  // would be undefined. Infinities need no test of their own: they leave RoundHalfEven unchanged
  // and fail the range check.
  if (std::isnan(x)) return DISP_E_OVERFLOW;
  const double rounded = RoundHalfEven(x);
  // 2^63 is exactly representable; everything from it up does not fit.
  if (rounded >= 9223372036854775808.0 || rounded < -9223372036854775808.0) return DISP_E_OVERFLOW;
  *out = static_cast<std::int64_t>(rounded);
  return S_OK;
}

HRESULT ToInt64(const Scalar& s, std::int64_t* out) {
  using Shape = Scalar::Shape;
  switch (s.shape) {
    case Shape::Empty:
      *out = 0;
      return S_OK;
    case Shape::Signed:
      *out = s.signedValue;
      return S_OK;
    case Shape::Unsigned:
      if (s.unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return DISP_E_OVERFLOW;
      }
      *out = static_cast<std::int64_t>(s.unsignedValue);
      return S_OK;
    case Shape::Real:
    case Shape::Date:
      return RealToInt64(s.real, out);
    case Shape::Currency: {
      // Integer arithmetic: the scaled value may exceed a double's precision.
      std::int64_t whole = s.signedValue / kCurrencyScale;
      // Division truncates toward zero, so rest carries the sign of the amount and whole lies on
      // the side nearer zero.
      const std::int64_t rest = s.signedValue % kCurrencyScale;
      const std::int64_t twice = 2 * (rest < 0 ? -rest : rest);
      // Steps away from zero when the rest is over half, or exactly half with an odd whole. 25000
      // (2.5) gives whole 2, rest 5000, twice 10000 and stays 2; 35000 becomes 4 and -35000
      // becomes -4.
      if (twice > kCurrencyScale || (twice == kCurrencyScale && whole % 2 != 0)) whole += rest < 0 ? -1 : 1;
      *out = whole;
      return S_OK;
    }
    case Shape::Boolean:
      *out = s.boolean ? -1 : 0;
      return S_OK;
    case Shape::Text: {
      // Text goes through a double even for an integer target, so "9007199254740993" (2^53 + 1)
      // arrives as 9007199254740992.
      double value = 0.0;
      const HRESULT hr = ReadNumber(s.text, &value);
      if (FAILED(hr)) return hr;
      return RealToInt64(value, out);
    }
    case Shape::Null:
    case Shape::Other:
      break;
  }
  return DISP_E_TYPEMISMATCH;
}

// Both limits are inclusive and are checked after rounding: for a 16-bit target 32767.4 fits as
// 32767, while 32767.5 rounds to 32768 and overflows. After an overflow here *out holds the value
// that did not fit.
HRESULT ToRange(const Scalar& s, std::int64_t low, std::int64_t high, std::int64_t* out) {
  const HRESULT hr = ToInt64(s, out);
  if (FAILED(hr)) return hr;
  return *out < low || *out > high ? DISP_E_OVERFLOW : S_OK;
}

// Folds only A to Z, and only in text; word must be given in lower case.
bool EqualsIgnoreCase(std::u16string_view text, std::u16string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != word[i]) return false;
  }
  return true;
}

// Tests for nonzero without rounding first, so 0.4 is true here although ToInt64 makes it 0.
// Currency needs no unscaling, since the scaled number is zero exactly when the amount is.
HRESULT ToBoolean(const Scalar& s, bool* out) {
  using Shape = Scalar::Shape;
  switch (s.shape) {
    case Shape::Empty:
      *out = false;
      return S_OK;
    case Shape::Signed:
    case Shape::Currency:
      *out = s.signedValue != 0;
      return S_OK;
    case Shape::Unsigned:
      *out = s.unsignedValue != 0;
      return S_OK;
    case Shape::Real:
    case Shape::Date:
      *out = s.real != 0.0;
      return S_OK;
    case Shape::Boolean:
      *out = s.boolean;
      return S_OK;
    case Shape::Text: {
      const std::u16string_view word = TrimBlanks(s.text);
      if (EqualsIgnoreCase(word, u"true")) {
        *out = true;
        return S_OK;
      }
      if (EqualsIgnoreCase(word, u"false")) {
        *out = false;
        return S_OK;
      }
      double value = 0.0;
      // The untrimmed text is passed because the number reader skips surrounding blanks itself and
      // needs a view that ends at the terminating zero.
      const HRESULT hr = ReadNumber(s.text, &value);
      if (FAILED(hr)) return hr;
      *out = value != 0.0;
      return S_OK;
    }
    case Shape::Null:
    case Shape::Other:
      break;
  }
  return DISP_E_TYPEMISMATCH;
}

// Each byte becomes one UTF-16 unit, which is right only for ASCII; the callers pass digits, signs
// and punctuation.
std::u16string Widen(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

template <class T>
std::u16string NumberText(T value) {
  // The longest outcome, a double in its shortest form, takes 24 characters, so to_chars cannot
  // run out of room and its error code needs no check.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return Widen(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
}

std::u16string CurrencyText(std::int64_t scaled) {
  const bool negative = scaled < 0;
  // Negates in unsigned arithmetic because the smallest int64 has no positive counterpart and
  // negating it as signed would overflow.
  const std::uint64_t magnitude =
      negative ? std::uint64_t{0} - static_cast<std::uint64_t>(scaled) : static_cast<std::uint64_t>(scaled);
  std::string text = std::to_string(magnitude / kCurrencyScale);
  std::uint64_t fraction = magnitude % kCurrencyScale;
  if (fraction != 0) {
    // Adding the scale keeps the leading zeros: for 10050 the fraction 50 becomes 10050, then
    // "0050", then "005", giving "1.005". The fraction is not zero, so trimming zeros stops at a
    // digit.
    std::string digits = std::to_string(fraction + kCurrencyScale).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += '.' + digits;
  }
  return Widen(negative ? "-" + text : text);
}

// Days since 1899-12-30; the fraction's magnitude is the time of day.
HRESULT DateText(double date, std::u16string* out) {
  // Followed through the steps below, -657434 is 0100-01-01 and 2958466 is 10000-01-01, so the
  // year has three or four digits and is padded to four.
  if (!std::isfinite(date) || date < -657434.0 || date >= 2958466.0) return DISP_E_OVERFLOW;
  // Truncates instead of taking the floor, since the time counts forward even on negative days:
  // -1.25 is day -1 (1899-12-29) at 06:00:00.
  double dayPart = std::trunc(date);
  std::int64_t seconds = static_cast<std::int64_t>(std::llround(std::fabs(date - dayPart) * 86400.0));
  if (seconds >= 86400) {
    seconds -= 86400;
    dayPart += date < 0 ? -1.0 : 1.0;
  }
  // Civil date from days since 1970-01-01 (1899-12-30 is day -25569).
  std::int64_t z = static_cast<std::int64_t>(dayPart) - 25569 + 719468;
  // An era is 400 years or 146097 days, counted from 1 March of year 0, so that a leap day falls
  // at the end of its year. Date 2.5 gives z = 693901, era 4 and doe 109513.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. For doe 109513 that is (109513 - 75 + 2) / 365
  // = 299, and the next line leaves day 306 of that year.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. Day 306 gives mp 10, which becomes day 1 of month 1; January and
  // February belong to the next calendar year, so 299 + 1600 + 1 yields 1900-01-01.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buffer[48];
  int length = std::snprintf(buffer, sizeof buffer, "%04lld-%02lld-%02lld", static_cast<long long>(year),
                             static_cast<long long>(month), static_cast<long long>(day));
  if (seconds != 0) {
    length += std::snprintf(buffer + length, sizeof buffer - static_cast<std::size_t>(length), " %02lld:%02lld:%02lld",
                            static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                            static_cast<long long>(seconds % 60));
  }
  *out = Widen(std::string_view(buffer, static_cast<std::size_t>(length)));
  return S_OK;
}

HRESULT ToText(const Scalar& s, std::u16string* out) {
  using Shape = Scalar::Shape;
  switch (s.shape) {
    case Shape::Empty:
      out->clear();
      return S_OK;
    case Shape::Signed:
      *out = NumberText(s.signedValue);
      return S_OK;
    case Shape::Unsigned:
      *out = NumberText(s.unsignedValue);
      return S_OK;
    // A Single is narrowed first so that it prints in its own shortest form; 0.1 held as a float
    // would otherwise show the extra digits of its double value.
    case Shape::Real:
      *out = s.vt == VT_R4 ? NumberText(static_cast<float>(s.real)) : NumberText(s.real);
      return S_OK;
    case Shape::Currency:
      *out = CurrencyText(s.signedValue);
      return S_OK;
    case Shape::Date:
      return DateText(s.real, out);
    case Shape::Boolean:
      *out = s.boolean ? u"True" : u"False";
      return S_OK;
    case Shape::Text:
      *out = std::u16string(s.text);
      return S_OK;
    case Shape::Null:
    case Shape::Other:
      break;
  }
  return DISP_E_TYPEMISMATCH;
}

[[noreturn]] void ThrowConversion(HRESULT hr, VARTYPE from, const char* to) {
  const rtl::AnsiString pair = "(" + VarTypeName(from) + ") into type (" + to + ")";
  if (hr == DISP_E_OVERFLOW) throw EVariantOverflowError("Overflow while converting variant of type " + pair);
  if (hr == DISP_E_BADVARTYPE) throw EVariantError("Variant of unknown type " + VarTypeName(from));
  // Takes every other failure, so a null reference (E_INVALIDARG from Read) is reported as a
  // failed cast as well.
  throw EVariantTypeCastError("Could not convert variant of type " + pair);
}

Scalar ReadOrThrow(const VARIANT& value, const char* to) {
  Scalar s;
  const HRESULT hr = Read(value, &s);
  // Uses the tag of the value itself, because Read may fail before it has set s.vt.
  if (FAILED(hr)) ThrowConversion(hr, static_cast<VARTYPE>(value.vt & ~VT_BYREF), to);
  return s;
}

bool IsOwningKind(VARTYPE vt) {
  // Must come first: a reference to a text, object or array carries the same base kind but owns
  // nothing, so its bits can be copied as they are.
  if (vt & VT_BYREF) return false;
  return (vt & VT_ARRAY) || vt == VT_BSTR || vt == VT_DISPATCH || vt == VT_UNKNOWN;
}

}  // namespace

// Overwrites without releasing anything. Use it on fresh storage; a value that owns something goes
// through VariantClear.
void VariantInit(VARIANT* pvarg) {
  if (!pvarg) return;
  pvarg->vt = VT_EMPTY;
  pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
  pvarg->llVal = 0;
}

HRESULT VariantClear(VARIANT* pvarg) {
  if (!pvarg) return E_INVALIDARG;
  const VARTYPE vt = pvarg->vt;
  if (!(vt & VT_BYREF)) {
    if (vt & VT_ARRAY) {
      const HRESULT hr = SafeArrayDestroy(pvarg->parray);
      // Returns with the tag and pointer untouched, so the caller still owns the array and can
      // clear it again later.
      if (FAILED(hr)) return hr;
    } else {
      switch (vt) {
        case VT_BSTR:
          SysFreeString(pvarg->bstrVal);
          break;
        case VT_DISPATCH:
        case VT_UNKNOWN:
          // A server's Release must not throw; if it does, the value is gone all the same.
          try {
            // Serves both object kinds: IDispatch derives from IUnknown and both pointers lie at
            // the start of the union.
            if (pvarg->punkVal) pvarg->punkVal->Release();
          } catch (...) {
          }
          break;
        default:
          break;
      }
    }
  }
  VariantInit(pvarg);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* pvargDest, const VARIANT* pvargSrc) {
  if (!pvargDest || !pvargSrc) return E_INVALIDARG;
  if (pvargDest == pvargSrc) return S_OK;
  // The copy is completed before the destination is cleared. A failed allocation leaves the
  // destination intact, and a source that lives inside something the destination owns is still
  // readable.
  VARIANT copy = *pvargSrc;
  if (IsOwningKind(copy.vt)) {
    if (copy.vt & VT_ARRAY) {
      const HRESULT hr = SafeArrayCopy(pvargSrc->parray, &copy.parray);
      if (FAILED(hr)) return hr;
    } else if (copy.vt == VT_BSTR) {
      if (pvargSrc->bstrVal) {
        // Keep the exact byte length, odd lengths included.
        const UINT bytes = SysStringByteLen(pvargSrc->bstrVal);
        copy.bstrVal = SysAllocStringLen(pvargSrc->bstrVal, (bytes + 1) / 2);
        if (!copy.bstrVal) return E_OUTOFMEMORY;
        // The allocation counts whole characters, so an odd length is written back into the
        // four-byte prefix before the text: 5 bytes allocate 3 characters, recorded as 6 bytes,
        // and the prefix is set to 5 again.
        if (bytes % 2) {
          std::memcpy(reinterpret_cast<unsigned char*>(copy.bstrVal) - sizeof(std::uint32_t), &bytes, sizeof bytes);
        }
      }
    } else if (copy.punkVal) {
      copy.punkVal->AddRef();
    }
  }
  const HRESULT hr = VariantClear(pvargDest);
  if (FAILED(hr)) {
    // The destination kept its old value, so the new copy has no owner and must be released here.
    VariantClear(&copy);
    return hr;
  }
  *pvargDest = copy;
  return S_OK;
}

std::optional<std::size_t> ValueBytes(VARTYPE vt) {
  if (vt & VT_BYREF) return std::nullopt;
  if (vt & VT_ARRAY) return sizeof(SAFEARRAY*);
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
      return 0;
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
      return 8;
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_UNKNOWN:
      return sizeof(void*);
    default:
      return std::nullopt;
  }
}

HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANT* pvargSrc) {
  if (!pvarDest || !pvargSrc) return E_INVALIDARG;
  if (!(pvargSrc->vt & VT_BYREF)) return VariantCopy(pvarDest, pvargSrc);
  if (!pvargSrc->byref) return E_INVALIDARG;
  const VARTYPE base = static_cast<VARTYPE>(pvargSrc->vt & ~VT_BYREF);
  if (base == VT_VARIANT) {
    // A shallow local copy that borrows what the inner VARIANT owns, so it must not be cleared.
    // The recursion resolves further references and ends in VariantCopy, which makes the owned
    // copy.
    const VARIANT inner = *pvargSrc->pvarVal;
    return VariantCopyInd(pvarDest, &inner);
  }
  VARIANT byValue;
  VariantInit(&byValue);
  byValue.vt = base;
  const std::optional<std::size_t> size = ValueBytes(base);
  if (!size || *size == 0) return DISP_E_BADVARTYPE;  // Empty and Null hold nothing to refer to
  std::memcpy(&byValue.llVal, pvargSrc->byref, *size);
  // byValue borrows what the reference points at; VariantCopy makes it owned.
  return VariantCopy(pvarDest, &byValue);
}

HRESULT VariantChangeType(VARIANT* pvargDest, const VARIANT* pvarSrc, USHORT, VARTYPE vt) {
  if (!pvargDest || !pvarSrc) return E_INVALIDARG;
  Scalar s;
  HRESULT hr = Read(*pvarSrc, &s);
  if (FAILED(hr)) return hr;
  VARIANT result;
  VariantInit(&result);
  // A value already of the wanted kind is copied without conversion, which is how dates, arrays
  // and other kinds missing from the switch succeed. VT_VARIANT is excluded because it names a
  // reference, not a kind a result can have.
  if (vt == static_cast<VARTYPE>(pvarSrc->vt & ~VT_BYREF) && vt != VT_VARIANT) {
    hr = VariantCopyInd(&result, pvarSrc);
    if (FAILED(hr)) return hr;
  } else {
    switch (vt) {
      // Every source that Read accepts becomes Empty, Null and arrays included.
      case VT_EMPTY:
        break;
      case VT_I2: {
        std::int64_t v = 0;
        hr = ToRange(s, std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max(), &v);
        result.iVal = static_cast<std::int16_t>(v);
        break;
      }
      case VT_I4: {
        std::int64_t v = 0;
        hr = ToRange(s, std::numeric_limits<LONG>::min(), std::numeric_limits<LONG>::max(), &v);
        result.lVal = static_cast<LONG>(v);
        break;
      }
      case VT_R4: {
        double v = 0.0;
        hr = ToDouble(s, &v);
        // Only finite values are tested, so infinities and NaN carry over to the float, while 1e39
        // is an overflow.
        if (SUCCEEDED(hr) && std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) {
          hr = DISP_E_OVERFLOW;
        }
        result.fltVal = static_cast<float>(v);
        break;
      }
      case VT_R8:
        hr = ToDouble(s, &result.dblVal);
        break;
      case VT_BOOL: {
        bool v = false;
        hr = ToBoolean(s, &v);
        result.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
        break;
      }
      case VT_BSTR: {
        std::u16string text;
        hr = ToText(s, &text);
        if (SUCCEEDED(hr)) {
          result.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
          if (!result.bstrVal) hr = E_OUTOFMEMORY;
        }
        break;
      }
      default:
        hr = DISP_E_TYPEMISMATCH;
        break;
    }
    if (FAILED(hr)) return hr;
    // The tag is set only after success. Until then result counts as Empty, and the early return
    // above has nothing to free.
    result.vt = vt;
  }
  // The destination may be the source, with s.text pointing into its BSTR, so it is cleared only
  // when the result no longer needs that text.
  hr = VariantClear(pvargDest);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  *pvargDest = result;
  return S_OK;
}

rtl::AnsiString VarTypeName(VARTYPE vt) {
  // The mask drops the array and by-reference flags together, so the inner call names the element
  // kind and recurses no further.
  if (vt & VT_ARRAY) return "Array " + VarTypeName(static_cast<VARTYPE>(vt & VT_TYPEMASK));
  switch (static_cast<VARTYPE>(vt & ~VT_BYREF)) {
    case VT_EMPTY:
      return "Empty";
    case VT_NULL:
      return "Null";
    case VT_I2:
      return "Smallint";
    case VT_I4:
      return "Integer";
    case VT_R4:
      return "Single";
    case VT_R8:
      return "Double";
    case VT_CY:
      return "Currency";
    case VT_DATE:
      return "Date";
    case VT_BSTR:
      return "OleStr";
    case VT_DISPATCH:
      return "Dispatch";
    case VT_ERROR:
      return "Error";
    case VT_BOOL:
      return "Boolean";
    case VT_VARIANT:
      return "Variant";
    case VT_UNKNOWN:
      return "Unknown";
    case VT_DECIMAL:
      return "Decimal";
    case VT_I1:
      return "ShortInt";
    case VT_UI1:
      return "Byte";
    case VT_UI2:
      return "Word";
    case VT_UI4:
      return "LongWord";
    case VT_I8:
      return "Int64";
    case VT_UI8:
      return "UInt64";
    case VT_INT:
      return "Integer";
    case VT_UINT:
      return "LongWord";
    default:
      return "Unknown";
  }
}

rtl::AnsiString VarToStr(const VARIANT& value) {
  const Scalar s = ReadOrThrow(value, "String");
  std::u16string text;
  const HRESULT hr = ToText(s, &text);
  // s.vt is the kind found behind any references, so a reference to a VARIANT holding Null is
  // reported as Null.
  if (FAILED(hr)) ThrowConversion(hr, s.vt, "String");
  return OleStrToString(std::u16string_view(text));
}

LONG VarToInteger(const VARIANT& value) {
  const Scalar s = ReadOrThrow(value, "Integer");
  std::int64_t result = 0;
  // Fractions round before the limits apply: 2.5 gives 2, and 3000000000 raises the overflow
  // error.
  const HRESULT hr = ToRange(s, std::numeric_limits<LONG>::min(), std::numeric_limits<LONG>::max(), &result);
  if (FAILED(hr)) ThrowConversion(hr, s.vt, "Integer");
  return static_cast<LONG>(result);
}

bool VarToBoolean(const VARIANT& value) {
  const Scalar s = ReadOrThrow(value, "Boolean");
  bool result = false;
  const HRESULT hr = ToBoolean(s, &result);
  if (FAILED(hr)) ThrowConversion(hr, s.vt, "Boolean");
  return result;
}

double VarToDouble(const VARIANT& value) {
  const Scalar s = ReadOrThrow(value, "Double");
  double result = 0.0;
  const HRESULT hr = ToDouble(s, &result);
  if (FAILED(hr)) ThrowConversion(hr, s.vt, "Double");
  return result;
}

void VarAdd(const VARIANT& left, const VARIANT& right, VARIANT* result) {
  Scalar a, b;
  if (FAILED(Read(left, &a)) || FAILED(Read(right, &b))) throw EVariantInvalidOpError();
  using Shape = Scalar::Shape;
  VARIANT sum;
  VariantInit(&sum);
  auto isInteger = [](const Scalar& s) { return s.shape == Shape::Signed || s.shape == Shape::Unsigned; };
  auto isNumber = [&](const Scalar& s) { return isInteger(s) || s.shape == Shape::Real; };
  // Tested before Empty and before the operands' kinds, so Null with Empty, or even with an array,
  // is Null.
  if (a.shape == Shape::Null || b.shape == Shape::Null) {
    sum.vt = VT_NULL;
  } else if (a.shape == Shape::Empty || b.shape == Shape::Empty) {
    // When both are Empty this picks right, and the copy is Empty again. VariantCopyInd resolves a
    // reference, so the sum does not point into an operand.
    const VARIANT& other = a.shape == Shape::Empty ? right : left;
    if (FAILED(VariantCopyInd(&sum, &other))) throw rtl::EOutOfMemory();
  } else if (a.shape == Shape::Text && b.shape == Shape::Text) {
    // Keeps the joined length well inside UINT, so the cast below cannot cut it short.
    if (a.text.size() + b.text.size() > 0x3FFFFFF0u) throw rtl::EOutOfMemory();
    // A null source asks for room only; the two copies fill it. "ab" and "cde" allocate 5
    // characters, and the second text starts at offset 2.
    sum.bstrVal = SysAllocStringLen(nullptr, static_cast<UINT>(a.text.size() + b.text.size()));
    if (!sum.bstrVal) throw rtl::EOutOfMemory();
    std::copy(a.text.begin(), a.text.end(), sum.bstrVal);
    std::copy(b.text.begin(), b.text.end(), sum.bstrVal + a.text.size());
    sum.vt = VT_BSTR;
  } else if (isNumber(a) && isNumber(b)) {
    std::int64_t x = 0, y = 0, total = 0;
    // The order matters: total is compared only after the addition is known not to have
    // overflowed. 2147483647 + 1 exceeds LONG and becomes the Double 2147483648, and an unsigned
    // operand too large for ToInt64 takes that path too.
    if (isInteger(a) && isInteger(b) && SUCCEEDED(ToInt64(a, &x)) && SUCCEEDED(ToInt64(b, &y)) &&
        !__builtin_add_overflow(x, y, &total) && total >= std::numeric_limits<LONG>::min() &&
        total <= std::numeric_limits<LONG>::max()) {
      sum.vt = VT_I4;
      sum.lVal = static_cast<LONG>(total);
    } else {
      double p = 0.0, q = 0.0;
      ToDouble(a, &p);
      ToDouble(b, &q);
      sum.vt = VT_R8;
      sum.dblVal = p + q;
    }
  } else {
    throw EVariantInvalidOpError();
  }
  // Comes after the last use of the operands and of the views into their texts, so *result may be
  // one of them. The exceptions above leave it untouched.
  VariantClear(result);
  *result = sum;
}

}  // namespace ole
