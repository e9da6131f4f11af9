// The scripted automation server: an in-process server whose every answer a
// test sets in its State, and which records each call it receives. It speaks
// only the binary interface of ole/abi.h, like any real server.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <string>

#include "ole/unknown_impl.h"
#include "tests/support/scripted_server/script.h"

namespace scripted {
namespace {

// Built and reset on first use, then shared: the factory, the objects and the test, through
// ScriptedServerState, work on this one instance.
State& TheState() {
  static State state = [] {
    State s;
    s.Reset();
    return s;
  }();
  return state;
}

// Widens each byte to one character, going by length, so embedded nulls survive. Returns null when
// the allocation fails; otherwise the caller owns the string.
BSTR MakeBstr(const std::string& text) {
  BSTR result = SysAllocStringLen(nullptr, static_cast<UINT>(text.size()));
  if (!result) return nullptr;
  // The cast keeps a byte such as 0xE9 as 0x00E9; a signed char would be sign-extended and set the
  // high bits.
  for (std::size_t i = 0; i < text.size(); ++i) result[i] = static_cast<unsigned char>(text[i]);
  return result;
}

// The reverse of MakeBstr: characters up to 0xFF come back as their byte, and anything above
// becomes '?'. A null string has length 0 and gives "".
std::string Narrow(BSTR text) {
  std::string result;
  for (UINT i = 0, n = SysStringLen(text); i < n; ++i) {
    result.push_back(text[i] <= 0xFF ? static_cast<char>(text[i]) : '?');
  }
  return result;
}

// Folds only A to Z and consults no locale, so bytes outside ASCII have to match exactly.
bool SameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Overwrites `out` without clearing it, so the caller must not pass a variant that still owns
// something. Numbers are cut to the width of the type: 300 as VT_UI1 is written as 44.
HRESULT WriteValue(const Value& value, VARIANT* out) {
  out->vt = VT_EMPTY;
  // Zeroing the widest member leaves a null pointer for the object and array types that reach the
  // default case.
  out->llVal = 0;
  switch (value.vt) {
    case VT_I1:
      out->cVal = static_cast<std::int8_t>(value.integer);
      break;
    case VT_UI1:
      out->bVal = static_cast<std::uint8_t>(value.integer);
      break;
    case VT_I2:
      out->iVal = static_cast<std::int16_t>(value.integer);
      break;
    case VT_UI2:
      out->uiVal = static_cast<std::uint16_t>(value.integer);
      break;
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
      out->lVal = static_cast<LONG>(value.integer);
      break;
    case VT_UI4:
    case VT_UINT:
      out->ulVal = static_cast<ULONG>(value.integer);
      break;
    case VT_I8:
    case VT_CY:
      out->llVal = value.integer;
      break;
    case VT_UI8:
      out->ullVal = static_cast<std::uint64_t>(value.integer);
      break;
    case VT_R4:
      out->fltVal = static_cast<float>(value.real);
      break;
    case VT_R8:
    case VT_DATE:
      out->dblVal = value.real;
      break;
    case VT_BOOL:
      // VARIANT_TRUE is -1, so any nonzero integer is written as -1 rather than as itself.
      out->boolVal = value.integer ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case VT_BSTR:
      out->bstrVal = MakeBstr(value.text);
      if (!out->bstrVal) return E_OUTOFMEMORY;
      break;
    default:
      break;  // EMPTY, NULL, and a null object or array of any kind
  }
  // The type is set last: if the string could not be allocated, `out` is still VT_EMPTY and
  // clearing it frees nothing.
  out->vt = value.vt;
  return S_OK;
}

// Reads a scalar argument, through a reference or a referenced VARIANT.
Value ReadValue(const VARIANT& arg) {
  // Follows one level of VT_VARIANT | VT_BYREF, then one level of reference. A referenced VARIANT
  // that holds VT_I4 2 is thus read as type VT_I4, integer 2, just like a plain VT_I4.
  const VARIANT* v = &arg;
  if (v->vt == (VT_VARIANT | VT_BYREF) && v->pvarVal) v = v->pvarVal;
  const bool byRef = (v->vt & VT_BYREF) != 0;
  const VARTYPE base = static_cast<VARTYPE>(v->vt & ~VT_BYREF);
  // The by-value members share one union, so the address of llVal serves for whichever type the
  // switch reads.
  const void* p = byRef ? v->byref : static_cast<const void*>(&v->llVal);
  Value value;
  value.vt = base;
  // A null reference or an array yields just its type. Record copies the elements of arrays of
  // double itself.
  if (!p || (base & VT_ARRAY)) return value;
  switch (base) {
    case VT_I2:
      value.integer = *static_cast<const std::int16_t*>(p);
      break;
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
      value.integer = *static_cast<const std::int32_t*>(p);
      break;
    case VT_UI1:
      value.integer = *static_cast<const std::uint8_t*>(p);
      break;
    case VT_I8:
    case VT_CY:
      value.integer = *static_cast<const std::int64_t*>(p);
      break;
    case VT_R4:
      value.real = *static_cast<const float*>(p);
      break;
    case VT_R8:
    case VT_DATE:
      value.real = *static_cast<const double*>(p);
      break;
    case VT_BOOL:
      value.integer = *static_cast<const VARIANT_BOOL*>(p) != 0;
      break;
    case VT_BSTR:
      value.text = Narrow(*static_cast<const BSTR*>(p));
      break;
    default:
      break;
  }
  return value;
}

// Keeps the type twice: recorded.vt as it was sent, with VT_BYREF, and recorded.value.vt without
// it, so a test can check how an argument was passed as well as its value.
RecordedArg Record(const VARIANT& arg) {
  RecordedArg recorded;
  recorded.vt = arg.vt;
  recorded.value = ReadValue(arg);
  SAFEARRAY* array = nullptr;
  if (arg.vt == (VT_ARRAY | VT_R8 | VT_BYREF) && arg.pparray)
    array = *arg.pparray;
  else if (arg.vt == (VT_ARRAY | VT_R8))
    array = arg.parray;
  if (array) {
    std::size_t total = 1;
    for (USHORT d = 0; d < array->cDims; ++d) {
      // The descriptor stores its bounds last dimension first. Reading them backwards puts
      // dimension 1 first: an array of 5 rows by 3 results has counts {3, 5} in rgsabound and is
      // recorded as {5, 3}.
      const SAFEARRAYBOUND& bound = array->rgsabound[array->cDims - 1 - d];
      recorded.lowBounds.push_back(bound.lLbound);
      recorded.counts.push_back(bound.cElements);
      total *= bound.cElements;
    }
    if (array->pvData && array->cbElements == sizeof(double)) {
      const auto* data = static_cast<const double*>(array->pvData);
      // Copied in memory order, in which the first index varies fastest. A dimension without
      // elements makes `total` 0 and the copy empty.
      recorded.elements.assign(data, data + total);
    }
  }
  return recorded;
}

// The replacement array, allocated as the runtime allocates arrays (two
// malloc blocks), so that the caller can destroy it.
// Its indices reach from `low` to `rows` and 3.
SAFEARRAY* NewOutputArray(std::int32_t rows, std::int32_t low) {
  // SAFEARRAY is declared with room for one bound, so the size is worked out by hand for two.
  const std::size_t descriptor = offsetof(SAFEARRAY, rgsabound) + 2 * sizeof(SAFEARRAYBOUND);
  auto* array = static_cast<SAFEARRAY*>(std::calloc(1, descriptor));
  if (!array) return nullptr;
  array->cDims = 2;
  array->cbElements = sizeof(double);
  // Both bounds are inclusive: rows 5 with low 1 gives 5 elements, and with low 0 gives 6. The
  // clamp turns an upper bound below `low` into an empty dimension.
  const auto count = [low](std::int32_t high) { return static_cast<ULONG>(std::max(0, high - low + 1)); };
  array->rgsabound[1] = {count(rows), low};  // dimension 1: rows
  array->rgsabound[0] = {count(3), low};     // dimension 2: results
  // An array with an empty dimension is still returned, with pvData null; DoPredict then writes no
  // outputs into it.
  if (count(rows) > 0 && count(3) > 0) {
    // Widening the first factor makes the multiplication run in size_t. The elements start as 0.0.
    array->pvData = std::calloc(std::size_t{count(rows)} * count(3), sizeof(double));
    if (!array->pvData) {
      std::free(array);
      return nullptr;
    }
  }
  return array;
}

HRESULT RaiseInto(const RaisedException& raised, EXCEPINFO* info);

// Reports misuse as a raised exception, so that the client receives a text and not just a status
// code.
HRESULT BadArguments(const std::string& what, EXCEPINFO* info) {
  RaisedException raised;
  raised.description = what;
  return RaiseInto(raised, info);
}

// Checks the arguments it uses before it changes anything, so a rejected call leaves the caller's
// rows and outputs as they were. The second argument is not examined.
HRESULT DoPredict(DISPPARAMS* params, EXCEPINFO* info) {
  const UINT n = params->cArgs;
  if (n != 3 && n != 4) return BadArguments("Predict takes 3 or 4 arguments", info);
  // Arguments arrive in reverse order, so counting from the end finds them with or without the
  // optional fourth: rows is rgvarg[2] of 3 or rgvarg[3] of 4, and outputs is rgvarg[0] or
  // rgvarg[1].
  VARIANT& rowsArg = params->rgvarg[n - 1];
  VARIANT& outputsArg = params->rgvarg[n - 3];
  if (rowsArg.vt != (VT_I4 | VT_BYREF) || !rowsArg.plVal) return BadArguments("rows must be VT_I4 | VT_BYREF", info);
  if (outputsArg.vt != (VT_ARRAY | VT_R8 | VT_BYREF) || !outputsArg.pparray || !*outputsArg.pparray) {
    return BadArguments("outputs must be VT_ARRAY | VT_R8 | VT_BYREF", info);
  }
  const PredictScript& script = TheState().predict;
  if (script.replaceOutputRows) {
    // The new array is allocated before the old one is freed, so running out of memory leaves the
    // caller with a valid array.
    SAFEARRAY* fresh = NewOutputArray(*script.replaceOutputRows, script.replaceOutputLowBound);
    if (!fresh) return E_OUTOFMEMORY;
    SAFEARRAY* old = *outputsArg.pparray;
    // Data marked static is not the array's own (a local server's shared memory).
    if (!(old->fFeatures & FADF_STATIC)) std::free(old->pvData);
    // Descriptor and data are freed as two separate malloc blocks, which is the layout
    // NewOutputArray also produces.
    std::free(old);
    *outputsArg.pparray = fresh;
  }
  SAFEARRAY* outputs = *outputsArg.pparray;
  // An array of another shape or element size is left untouched, and the call still succeeds.
  if (outputs->cDims == 2 && outputs->cbElements == sizeof(double) && outputs->pvData) {
    // outputs[r] goes into the elements (r + 1, 1..3), as the caller reads
    // them, where the array has them.
    const SAFEARRAYBOUND rows = outputs->rgsabound[1], results = outputs->rgsabound[0];
    // Turns a zero-based script index into a position along one dimension, or -1 if the array
    // lacks it. Index 0 means element 1: with low bound 1 it is position 0, with low bound 0
    // position 1, and with low bound 2 it is skipped.
    const auto offset = [](const SAFEARRAYBOUND& bound, std::size_t index) {
      const std::int64_t at = static_cast<std::int64_t>(index) + 1 - bound.lLbound;
      return at >= 0 && at < std::int64_t{bound.cElements} ? at : -1;
    };
    auto* data = static_cast<double*>(outputs->pvData);
    for (std::size_t r = 0; r < script.outputs.size(); ++r) {
      for (std::size_t k = 0; k < 3; ++k) {
        const std::int64_t row = offset(rows, r), result = offset(results, k);
        // Rows vary fastest: with 5 rows and low bounds of 1, outputs[1][2] lands at 1 + 5 * 2 =
        // 11.
        if (row >= 0 && result >= 0) data[row + std::int64_t{rows.cElements} * result] = script.outputs[r][k];
      }
    }
  }
  // Set independently of the array, so a script can report a row count that differs from the rows
  // the array really has.
  if (script.rowsAfter) *rowsArg.plVal = *script.rowsAfter;
  return S_OK;
}

// The deferred fill-in reads the exception being raised from here.
RaisedException pendingException;

// The callback receives nothing but the EXCEPINFO, hence the shared pendingException. A deferred
// fill-in therefore describes the latest exception raised, and has to run before another one
// replaces it.
HRESULT FillIn(EXCEPINFO* info) {
  info->bstrSource = MakeBstr(pendingException.source);
  info->bstrDescription = MakeBstr(pendingException.description);
  // An empty help file becomes a null string, while an empty source or description becomes an
  // allocated string of length 0.
  info->bstrHelpFile = pendingException.helpFile.empty() ? nullptr : MakeBstr(pendingException.helpFile);
  info->dwHelpContext = pendingException.helpContext;
  info->scode = pendingException.scode;
  info->wCode = pendingException.wCode;
  info->pfnDeferredFillIn = nullptr;
  return S_OK;
}

// Without `info` the caller gets the status alone, and pendingException keeps its earlier content.
HRESULT RaiseInto(const RaisedException& raised, EXCEPINFO* info) {
  if (info) {
    *info = EXCEPINFO{};
    pendingException = raised;
    if (raised.deferred) {
      // The other fields stay zero until the client calls this function, which lets a test check
      // that it does.
      info->pfnDeferredFillIn = &FillIn;
    } else {
      FillIn(info);
    }
  }
  return DISP_E_EXCEPTION;
}

// Answers from the shared State, so objects differ only in the locale of their last lookup. A
// member's DISPID is its position in state.members, counted from 1; GetIDsOfNames and Invoke must
// keep to the same numbering.
class ScriptedObject final : public UnknownImpl<IDispatch, IID_IDispatch> {
 public:
  ScriptedObject() { ++TheState().liveObjects; }
  ~ScriptedObject() override { --TheState().liveObjects; }

  HRESULT GetTypeInfoCount(UINT* count) override {
    if (count) *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, void**) override { return E_NOTIMPL; }

  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
    // One name per lookup: a request that also names arguments is refused and leaves no record.
    if (!names || !ids || count != 1) return E_INVALIDARG;
    State& state = TheState();
    const std::string name = Narrow(names[0]);
    state.lookups.push_back(name);
    // Kept until Invoke, which records it beside its own locale.
    lookupLocale_ = lcid;
    DISPID id = 1;
    for (const auto& [known, member] : state.members) {
      if (SameIgnoringCase(known, name) && !member.rejectName) {
        ids[0] = id;
        return S_OK;
      }
      // A member with rejectName is passed over but still counted, so the ids after it agree with
      // the position that Invoke steps to.
      ++id;
    }
    // A name outside the script is a call too, the only trace of it: record it.
    Call call;
    call.member = name;
    call.unknownName = true;
    call.lookupLocale = lcid;
    state.calls.push_back(call);
    ids[0] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }

  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* info,
                 UINT*) override {
    State& state = TheState();
    // Refused before anything is recorded, so a bad id, DISPID_UNKNOWN (-1) included, leaves no
    // Call.
    if (id < 1 || static_cast<std::size_t>(id) > state.members.size()) return DISP_E_MEMBERNOTFOUND;
    auto entry = std::next(state.members.begin(), id - 1);
    const Member& member = entry->second;

    Call call;
    call.member = entry->first;
    call.flags = flags;
    call.lookupLocale = lookupLocale_;
    call.invokeLocale = lcid;
    call.iidNull = riid == GUID_NULL;
    call.resultSupplied = result != nullptr;
    call.excepInfoSupplied = info != nullptr;
    if (params) {
      call.namedArgs = params->cNamedArgs;
      // Undoes the reversed order, so args[0] is the first argument as the client wrote it. This
      // happens before DoPredict runs and so keeps the values as sent.
      for (UINT i = params->cArgs; i > 0; --i) call.args.push_back(Record(params->rgvarg[i - 1]));
    }
    state.calls.push_back(call);
    // The hook runs before the script is consulted. `member` refers into state.members, so what
    // the hook changes there applies to this very call, but it must not remove the member.
    if (state.onCall) state.onCall(state.calls.back());

    // The scripted failures are tried in a fixed order, and the first that applies wins: C++
    // exception, call kind not accepted, plain status, raised exception.
    if (member.throwCpp) throw std::runtime_error("scripted failure");
    if (!(flags & member.acceptedFlags)) return DISP_E_MEMBERNOTFOUND;
    if (FAILED(member.status)) return member.status;
    if (member.raise) return RaiseInto(*member.raise, info);
    if (!params) return E_INVALIDARG;

    Value answer = member.answer;
    // Compares the script's own spelling, not the client's, so a lookup in another case still gets
    // here.
    if (entry->first == "innames") {
      if (params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
      const Value index = ReadValue(params->rgvarg[0]);
      if (index.vt != VT_I4 && index.vt != VT_I2) return DISP_E_TYPEMISMATCH;
      // Indices count from 1: with two names, 1 and 2 are answered and 0 and 3 raise an exception.
      if (index.integer < 1 || index.integer > static_cast<std::int64_t>(state.innames.size())) {
        return BadArguments(
            "innames: index " + std::to_string(index.integer) + " is not in 1.." + std::to_string(state.innames.size()),
            info);
      }
      answer = state.innames[static_cast<std::size_t>(index.integer - 1)];
    } else if (entry->first == "Predict") {
      const HRESULT hr = DoPredict(params, info);
      if (FAILED(hr)) return hr;
    }
    // A client that passes no result still has the call carried out; the answer is dropped.
    if (result) return WriteValue(answer, result);
    return S_OK;
  }

 private:
  LCID lookupLocale_ = 0;
};

// A single static object that reference counts do not destroy. The counts live in State, where
// DllCanUnloadNow and a test can read them.
class Factory final : public InterfaceQuery<IClassFactory, IID_IClassFactory> {
 public:
  ULONG AddRef() override { return static_cast<ULONG>(++TheState().factoryReferences); }
  ULONG Release() override { return static_cast<ULONG>(--TheState().factoryReferences); }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    if (FAILED(TheState().createStatus)) return TheState().createStatus;
    auto* object = new ScriptedObject;
    const HRESULT hr = object->QueryInterface(riid, ppv);
    // Gives up the creating reference: after a successful query the caller's reference keeps the
    // object, and after a failed one nothing does.
    object->Release();
    return hr;
  }
  HRESULT LockServer(BOOL lock) override {
    TheState().serverLocks += lock ? 1 : -1;
    return S_OK;
  }
};

Factory theFactory;

}  // namespace
}  // namespace scripted

extern "C" {

// Exported with C linkage, so that ScriptedServer can find it by its plain name with dlsym.
__attribute__((visibility("default"))) scripted::State* ScriptedServerState() { return &scripted::TheState(); }

__attribute__((visibility("default"))) ole::HRESULT DllGetClassObject(ole::REFCLSID clsid, ole::REFIID riid,
                                                                      void** ppv) {
  if (!ppv) return ole::E_POINTER;
  *ppv = nullptr;
  if (!(clsid == scripted::kClsid)) return ole::CLASS_E_CLASSNOTAVAILABLE;
  return scripted::theFactory.QueryInterface(riid, ppv);
}

// Objects, factory references and server locks each keep the library in use; one that is not back
// at 0 gives S_FALSE.
__attribute__((visibility("default"))) ole::HRESULT DllCanUnloadNow() {
  const scripted::State& state = scripted::TheState();
  return state.liveObjects == 0 && state.factoryReferences == 0 && state.serverLocks == 0 ? ole::S_OK : ole::S_FALSE;
}
}
