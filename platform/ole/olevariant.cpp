/*
 * Lets client code call automation objects by method name with ordinary C++ values. Arguments and
 * results travel as OleVariant, which owns one VARIANT and clears it on destruction. OleInvoke
 * looks the name up, hands the object reversed copies of the arguments, and then either returns
 * the result or turns the status into an exception. SafeArrayOfDouble owns an array that a callee
 * can reach, and even replace, by reference, so its accessors check the descriptor again on each
 * use.
 */
#include "ole/olevariant.h"

#include <utility>
#include <vector>

#include "ole/bstr.h"
#include "ole/com.h"
#include "ole/hresult.h"
#include "ole/safearray.h"

namespace ole {

namespace {

// A failing status of a call or of creation, whatever it is.
[[noreturn]] void ThrowStatus(HRESULT hr) { throw EOleSysError(HResultText(hr), hr); }

// A failure of the runtime's own work on the client's side.
[[noreturn]] void ThrowLocal(HRESULT hr) {
  // Only failures of the client's own copying and allocating come here. A server that returns the
  // same status goes through ThrowStatus and surfaces as EOleSysError.
  if (hr == E_OUTOFMEMORY) throw rtl::EOutOfMemory();
  ThrowStatus(hr);
}

// The description as the client shows it: no trailing blanks, control
// characters or full stops.
rtl::AnsiString TrimDescription(rtl::AnsiString text) {
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= ' ' || text.back() == '.')) text.pop_back();
  // "Disk full. \r\n" comes back as "Disk full". Text made only of blanks and stops comes back
  // empty, which makes ThrowServerException fall back to the status text.
  return text;
}

// The pointers are nulled so that a second call frees nothing twice; SysFreeString accepts null,
// so an untouched structure may be passed too.
void FreeExcepInfo(EXCEPINFO& info) {
  SysFreeString(info.bstrSource);
  SysFreeString(info.bstrDescription);
  SysFreeString(info.bstrHelpFile);
  info.bstrSource = info.bstrDescription = info.bstrHelpFile = nullptr;
}

[[noreturn]] void ThrowServerException(EXCEPINFO& info) {
  // A server may postpone filling in the texts, so this has to run before any field is read. If it
  // throws, the fields are used as they stand.
  if (info.pfnDeferredFillIn) {
    try {
      info.pfnDeferredFillIn(&info);
    } catch (...) {
    }
  }
  // A server that leaves scode at zero still yields an exception with a failing code.
  const SCODE code = info.scode != 0 ? info.scode : DISP_E_EXCEPTION;
  rtl::AnsiString message = TrimDescription(BstrToString(info.bstrDescription));
  if (message.empty()) message = HResultText(code);
  rtl::AnsiString source = BstrToString(info.bstrSource);
  rtl::AnsiString helpFile = BstrToString(info.bstrHelpFile);
  const auto helpContext = static_cast<std::int32_t>(info.dwHelpContext);
  // The strings above are copies, so the BSTRs can go now; after the throw nobody would hold them.
  FreeExcepInfo(info);
  throw EOleException(std::move(message), code, std::move(source), std::move(helpFile), helpContext);
}

// Owns copies of the arguments, last one first, for one Invoke.
class ArgumentBlock {
 public:
  // DISPPARAMS lists arguments last first: of three arguments, args[0] lands in values_[2] and
  // args[2] in values_[0].
  explicit ArgumentBlock(std::span<const OleVariant> args) : values_(args.size()) {
    // VariantCopy clears its destination first, so each slot must be a valid empty VARIANT before
    // it is copied into.
    for (VARIANT& value : values_) VariantInit(&value);
    for (std::size_t i = 0; i < args.size(); ++i) {
      // By-reference values copy the reference, so the callee still reaches
      // the caller's variable; everything else is the callee's to change.
      const HRESULT hr = VariantCopy(&values_[args.size() - 1 - i], &args[i].Raw());
      if (FAILED(hr)) ThrowLocal(hr);
    }
  }
  ArgumentBlock(const ArgumentBlock&) = delete;
  ArgumentBlock& operator=(const ArgumentBlock&) = delete;
  // Clearing a by-reference value drops only the reference; the caller's variable keeps what the
  // callee wrote.
  ~ArgumentBlock() {
    for (VARIANT& value : values_) VariantClear(&value);
  }
  // The result points into values_, so the block must outlive the call that uses it.
  DISPPARAMS Params() {
    return DISPPARAMS{values_.empty() ? nullptr : values_.data(), nullptr, static_cast<UINT>(values_.size()), 0};
  }

 private:
  std::vector<VARIANT> values_;
};

}  // namespace

OleVariant::OleVariant(int value) noexcept {
  VariantInit(&value_);
  value_.vt = VT_I4;
  value_.lVal = value;
}

OleVariant::OleVariant(double value) noexcept {
  VariantInit(&value_);
  value_.vt = VT_R8;
  value_.dblVal = value;
}

OleVariant::OleVariant(bool value) noexcept {
  VariantInit(&value_);
  value_.vt = VT_BOOL;
  // VARIANT_TRUE is -1, not 1, so the bool can't simply be assigned.
  value_.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

OleVariant::OleVariant(const char* text) : OleVariant(std::string_view(text ? text : "")) {}

OleVariant::OleVariant(std::string_view text) {
  VariantInit(&value_);
  BSTR bstr = StringToOleStr(text);
  if (!bstr) throw rtl::EOutOfMemory();
  value_.vt = VT_BSTR;
  value_.bstrVal = bstr;
}

OleVariant::OleVariant(IDispatch* object) noexcept {
  VariantInit(&value_);
  value_.vt = VT_DISPATCH;
  value_.pdispVal = object;
  // Clear releases the object later, so this variant needs a reference of its own. A null object
  // is accepted here and rejected by AsDispatch.
  if (object) object->AddRef();
}

// Only the address is stored, in this variant and in its copies; the variable must outlive them
// all.
OleVariant OleVariant::ByRef(LONG* variable) noexcept {
  OleVariant result;
  result.value_.vt = VT_I4 | VT_BYREF;
  result.value_.plVal = variable;
  return result;
}

// The extra level of indirection lets a callee replace the whole array, not just write its
// elements.
OleVariant OleVariant::ByRef(SAFEARRAY** arrayOfDoubles) noexcept {
  OleVariant result;
  result.value_.vt = VT_ARRAY | VT_R8 | VT_BYREF;
  result.value_.pparray = arrayOfDoubles;
  return result;
}

OleVariant OleVariant::Null() noexcept {
  OleVariant result;
  result.value_.vt = VT_NULL;
  return result;
}

// Ownership moves without a copy or an AddRef. The source is emptied so that the two don't both
// free the contents.
OleVariant OleVariant::Attach(VARIANT& value) noexcept {
  OleVariant result;
  result.value_ = value;
  VariantInit(&value);
  return result;
}

OleVariant OleVariant::Copy(const VARIANT& value) {
  OleVariant result;
  const HRESULT hr = VariantCopy(&result.value_, &value);
  if (FAILED(hr)) ThrowLocal(hr);
  return result;
}

OleVariant::OleVariant(const OleVariant& other) {
  VariantInit(&value_);
  const HRESULT hr = VariantCopy(&value_, &other.value_);
  if (FAILED(hr)) ThrowLocal(hr);
}

OleVariant::OleVariant(OleVariant&& other) noexcept : value_(other.value_) { VariantInit(&other.value_); }

OleVariant& OleVariant::operator=(const OleVariant& other) {
  if (this != &other) {
    // Copying first means that a failed copy throws while the old value is still intact.
    OleVariant copy(other);
    *this = std::move(copy);
  }
  return *this;
}

OleVariant& OleVariant::operator=(OleVariant&& other) noexcept {
  // Without this test, self-assignment would clear the value and then take back freed contents.
  if (this != &other) {
    Clear();
    value_ = other.value_;
    VariantInit(&other.value_);
  }
  return *this;
}

OleVariant::~OleVariant() { Clear(); }

void OleVariant::Clear() noexcept {
  if (FAILED(VariantClear(&value_))) {
    // An array still locked by someone: leave it to them rather than free it
    // under their feet.
    VariantInit(&value_);
  }
}

// The callee overwrites the VARIANT without freeing it, so the old contents must go first.
VARIANT* OleVariant::Out() noexcept {
  Clear();
  return &value_;
}

// The pointer is borrowed: no reference is added, so it is good only while the variant, or the
// variable it refers to, holds the object.
IDispatch* OleVariant::AsDispatch() const {
  IDispatch* object = nullptr;
  if (value_.vt == VT_DISPATCH)
    object = value_.pdispVal;
  else if (value_.vt == (VT_DISPATCH | VT_BYREF) && value_.ppdispVal)
    object = *value_.ppdispVal;
  if (!object) {
    throw EVariantTypeCastError("Could not convert variant of type (" + VarTypeName(value_.vt) +
                                ") into type (Dispatch)");
  }
  return object;
}

OleVariant OleVariant::Call(WORD flags, std::string_view name, std::initializer_list<OleVariant> args) const {
  return OleInvoke(AsDispatch(), name, flags, std::span<const OleVariant>(args.begin(), args.size()));
}

OleVariant operator+(const OleVariant& left, const OleVariant& right) {
  VARIANT sum;
  VariantInit(&sum);
  VarAdd(left.Raw(), right.Raw(), &sum);
  return OleVariant::Attach(sum);
}

OleVariant OleInvoke(IDispatch* object, std::string_view name, WORD flags, std::span<const OleVariant> args) {
  if (!object) ThrowStatus(E_POINTER);
  UniqueBstr wideName(StringToOleStr(name));
  if (!wideName) throw rtl::EOutOfMemory();
  LPOLESTR names[1] = {wideName.get()};
  DISPID member = DISPID_UNKNOWN;
  HRESULT hr;
  try {
    hr = object->GetIDsOfNames(GUID_NULL, names, 1, LOCALE_USER_DEFAULT, &member);
  } catch (...) {
    // Whatever the object throws is reduced to a status, so callers see only this layer's
    // exceptions.
    hr = E_UNEXPECTED;
  }
  if (hr == DISP_E_UNKNOWNNAME) {
    throw EOleError("Method '" + rtl::AnsiString(name) + "' not supported by automation object");
  }
  if (FAILED(hr)) ThrowStatus(hr);

  ArgumentBlock block(args);
  DISPPARAMS params = block.Params();
  OleVariant result;
  // Zeroed so that FreeExcepInfo finds null pointers when the server fills in nothing.
  EXCEPINFO info{};
  UINT argError = 0;
  try {
    hr = object->Invoke(member, GUID_NULL, 0, flags, &params, result.Out(), &info, &argError);
  } catch (...) {
    hr = E_UNEXPECTED;
  }
  // Must precede the general failure test, which would match this status too and lose the server's
  // description. ThrowServerException frees info itself.
  if (hr == DISP_E_EXCEPTION) ThrowServerException(info);
  FreeExcepInfo(info);
  if (FAILED(hr)) ThrowStatus(hr);
  return result;
}

void OleCheck(HRESULT hr) {
  if (FAILED(hr)) ThrowStatus(hr);
}

OleVariant CreateOleObject(std::string_view progId) {
  UniqueBstr wideId(StringToOleStr(progId));
  if (!wideId) throw rtl::EOutOfMemory();
  CLSID clsid;
  OleCheck(CLSIDFromProgID(wideId.get(), &clsid));
  void* object = nullptr;
  OleCheck(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IDispatch, &object));
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_DISPATCH;
  // The cast from void* is valid because IID_IDispatch was the interface requested.
  value.pdispVal = static_cast<IDispatch*>(object);
  return OleVariant::Attach(value);  // takes the creation's reference
}

SafeArrayOfDouble::SafeArrayOfDouble(std::initializer_list<LONG> counts) {
  std::vector<SAFEARRAYBOUND> bounds;
  bounds.reserve(counts.size());
  for (LONG count : counts) {
    // Cast to ULONG, a count of -1 would become 4294967295.
    if (count < 0) throw rtl::ERangeError();
    bounds.push_back(SAFEARRAYBOUND{static_cast<ULONG>(count), 1});
  }
  const HRESULT hr = SafeArrayCreateChecked(VT_R8, static_cast<UINT>(bounds.size()), bounds.data(), &array_);
  if (FAILED(hr)) ThrowLocal(hr);
}

SafeArrayOfDouble::~SafeArrayOfDouble() {
  // A callee that left the array locked keeps it: freeing it could pull it
  // out from under the callee.
  SafeArrayDestroy(array_);
}

UINT SafeArrayOfDouble::Dims() const noexcept { return SafeArrayGetDim(array_); }

// For an array made with {3, 4}, dimension 1 reads rgsabound[1], which is 3, and dimension 2 reads
// rgsabound[0], which is 4. A dimension out of range counts as 0.
LONG SafeArrayOfDouble::Count(UINT dim) const noexcept {
  if (!array_ || dim < 1 || dim > array_->cDims) return 0;
  // The descriptor lists the dimensions last first.
  return static_cast<LONG>(array_->rgsabound[array_->cDims - dim].cElements);
}

// Direct access for bulk work, with the first index varying fastest: in a 3 by 4 array, element
// (2, 3) is at offset 1 + 2 * 3 = 7. An empty span means the array is empty or doesn't have the
// expected shape.
std::span<double> SafeArrayOfDouble::Elements() const noexcept {
  if (!array_ || array_->cbElements != sizeof(double) || array_->cLocks != 0 ||
      (array_->fFeatures & (FADF_BSTR | FADF_VARIANT | FADF_UNKNOWN | FADF_DISPATCH)))
    return {};
  std::size_t count = 1;
  for (USHORT d = 0; d < array_->cDims; ++d) {
    // Callers compute offsets from 1-based indices, so any other lower bound would shift every
    // element.
    if (array_->rgsabound[d].lLbound != 1) return {};
    if (__builtin_mul_overflow(count, std::size_t{array_->rgsabound[d].cElements}, &count)) return {};
  }
  if (count == 0 || !array_->pvData) return {};
  return {static_cast<double*>(array_->pvData), count};
}

LONG SafeArrayOfDouble::LowBound(UINT dim) const {
  LONG bound = 0;
  if (FAILED(SafeArrayGetLBound(array_, dim, &bound))) throw EVariantBadIndexError();
  return bound;
}

// An empty dimension starting at 1 has high bound 0, so a loop from low to high runs zero times.
LONG SafeArrayOfDouble::HighBound(UINT dim) const {
  LONG bound = 0;
  if (FAILED(SafeArrayGetUBound(array_, dim, &bound))) throw EVariantBadIndexError();
  return bound;
}

double* SafeArrayOfDouble::Locate(std::initializer_list<LONG> indices) const {
  // SafeArrayPtrOfIndex reads one index per dimension without knowing how many were given, so a
  // short list would be read past its end.
  if (!array_ || indices.size() != array_->cDims) throw EVariantBadIndexError();
  // A callee may have put another array in its place; only doubles are read.
  if (array_->cbElements != sizeof(double) ||
      (array_->fFeatures & (FADF_BSTR | FADF_VARIANT | FADF_UNKNOWN | FADF_DISPATCH))) {
    throw EVariantError("Invalid variant type");
  }
  void* element = nullptr;
  // Indices outside the bounds fail here. The pointer returned is good only while the array stays
  // in place.
  if (FAILED(SafeArrayPtrOfIndex(array_, indices.begin(), &element))) throw EVariantBadIndexError();
  return static_cast<double*>(element);
}

double SafeArrayOfDouble::Element(std::initializer_list<LONG> indices) const { return *Locate(indices); }

void SafeArrayOfDouble::SetElement(std::initializer_list<LONG> indices, double value) { *Locate(indices) = value; }

}  // namespace ole
