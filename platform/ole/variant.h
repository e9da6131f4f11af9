#pragma once
// Automation values: lifetime (init, clear, copy), conversion between kinds,
// and the few operations the client performs on them.
//
// Conversions follow the usual automation rules. A by-reference value is read
// through its reference, a VARIANT held by reference through that VARIANT.
// Empty reads as "", 0, 0.0 or false; Null converts to nothing. Numbers round
// to the nearest integer, halves to even. Text reads as a number in the user's
// locale, or as "True"/"False" (any case) for a boolean. True is -1 as a number.
// Number to text is plain and exact: integers in decimal, floating values in
// the shortest form that reads back as the same value, "True"/"False" for
// booleans, dates as "YYYY-MM-DD" with " HH:MM:SS" when there is a time.

#include <cstddef>
#include <optional>

#include "ole/abi.h"
#include "ole/errors.h"
#include "rtl/sysutils.h"

namespace ole {

void VariantInit(VARIANT* pvarg);
// Frees what the value owns and leaves it empty. A locked array it owns is left
// in place: DISP_E_ARRAYISLOCKED.
HRESULT VariantClear(VARIANT* pvarg);
// Deep copy into a cleared *pvargDest; a by-reference value copies the reference.
HRESULT VariantCopy(VARIANT* pvargDest, const VARIANT* pvargSrc);
// As VariantCopy, but a by-reference value copies what it refers to.
HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANT* pvargSrc);
// Converts to vt, one of VT_EMPTY, VT_I2, VT_I4, VT_R4, VT_R8, VT_BOOL, VT_BSTR
// (and the source's own kind). DISP_E_TYPEMISMATCH for a conversion that
// cannot be made, DISP_E_OVERFLOW for a value outside the target's range,
// DISP_E_BADVARTYPE for a kind the runtime does not know. pvargDest may be
// pvarSrc. wFlags is accepted for the signature and ignored.
HRESULT VariantChangeType(VARIANT* pvargDest, const VARIANT* pvarSrc, USHORT wFlags, VARTYPE vt);

// The bytes a value of kind vt holds at the start of a VARIANT's union, which
// is what a reference to it points at: 0 for Empty and Null, a pointer's for
// texts, objects and arrays; none for a kind without a value of fixed size
// (Variant, Decimal, a kind the runtime does not know). vt is taken as it is:
// a by-reference kind has none.
std::optional<std::size_t> ValueBytes(VARTYPE vt);

// The platform's name of a kind: "Empty", "Null", "Smallint", "Integer",
// "Single", "Double", "Currency", "Date", "OleStr", "Dispatch", "Error",
// "Boolean", "Variant", "Unknown", "Decimal", "ShortInt", "Byte", "Word",
// "LongWord", "Int64", "UInt64"; arrays as "Array Double" and so on; a kind
// without a name as "Unknown".
rtl::AnsiString VarTypeName(VARTYPE vt);

// The client's conversions. The target kinds are named "String", "Integer",
// "Boolean" and "Double" in the failures:
//   ole::EVariantTypeCastError "Could not convert variant of type (Null) into type (String)"
//   ole::EVariantOverflowError "Overflow while converting variant of type (Double) into type (Integer)"
rtl::AnsiString VarToStr(const VARIANT& value);
LONG VarToInteger(const VARIANT& value);
bool VarToBoolean(const VARIANT& value);
double VarToDouble(const VARIANT& value);

// Raised for an operation the operands' kinds do not allow.
class EVariantInvalidOpError : public EVariantError {
 public:
  EVariantInvalidOpError() : EVariantError("Invalid variant operation") {}
};

// Addition of two values into *result (cleared first):
//   Null with anything gives Null;
//   Empty with x gives x (Empty + Empty is Empty);
//   text with text joins them;
//   two numbers (integers, Single, Double) add, as Integer when both are
//   integers and the sum fits, otherwise as Double;
//   anything else (text with a number, booleans, dates, currency, objects,
//   arrays, errors) raises EVariantInvalidOpError "Invalid variant operation".
void VarAdd(const VARIANT& left, const VARIANT& right, VARIANT* result);

}  // namespace ole
