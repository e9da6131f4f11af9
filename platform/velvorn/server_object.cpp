/*
 * Exposes a model to automation callers by name and number: GetIDsOfNames turns a member's name
 * into its id, and Invoke runs the member with that id. Invoke checks the form of the call and
 * hands it to Dispatch, which checks and reads the arguments and writes the result. Failures
 * travel as thrown InvokeErrors, which Invoke turns into an EXCEPINFO and DISP_E_EXCEPTION.
 * OpenModel must succeed before the members that describe or run the model; LastError needs no
 * open model. Predict works directly in the caller's arrays, so it checks their type, shape and
 * overlap and locks them first.
 */
#include "velvorn/server_object.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <optional>

#include "rtl/utf.h"
#include "velvorn/model_file.h"

namespace velvorn {

// Raised by the constructor and lowered by the destructor of ServerObject; atomic, so objects made
// and destroyed on different threads lose no count.
std::atomic<long> g_liveObjects{0};

namespace {

using ole::HRESULT;
using ole::VARIANT;
using ole::VARTYPE;

constexpr const char16_t* kSource = u"Velvorn_Runtime.DLL";
// Marks a failure that no single argument caused; Invoke then leaves the caller's argument index
// untouched. The largest UINT cannot be mistaken for a real index such as 0.
constexpr ole::UINT kNoArgument = std::numeric_limits<ole::UINT>::max();

// A member's failure: becomes DISP_E_EXCEPTION with this description.
struct InvokeError {
  HRESULT scode;
  std::string description;
  ole::UINT argument = kNoArgument;  // index into rgvarg of the argument at fault
};

// One row of the member table. The flags say whether the member may be called as a method, read as
// a property, or either.
struct MemberInfo {
  const char16_t* name;
  ole::DISPID id;
  ole::WORD flags;
};

constexpr ole::WORD M = ole::DISPATCH_METHOD;
constexpr ole::WORD G = ole::DISPATCH_PROPERTYGET;

// The one list behind both name lookup and the flag check in Invoke. A new member needs a row here
// and a case in Dispatch.
constexpr MemberInfo kMembers[] = {
    {u"OpenModel", kOpenModel, M},
    {u"formula", kFormula, M | G},
    {u"numinputs", kNumInputs, M | G},
    {u"innames", kInNames, G},
    {u"IsTradingStrategy", kIsTradingStrategy, M | G},
    {u"MissingValue", kMissingValue, M | G},
    {u"Predict", kPredict, M},
    {u"LastError", kLastError, M | G},
};

const MemberInfo* FindMember(ole::DISPID id) {
  for (const MemberInfo& member : kMembers)
    if (member.id == id) return &member;
  return nullptr;
}

// Folds ASCII letters only, which covers the names in kMembers.
char16_t FoldCase(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool SameName(const char16_t* a, const char16_t* b) {
  for (; *a && *b; ++a, ++b)
    if (FoldCase(*a) != FoldCase(*b)) return false;
  // The loop ends when either name does; the names match only if both have reached their
  // terminator, so "formula" does not match "formulas".
  return *a == *b;
}

std::string ToUtf8(const char16_t* text, std::size_t length) {
  const std::u16string_view wide(text, length);
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0, units; i < wide.size(); i += units) {
    char32_t code;
    // The decoder tells how many units it used, one or two, and the loop moves on by that many. A
    // surrogate left without its partner comes back as itself and is written as the replacement
    // character, so the result stays valid UTF-8.
    units = rtl::utf::DecodeUtf16(wide, i, code);
    rtl::utf::AppendUtf8(out, rtl::utf::IsSurrogate(code) ? rtl::utf::kReplacement : code);
  }
  return out;
}

// The model's texts are checked UTF-8; anything else becomes U+FFFD.
ole::BSTR ToBstr(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t code = rtl::utf::kReplacement;
    const std::size_t length = rtl::utf::DecodeUtf8(text, i, code);
    // On a malformed byte move on by one, so that the loop cannot stall and the text after it is
    // still converted.
    i += length == 0 ? 1 : length;
    rtl::utf::AppendUtf16(out, code);
  }
  ole::BSTR result = ole::SysAllocStringLen(out.data(), static_cast<ole::UINT>(out.size()));
  // Null here means the allocation failed; as an exception it reaches the caller as E_OUTOFMEMORY.
  // On success the caller of this function owns the string.
  if (!result) throw std::bad_alloc();
  return result;
}

// Spells a type tag for messages by taking it apart: array flag, base type, reference flag, as in
// "VT_ARRAY|VT_R8|VT_BYREF". A base type outside the table is shown by number, for example "kind
// 36".
std::string KindName(VARTYPE vt) {
  static constexpr std::pair<VARTYPE, const char*> kNames[] = {
      {ole::VT_EMPTY, "VT_EMPTY"},     {ole::VT_NULL, "VT_NULL"},
      {ole::VT_I2, "VT_I2"},           {ole::VT_I4, "VT_I4"},
      {ole::VT_R4, "VT_R4"},           {ole::VT_R8, "VT_R8"},
      {ole::VT_CY, "VT_CY"},           {ole::VT_DATE, "VT_DATE"},
      {ole::VT_BSTR, "VT_BSTR"},       {ole::VT_DISPATCH, "VT_DISPATCH"},
      {ole::VT_ERROR, "VT_ERROR"},     {ole::VT_BOOL, "VT_BOOL"},
      {ole::VT_VARIANT, "VT_VARIANT"}, {ole::VT_UNKNOWN, "VT_UNKNOWN"},
      {ole::VT_DECIMAL, "VT_DECIMAL"}, {ole::VT_I1, "VT_I1"},
      {ole::VT_UI1, "VT_UI1"},         {ole::VT_UI2, "VT_UI2"},
      {ole::VT_UI4, "VT_UI4"},         {ole::VT_I8, "VT_I8"},
      {ole::VT_UI8, "VT_UI8"},         {ole::VT_INT, "VT_INT"},
      {ole::VT_UINT, "VT_UINT"},
  };
  std::string name;
  if (vt & ole::VT_ARRAY) name += "VT_ARRAY|";
  const VARTYPE base = vt & ole::VT_TYPEMASK;
  const char* baseName = nullptr;
  for (const auto& [code, text] : kNames)
    if (code == base) baseName = text;
  if (baseName) {
    name += baseName;
  } else {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "kind %u", static_cast<unsigned>(base));
    name += buffer;
  }
  if (vt & ole::VT_BYREF) name += "|VT_BYREF";
  return name;
}

// Follows one VT_VARIANT|VT_BYREF wrapper, as automation callers may add.
const VARIANT& Unwrap(const VARIANT& value, const std::string& what, ole::UINT index) {
  if (value.vt != (ole::VT_VARIANT | ole::VT_BYREF)) return value;
  if (!value.pvarVal) throw InvokeError{ole::E_POINTER, what + ": the VT_VARIANT|VT_BYREF reference is null", index};
  // Only one level is followed. A wrapper around another wrapper is refused, so no chain, not even
  // one that leads back to itself, can keep this going.
  if (value.pvarVal->vt == (ole::VT_VARIANT | ole::VT_BYREF))
    throw InvokeError{ole::DISP_E_TYPEMISMATCH, what + ": a VT_VARIANT|VT_BYREF that refers to another came", index};
  return *value.pvarVal;
}

// Reads a 2- or 4-byte integer and widens it, so later range checks and sums have room. The index
// is carried along only to tell the caller which argument was at fault.
std::int64_t ReadInteger(const VARIANT& argument, const std::string& what, ole::UINT index) {
  const VARIANT& value = Unwrap(argument, what, index);
  const bool byRef = (value.vt & ole::VT_BYREF) != 0;
  if (byRef && !value.byref)
    throw InvokeError{ole::E_POINTER, what + ": the " + KindName(value.vt) + " reference is null", index};
  // Only the reference flag is masked out. An array of integers keeps its array flag, matches no
  // case and is refused.
  switch (value.vt & ~ole::VT_BYREF) {
    case ole::VT_I2:
      return byRef ? *value.piVal : value.iVal;
    case ole::VT_I4:
      return byRef ? *value.plVal : value.lVal;
    default:
      break;
  }
  throw InvokeError{
      ole::DISP_E_TYPEMISMATCH,
      what + ": expected an integer (VT_I4 or VT_I2, by value or by reference); " + KindName(value.vt) + " came",
      index};
}

std::string ReadText(const VARIANT& argument, const std::string& what, ole::UINT index) {
  const VARIANT& value = Unwrap(argument, what, index);
  // The length comes from the BSTR's own prefix, not from a terminator, so embedded NULs are kept
  // and ReadModelFile can refuse them. A null BSTR has length 0 and reads as an empty string.
  if (value.vt == ole::VT_BSTR) return ToUtf8(value.bstrVal, ole::SysStringLen(value.bstrVal));
  if (value.vt == (ole::VT_BSTR | ole::VT_BYREF)) {
    if (!value.pbstrVal) throw InvokeError{ole::E_POINTER, what + ": the VT_BSTR|VT_BYREF reference is null", index};
    return ToUtf8(*value.pbstrVal, ole::SysStringLen(*value.pbstrVal));
  }
  throw InvokeError{ole::DISP_E_TYPEMISMATCH, what + ": expected a string (VT_BSTR); " + KindName(value.vt) + " came",
                    index};
}

// Returns the caller's own descriptor, not a copy. By value or by reference both lead to it; the
// caller keeps ownership, and CheckShape still has to look at the bounds.
ole::SAFEARRAY* ReadDoubleArray(const VARIANT& argument, const std::string& what, ole::UINT index) {
  const VARIANT& value = Unwrap(argument, what, index);
  constexpr VARTYPE kByRef = ole::VT_ARRAY | ole::VT_R8 | ole::VT_BYREF;
  constexpr VARTYPE kByValue = ole::VT_ARRAY | ole::VT_R8;
  ole::SAFEARRAY* array = nullptr;
  if (value.vt == kByRef) {
    if (!value.pparray) throw InvokeError{ole::E_POINTER, what + ": the array reference is null", index};
    array = *value.pparray;
  } else if (value.vt == kByValue) {
    array = value.parray;
  } else {
    throw InvokeError{
        ole::DISP_E_TYPEMISMATCH,
        what + ": expected an array of doubles by reference (VT_ARRAY|VT_R8|VT_BYREF); " + KindName(value.vt) + " came",
        index};
  }
  if (!array) throw InvokeError{ole::E_POINTER, what + ": the array is null", index};
  constexpr ole::USHORT kOtherKinds = ole::FADF_BSTR | ole::FADF_UNKNOWN | ole::FADF_DISPATCH | ole::FADF_VARIANT;
  // The variant's tag and the array's descriptor are separate claims, so the descriptor is checked
  // too. Size alone would not do: on a 64-bit system a string or object pointer also takes 8
  // bytes.
  if (array->cbElements != sizeof(double) || (array->fFeatures & kOtherKinds))
    throw InvokeError{ole::DISP_E_TYPEMISMATCH,
                      what + ": expected elements of 8-byte doubles; the array's elements are " +
                          std::to_string(array->cbElements) + " bytes" +
                          ((array->fFeatures & kOtherKinds) ? " and not numbers" : ""),
                      index};
  return array;
}

std::string BoundsText(const ole::SAFEARRAY& array) {
  std::string text = "[";
  for (ole::USHORT d = 0; d < array.cDims; ++d) {
    // A SAFEARRAY stores its bounds with the last dimension first; reading them backwards shows
    // them in the order a caller declares them.
    const ole::SAFEARRAYBOUND& bound = array.rgsabound[array.cDims - 1 - d];
    if (d) text += ", ";
    text += std::to_string(bound.lLbound) + ".." +
            std::to_string(static_cast<std::int64_t>(bound.lLbound) + bound.cElements - 1);
  }
  return text + "]";
}

// A checked view of one array argument: dimension 1 holds the rows, dimension
// 2 (if any) exactly `columns` entries.
struct ArrayView {
  ole::SAFEARRAY* array = nullptr;
  std::size_t stride = 0;  // elements per column: dimension 1's count
  double* data = nullptr;
  std::size_t bytes = 0;
};

// Turns a descriptor into an ArrayView, or throws with the bounds that were expected and those
// that came. Lower bounds must be 1 and the column count must match exactly, but there may be more
// rows than asked for: an array of 500 rows serves a call for 100.
ArrayView CheckShape(ole::SAFEARRAY* array, ole::USHORT dims, std::int64_t rows, std::int64_t columns,
                     const std::string& what, const std::string& expected, ole::UINT index) {
  if (array->cDims != dims)
    throw InvokeError{ole::E_INVALIDARG,
                      what + ": expected " + std::to_string(dims) + (dims == 1 ? " dimension " : " dimensions ") +
                          expected + "; an array of " + std::to_string(array->cDims) +
                          (array->cDims == 1 ? " dimension came" : " dimensions came"),
                      index};
  // With the last dimension stored first, the rows (dimension 1) are the last entry and the
  // columns (dimension 2) entry 0.
  const ole::SAFEARRAYBOUND& rowBound = array->rgsabound[dims - 1];
  bool good = rowBound.lLbound == 1 && rowBound.cElements >= rows;
  if (dims == 2) {
    const ole::SAFEARRAYBOUND& columnBound = array->rgsabound[0];
    good = good && columnBound.lLbound == 1 && columnBound.cElements == columns;
  }
  if (!good)
    throw InvokeError{ole::E_INVALIDARG, what + ": expected bounds " + expected + "; " + BoundsText(*array) + " came",
                      index};
  ArrayView view;
  view.array = array;
  // The declared row count, not the requested one, is the distance between columns: for 100 rows
  // used out of 500, each column still starts 500 elements after the one before.
  view.stride = rowBound.cElements;
  const std::size_t width = dims == 2 ? static_cast<std::size_t>(columns) : 1;
  std::size_t elements = 0;
  // Both products are checked, because a wrapped byte count would look small and make the overlap
  // test below wrong.
  if (__builtin_mul_overflow(view.stride, width, &elements) ||
      __builtin_mul_overflow(elements, sizeof(double), &view.bytes))
    throw InvokeError{ole::E_INVALIDARG, what + ": the array is larger than memory", index};
  view.data = static_cast<double*>(array->pvData);
  // An array without elements may have no data pointer; one with elements must have it.
  if (view.bytes > 0 && !view.data)
    throw InvokeError{ole::E_POINTER, what + ": the array holds " + std::to_string(elements) + " elements but no data",
                      index};
  // Leaves room for the one lock that Predict adds; from the maximum the count would wrap to 0 and
  // the array would look unlocked.
  if (array->cLocks == std::numeric_limits<ole::ULONG>::max())
    throw InvokeError{ole::DISP_E_ARRAYISLOCKED, what + ": the array is locked too often", index};
  return view;
}

// Compares the whole arrays, spare rows included, as half-open byte ranges: arrays that merely
// touch end to end do not overlap. std::less is used because the plain < on pointers into
// unrelated arrays has no specified result.
bool Overlap(const ArrayView& a, const ArrayView& b) {
  if (a.bytes == 0 || b.bytes == 0) return false;
  const auto* aBegin = reinterpret_cast<const unsigned char*>(a.data);
  const auto* bBegin = reinterpret_cast<const unsigned char*>(b.data);
  return std::less<>()(aBegin, bBegin + b.bytes) && std::less<>()(bBegin, aBegin + a.bytes);
}

// Holds the arrays locked while the server works in them, as element access does.
class ArrayLocks {
 public:
  // There are four places and no check; Predict adds three arrays at most. The descriptors must
  // outlive this object, which the destructor relies on when it takes the locks off again, also
  // when an exception passes through.
  void Add(ole::SAFEARRAY* array) {
    ++array->cLocks;
    locked_[count_++] = array;
  }
  ~ArrayLocks() {
    for (int i = 0; i < count_; ++i) --locked_[i]->cLocks;
  }

 private:
  ole::SAFEARRAY* locked_[4] = {};
  int count_ = 0;
};

// Called after the value itself is stored. Creating a string may throw, and the type tag must not
// announce a BSTR that was never written. A null result means the caller wants none.
void SetResult(VARIANT* result, VARTYPE vt) {
  if (result) result->vt = vt;
}

}  // namespace

ServerObject::ServerObject() { ++g_liveObjects; }
ServerObject::~ServerObject() { --g_liveObjects; }

HRESULT ServerObject::GetTypeInfoCount(ole::UINT* count) {
  // Zero says that there is no type information; GetTypeInfo accordingly answers every index as
  // out of range.
  if (!count) return ole::E_POINTER;
  *count = 0;
  return ole::S_OK;
}

HRESULT ServerObject::GetTypeInfo(ole::UINT, ole::LCID, void** info) {
  if (info) *info = nullptr;
  return ole::DISP_E_BADINDEX;
}

HRESULT ServerObject::GetIDsOfNames(ole::REFIID riid, ole::LPOLESTR* names, ole::UINT count, ole::LCID,
                                    ole::DISPID* ids) {
  // COM reserves this parameter: it must be GUID_NULL.
  if (!(riid == ole::GUID_NULL)) return ole::DISP_E_UNKNOWNINTERFACE;
  if (!names || !ids) return ole::E_POINTER;
  if (count == 0) return ole::S_OK;
  HRESULT status = ole::S_OK;
  ids[0] = ole::DISPID_UNKNOWN;
  if (names[0])
    for (const MemberInfo& member : kMembers)
      if (SameName(names[0], member.name)) ids[0] = member.id;
  // An unknown name is reported twice over, by DISPID_UNKNOWN in its slot and by the returned
  // status.
  if (ids[0] == ole::DISPID_UNKNOWN) status = ole::DISP_E_UNKNOWNNAME;
  // No member takes named arguments.
  for (ole::UINT i = 1; i < count; ++i) {
    ids[i] = ole::DISPID_UNKNOWN;
    status = ole::DISP_E_UNKNOWNNAME;
  }
  return status;
}

HRESULT ServerObject::Invoke(ole::DISPID member, ole::REFIID riid, ole::LCID, ole::WORD flags, ole::DISPPARAMS* params,
                             VARIANT* result, ole::EXCEPINFO* exception, ole::UINT* argError) {
  if (!(riid == ole::GUID_NULL)) return ole::DISP_E_UNKNOWNINTERFACE;
  const MemberInfo* info = FindMember(member);
  // At least one requested flag must suit the member, and nothing but method and property get may
  // be asked. A caller that sends both flags thus reaches innames, a get-only member, while the
  // method flag alone does not.
  if (!info || (flags & ~(M | G)) != 0 || (flags & info->flags) == 0) return ole::DISP_E_MEMBERNOTFOUND;
  // Stands in for missing parameters, so the code below can treat that call as one without
  // arguments.
  ole::DISPPARAMS none{nullptr, nullptr, 0, 0};
  const ole::DISPPARAMS& args = params ? *params : none;
  if (args.cNamedArgs != 0) return ole::DISP_E_NONAMEDARGS;
  if (args.cArgs != 0 && !args.rgvarg) return ole::E_POINTER;

  InvokeError failure{ole::S_OK, {}};
  // C++ exceptions must not cross a COM interface, so the call runs inside this block and each
  // kind is turned into a code and a description.
  try {
    return Dispatch(member, args, result);
  } catch (InvokeError& error) {
    failure = std::move(error);
  } catch (const std::bad_alloc&) {
    failure = {ole::E_OUTOFMEMORY, "out of memory"};
  } catch (const std::exception& error) {
    failure = {ole::E_UNEXPECTED, std::string("internal error: ") + error.what()};
  } catch (...) {
    failure = {ole::E_UNEXPECTED, "internal error"};
  }
  // The index counts in rgvarg, where the last argument comes first: for the rows of a Predict
  // call with 4 arguments it is 3.
  if (argError && failure.argument != kNoArgument) *argError = failure.argument;
  if (exception) {
    *exception = ole::EXCEPINFO{};
    exception->bstrSource = ole::SysAllocString(kSource);
    // Making the description needs memory and may fail in its turn, most likely right after an
    // out-of-memory error.
    try {
      exception->bstrDescription = ToBstr(failure.description);
    } catch (...) {
      exception->bstrDescription = nullptr;  // the scode still says what went wrong
    }
    exception->scode = failure.scode;
  }
  return ole::DISP_E_EXCEPTION;
}

// Gate for the members that need a model. The reference is valid until the next OpenModel, which
// destroys the model it refers to.
const Model& ServerObject::OpenedModel(const char* member) const {
  if (!model_)
    throw InvokeError{ole::E_UNEXPECTED, std::string(member) +
                                             ": no model is open; call OpenModel with a model "
                                             "file first"};
  return *model_;
}

HRESULT ServerObject::Dispatch(ole::DISPID member, const ole::DISPPARAMS& params, VARIANT* result) {
  // Relies on Invoke having found this id in the table already; FindMember returns null for
  // others.
  const MemberInfo& info = *FindMember(member);
  const std::string name = ToUtf8(info.name, std::char_traits<char16_t>::length(info.name));
  // Must run before a member reads rgvarg, as the count is what shows that the entry exists.
  auto expectArgs = [&](ole::UINT count, const char* what) {
    if (params.cArgs != count)
      throw InvokeError{ole::DISP_E_BADPARAMCOUNT, name + " expects " + what + "; " + std::to_string(params.cArgs) +
                                                       (params.cArgs == 1 ? " argument came" : " arguments came")};
  };
  switch (member) {
    case kOpenModel:
      expectArgs(1, "1 argument, the model file name");
      OpenModel(params, result);
      break;
    case kFormula: {
      expectArgs(0, "no arguments");
      const Model& model = OpenedModel("formula");
      // Without a result pointer the value is dropped, but the checks above have still run, so the
      // call fails in the same way when no model is open.
      if (result) {
        result->bstrVal = ToBstr(model.Formula());
        SetResult(result, ole::VT_BSTR);
      }
      break;
    }
    case kNumInputs: {
      expectArgs(0, "no arguments");
      const Model& model = OpenedModel("numinputs");
      if (result) {
        result->lVal = model.NumInputs();
        SetResult(result, ole::VT_I4);
      }
      break;
    }
    case kInNames: {
      expectArgs(1, "1 argument, the input's number");
      const Model& model = OpenedModel("innames");
      const std::int64_t index = ReadInteger(params.rgvarg[0], "innames argument 1 (input number)", 0);
      // Callers number inputs from 1 and InputHeading from 0, hence the subtraction below: input 1
      // is heading 0. A model without inputs refuses every number.
      if (index < 1 || index > model.NumInputs())
        throw InvokeError{ole::DISP_E_BADINDEX,
                          "innames: there is no input " + std::to_string(index) + "; the model has " +
                              (model.NumInputs() == 0 ? std::string("no inputs")
                                                      : std::to_string(model.NumInputs()) + " (1 to " +
                                                            std::to_string(model.NumInputs()) + ")"),
                          0};
      if (result) {
        result->bstrVal = ToBstr(model.InputHeading(static_cast<int>(index - 1)));
        SetResult(result, ole::VT_BSTR);
      }
      break;
    }
    case kIsTradingStrategy: {
      expectArgs(0, "no arguments");
      const Model& model = OpenedModel("IsTradingStrategy");
      if (result) {
        // Automation's true is -1, all bits set, so a C++ bool, which converts to 1, cannot be
        // stored directly.
        result->boolVal = model.IsTradingStrategy() ? ole::VARIANT_TRUE : ole::VARIANT_FALSE;
        SetResult(result, ole::VT_BOOL);
      }
      break;
    }
    case kMissingValue: {
      expectArgs(0, "no arguments");
      const Model& model = OpenedModel("MissingValue");
      if (result) {
        result->dblVal = model.MissingValue();
        SetResult(result, ole::VT_R8);
      }
      break;
    }
    case kPredict:
      // Counts its own arguments, as it takes 3 or 4, and leaves the result untouched: its answers
      // go into the outputs array.
      Predict(params);
      break;
    case kLastError:
      expectArgs(0, "no arguments");
      if (result) {
        result->bstrVal = ToBstr(lastError_);
        SetResult(result, ole::VT_BSTR);
      }
      break;
    default:
      // Reached only if a member is added to kMembers without a case here.
      return ole::DISP_E_MEMBERNOTFOUND;
  }
  return ole::S_OK;
}

void ServerObject::OpenModel(const ole::DISPPARAMS& params, VARIANT* result) {
  // Read before the old model is dropped, so a wrong argument type raises its error and leaves the
  // open model in place.
  const std::string path = ReadText(params.rgvarg[0], "OpenModel argument 1 (file name)", 0);
  // A failed open closes the model that was open: the caller's view of the
  // formula and inputs would otherwise belong to a file it did not ask for.
  model_.reset();
  ParseResult parsed = ReadModelFile(path);
  OpenStatus status = parsed.status;
  std::string message = parsed.message;
  // Compile may still fail on a file that parsed; it then returns null and overwrites status and
  // message, which is why both are taken out of the parse result first.
  if (status == OpenStatus::Opened) model_ = Model::Compile(parsed.source, status, message);
  lastError_ = status == OpenStatus::Opened ? std::string() : message;
  if (result) {
    // A file that cannot be opened as a model is no exception: the call succeeds and returns the
    // status number, and LastError holds the text.
    result->lVal = static_cast<ole::LONG>(status);
    SetResult(result, ole::VT_I4);
  }
}

void ServerObject::Predict(const ole::DISPPARAMS& params) {
  const Model& model = OpenedModel("Predict");
  const ole::UINT count = params.cArgs;
  if (count != 3 && count != 4)
    throw InvokeError{ole::DISP_E_BADPARAMCOUNT,
                      "Predict expects 3 or 4 arguments (rows, inputs, outputs and optionally "
                      "open prices); " +
                          std::to_string(count) + (count == 1 ? " argument came" : " arguments came")};
  // Arguments arrive last first.
  auto at = [&](ole::UINT position) -> const VARIANT& { return params.rgvarg[count - 1 - position]; };
  // The same reversal as an index for error reports: with 3 arguments, position 0 is entry 2 of
  // rgvarg.
  auto index = [&](ole::UINT position) { return count - 1 - position; };

  const std::int64_t rows = ReadInteger(at(0), "Predict argument 1 (rows)", index(0));
  if (rows < 0)
    throw InvokeError{ole::E_INVALIDARG,
                      "Predict argument 1 (rows): expected 0 or more rows; " + std::to_string(rows) + " came",
                      index(0)};
  const std::int64_t inputs = model.NumInputs();
  const std::string rowText = std::to_string(rows);
  const std::string forRows = " for " + std::to_string(rows) + (rows == 1 ? " row" : " rows");
  const ArrayView in = CheckShape(ReadDoubleArray(at(1), "Predict argument 2 (inputs)", index(1)), 2, rows, inputs,
                                  "Predict argument 2 (inputs)",
                                  "[1.." + rowText + ", 1.." + std::to_string(inputs) + "]" + forRows, index(1));
  const ArrayView out = CheckShape(ReadDoubleArray(at(2), "Predict argument 3 (outputs)", index(2)), 2, rows, 3,
                                   "Predict argument 3 (outputs)", "[1.." + rowText + ", 1..3]" + forRows, index(2));
  std::optional<ArrayView> open;
  if (count == 4)
    open = CheckShape(ReadDoubleArray(at(3), "Predict argument 4 (open prices)", index(3)), 1, rows, 1,
                      "Predict argument 4 (open prices)", "[1.." + rowText + "]" + forRows, index(3));
  // The engine writes results while it may still have inputs to read, so shared memory would feed
  // results back in as data. Inputs and open prices may share memory, as both are only read.
  if (Overlap(out, in) || (open && Overlap(out, *open)))
    throw InvokeError{ole::E_INVALIDARG,
                      "Predict argument 3 (outputs): the outputs array shares memory with " +
                          std::string(Overlap(out, in) ? "the inputs" : "the open prices") +
                          "; it must be an array of its own",
                      index(2)};

  ArrayLocks locks;
  locks.Add(in.array);
  // CheckShape made sure of room for one more lock per descriptor, so one that is passed twice is
  // locked once. Inputs and outputs can be the same descriptor when it holds no elements, since
  // Overlap ignores empty arrays.
  if (out.array != in.array) locks.Add(out.array);
  if (open && open->array != in.array && open->array != out.array) locks.Add(open->array);

  PredictColumns columns;
  columns.rows = static_cast<std::size_t>(rows);
  // The first dimension varies fastest, so each column is contiguous and can be handed over
  // without copying: with a stride of 500, the third input starts at element 1000.
  for (std::int64_t i = 0; i < inputs; ++i) columns.inputs.push_back(in.data + i * in.stride);
  columns.output = out.data;
  // The outputs array holds three columns in this order: output, signal, equity. The equity column
  // is left as it was when no open prices are given.
  columns.signal = out.data + out.stride;
  columns.equity = out.data + 2 * out.stride;
  columns.open = open ? open->data : nullptr;
  model.Predict(columns);
}

}  // namespace velvorn
