#pragma once
// The client's side of automation: an owning value, late-bound calls through
// it, and arrays of doubles.
//
//   OleVariant server = CreateOleObject("Velvorn_Runtime.DLL");
//   int status = server.OleFunction("OpenModel", fileName).AsInteger();   // DISPATCH_METHOD
//   AnsiString name = server.OlePropertyGet("innames", i).AsString();     // DISPATCH_PROPERTYGET
//   int n = server.OleMember("numinputs").AsInteger();                    // METHOD | PROPERTYGET
//
// Every call looks its member up by name (GetIDsOfNames, one name,
// LOCALE_USER_DEFAULT), then calls Invoke (GUID_NULL, locale 0, no named
// arguments, the arguments last-first, a result always supplied). Failures:
//   the name is rejected (DISP_E_UNKNOWNNAME)
//       ole::EOleError "Method 'NAME' not supported by automation object"
//   the server raises an exception (DISP_E_EXCEPTION)
//       ole::EOleException with the description less trailing blanks, control
//       characters and full stops (or, when that leaves nothing, the text of
//       its scode), carrying scode, source, help file and help context
//   any other failing status
//       ole::EOleSysError with HResultText(status)

#include <initializer_list>
#include <span>
#include <string_view>

#include "ole/abi.h"
#include "ole/errors.h"
#include "ole/variant.h"
#include "rtl/sysutils.h"

namespace ole {

class OleVariant {
 public:
  OleVariant() noexcept { VariantInit(&value_); }
  OleVariant(int value) noexcept;
  OleVariant(long value) = delete;  // say which width: int is a 32-bit Integer
  OleVariant(double value) noexcept;
  OleVariant(bool value) noexcept;
  OleVariant(const char* text);  // narrow text, held as a BSTR (ole/bstr.h)
  OleVariant(std::string_view text);
  OleVariant(const rtl::AnsiString& text) : OleVariant(std::string_view(text)) {}
  // Holds its own reference to the object (AddRef).
  OleVariant(IDispatch* object) noexcept;

  // By-reference values: the callee reads and writes the caller's variable,
  // which must outlive the value.
  static OleVariant ByRef(LONG* variable) noexcept;              // VT_I4 | VT_BYREF
  static OleVariant ByRef(SAFEARRAY** arrayOfDoubles) noexcept;  // VT_ARRAY | VT_R8 | VT_BYREF
  static OleVariant Null() noexcept;
  // Takes over what `value` owns and leaves it empty.
  static OleVariant Attach(VARIANT& value) noexcept;
  // A deep copy.
  static OleVariant Copy(const VARIANT& value);

  OleVariant(const OleVariant& other);
  OleVariant(OleVariant&& other) noexcept;
  OleVariant& operator=(const OleVariant& other);
  OleVariant& operator=(OleVariant&& other) noexcept;
  ~OleVariant();

  VARTYPE Type() const noexcept { return value_.vt; }
  bool IsEmpty() const noexcept { return value_.vt == VT_EMPTY; }
  bool IsNull() const noexcept { return value_.vt == VT_NULL; }
  void Clear() noexcept;

  // The coercions of ole/variant.h: VarToStr, VarToInteger, VarToBoolean, VarToDouble.
  rtl::AnsiString AsString() const { return VarToStr(value_); }
  LONG AsInteger() const { return VarToInteger(value_); }
  bool AsBoolean() const { return VarToBoolean(value_); }
  double AsDouble() const { return VarToDouble(value_); }

  // The object held (VT_DISPATCH, or a reference to one); no reference added.
  // Raises EVariantTypeCastError "... into type (Dispatch)" for other kinds or
  // when it is null.
  IDispatch* AsDispatch() const;

  const VARIANT& Raw() const noexcept { return value_; }
  // Clears the value and hands out its VARIANT for a callee to fill.
  VARIANT* Out() noexcept;

  // Late-bound calls on the object held; the arguments in their natural order.
  template <class... Args>
  OleVariant OleFunction(std::string_view name, const Args&... args) const {
    return Call(DISPATCH_METHOD, name, {OleVariant(args)...});
  }
  template <class... Args>
  OleVariant OlePropertyGet(std::string_view name, const Args&... args) const {
    return Call(DISPATCH_PROPERTYGET, name, {OleVariant(args)...});
  }
  // A member that the server may offer as a method or as a property.
  template <class... Args>
  OleVariant OleMember(std::string_view name, const Args&... args) const {
    return Call(DISPATCH_METHOD | DISPATCH_PROPERTYGET, name, {OleVariant(args)...});
  }
  // The result is dropped.
  template <class... Args>
  void OleProcedure(std::string_view name, const Args&... args) const {
    Call(DISPATCH_METHOD, name, {OleVariant(args)...});
  }

  OleVariant Call(WORD flags, std::string_view name, std::initializer_list<OleVariant> args) const;

 private:
  VARIANT value_;
};

// See VarAdd in ole/variant.h.
OleVariant operator+(const OleVariant& left, const OleVariant& right);

// The late-bound call on any object; args in their natural order.
OleVariant OleInvoke(IDispatch* object, std::string_view name, WORD flags, std::span<const OleVariant> args);

// Raises ole::EOleSysError(HResultText(hr), hr) for a failing status.
void OleCheck(HRESULT hr);

// Creates an object from its ProgID (CLSIDFromProgID, then CoCreateInstance
// for IDispatch, in-process or local server). Failures raise EOleSysError
// with the status's text.
OleVariant CreateOleObject(std::string_view progId);

// An owned automation array of doubles with lower bound 1 in every
// dimension, every element 0 when made. Index checks raise
// ole::EVariantBadIndexError "Variant array index out of bounds".
class SafeArrayOfDouble {
 public:
  // One element count per dimension, first dimension first; a count may be 0.
  // A negative count raises rtl::ERangeError; too large an array raises
  // rtl::EOutOfMemory.
  explicit SafeArrayOfDouble(std::initializer_list<LONG> counts);
  SafeArrayOfDouble(const SafeArrayOfDouble&) = delete;
  SafeArrayOfDouble& operator=(const SafeArrayOfDouble&) = delete;
  ~SafeArrayOfDouble();

  SAFEARRAY* Get() const noexcept { return array_; }
  // The caller's variable for a by-reference argument; a callee may replace
  // the array through it, and the new one is the one destroyed.
  SAFEARRAY** Slot() noexcept { return &array_; }
  OleVariant ByRef() noexcept { return OleVariant::ByRef(&array_); }

  UINT Dims() const noexcept;
  LONG LowBound(UINT dim) const;
  LONG HighBound(UINT dim) const;
  // The elements in memory order, first index fastest, when the array (as a
  // callee may have left it) is a plain unlocked array of doubles with every
  // lower bound 1; otherwise empty. For whole-array work without an index
  // check per element.
  std::span<double> Elements() const noexcept;
  // The element count of dimension dim (from 1); 0 for a dimension it lacks.
  LONG Count(UINT dim) const noexcept;

  // Indices first dimension first, as many as the array has dimensions.
  double Element(std::initializer_list<LONG> indices) const;
  void SetElement(std::initializer_list<LONG> indices, double value);

 private:
  double* Locate(std::initializer_list<LONG> indices) const;
  SAFEARRAY* array_ = nullptr;
};

}  // namespace ole
