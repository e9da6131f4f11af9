// A local server for the runtime's tests: members that hand values back, so
// that a test sees what crossed the connection both ways, and members that
// fail as a server process can (crash, exit, hang). The model server's own
// members answer as a trading strategy with one input whose Predict ends the
// way the environment variable OLE_TEST_PREDICT says ("crash", "exit",
// "hang", "stop" for a SIGSTOP of its own; anything else fills every row's output with 1 and signal 1).
//
//   Echo(v, ...)      result: a copy of v; every by-reference argument changed:
//                     integers + 1, doubles * 2, booleans negated, texts + "!",
//                     arrays: every double element + 1, a VARIANT reference
//                     becomes the integer 7
//   Raise             DISP_E_EXCEPTION with every field of EXCEPINFO set
//   Pid               the process id
//   Crash, Exit, Hang as they say, mid-call

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ole/abi.h"
#include "ole/local/local_server.h"
#include "ole/unknown_impl.h"

namespace {

using namespace ole;

enum Member : DISPID {
  kEcho = 1,
  kRaise,
  kPid,
  kCrash,
  kExit,
  kHang,
  kNumInputs,
  kInNames,
  kMissingValue,
  kIsTradingStrategy,
  kFormula,
  kOpenModel,
  kPredict
};

struct Name {
  const char16_t* text;
  DISPID id;
};

constexpr Name kNames[] = {{u"Echo", kEcho},
                           {u"Raise", kRaise},
                           {u"Pid", kPid},
                           {u"Crash", kCrash},
                           {u"Exit", kExit},
                           {u"Hang", kHang},
                           {u"numinputs", kNumInputs},
                           {u"innames", kInNames},
                           {u"MissingValue", kMissingValue},
                           {u"IsTradingStrategy", kIsTradingStrategy},
                           {u"formula", kFormula},
                           {u"OpenModel", kOpenModel},
                           {u"Predict", kPredict}};

// A crash as the system reports it, whatever handler a sanitizer installed.
void Crash() {
  signal(SIGSEGV, SIG_DFL);
  raise(SIGSEGV);
}

bool Same(const char16_t* a, const char16_t* b) {
  for (; *a && *b; ++a, ++b)
    if (*a != *b) return false;
  return *a == *b;
}

BSTR Text(const char16_t* text) { return SysAllocString(text); }

void Copy(const VARIANT& from, VARIANT* to) {
  *to = from;
  if (from.vt == VT_BSTR) to->bstrVal = SysAllocStringLen(from.bstrVal, SysStringLen(from.bstrVal));
  if (from.vt & (VT_ARRAY | VT_BYREF)) *to = VARIANT{};  // only plain values come back as the result
}

void Change(VARIANT& arg) {
  if (!(arg.vt & VT_BYREF) || !arg.byref) return;
  switch (arg.vt & ~VT_BYREF) {
    case VT_I4:
      ++*arg.plVal;
      break;
    case VT_I2:
      ++*arg.piVal;
      break;
    case VT_R8:
      *arg.pdblVal *= 2;
      break;
    case VT_BOOL:
      *arg.pboolVal = *arg.pboolVal ? VARIANT_FALSE : VARIANT_TRUE;
      break;
    case VT_BSTR: {
      const UINT length = SysStringLen(*arg.pbstrVal);
      BSTR longer = SysAllocStringLen(*arg.pbstrVal, length + 1);
      longer[length] = u'!';
      SysFreeString(*arg.pbstrVal);
      *arg.pbstrVal = longer;
      break;
    }
    case VT_VARIANT:
      if (arg.pvarVal->vt == VT_BSTR) SysFreeString(arg.pvarVal->bstrVal);
      *arg.pvarVal = VARIANT{};
      arg.pvarVal->vt = VT_I4;
      arg.pvarVal->lVal = 7;
      break;
    case VT_ARRAY | VT_R8: {
      SAFEARRAY* array = *arg.pparray;
      if (!array) break;
      std::size_t count = 1;
      for (USHORT d = 0; d < array->cDims; ++d) count *= array->rgsabound[d].cElements;
      for (std::size_t i = 0; i < count; ++i) static_cast<double*>(array->pvData)[i] += 1;
      break;
    }
    default:
      break;
  }
}

HRESULT Predict(DISPPARAMS* params) {
  const char* mode = std::getenv("OLE_TEST_PREDICT");
  const std::string how = mode ? mode : "";
  if (how == "crash") Crash();
  if (how == "exit") _exit(3);
  if (how == "hang")
    for (;;) pause();
  if (how == "stop") raise(SIGSTOP);
  if (params->cArgs < 3) return DISP_E_BADPARAMCOUNT;
  VARIANT& outputs = params->rgvarg[params->cArgs - 3];
  if (outputs.vt != (VT_ARRAY | VT_R8 | VT_BYREF) || !*outputs.pparray) return DISP_E_TYPEMISMATCH;
  SAFEARRAY* array = *outputs.pparray;
  const std::size_t rows = array->rgsabound[1].cElements;
  for (std::size_t r = 0; r < rows; ++r) {
    static_cast<double*>(array->pvData)[r] = 1;
    static_cast<double*>(array->pvData)[r + rows] = 1;
  }
  return S_OK;
}

class TestObject final : public UnknownImpl<IDispatch, IID_IDispatch> {
 public:
  HRESULT GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, void**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    if (count != 1) return DISP_E_UNKNOWNNAME;
    for (const Name& name : kNames)
      if (Same(names[0], name.text)) ids[0] = name.id;
    return ids[0] == DISPID_UNKNOWN ? DISP_E_UNKNOWNNAME : S_OK;
  }
  HRESULT Invoke(DISPID member, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO* info,
                 UINT*) override {
    VARIANT none{};
    VARIANT& out = result ? *result : none;
    switch (member) {
      case kEcho:
        if (params->cArgs > 0) Copy(params->rgvarg[params->cArgs - 1], &out);
        for (UINT i = 0; i < params->cArgs; ++i) Change(params->rgvarg[i]);
        return S_OK;
      case kRaise:
        if (info) {
          *info = EXCEPINFO{};
          info->wCode = 0;
          info->bstrSource = Text(u"Test.Local");
          info->bstrDescription = Text(u"raised on purpose");
          info->bstrHelpFile = Text(u"help.txt");
          info->dwHelpContext = 42;
          info->scode = E_FAIL;
        }
        return DISP_E_EXCEPTION;
      case kPid:
        out.vt = VT_I4;
        out.lVal = static_cast<LONG>(getpid());
        return S_OK;
      case kCrash:
        Crash();
        return E_UNEXPECTED;
      case kExit:
        _exit(3);
      case kHang:
        for (;;) pause();
      case kNumInputs:
        out.vt = VT_I4;
        out.lVal = 1;
        return S_OK;
      case kInNames:
        out.vt = VT_BSTR;
        out.bstrVal = Text(u"Close");
        return S_OK;
      case kMissingValue:
        out.vt = VT_R8;
        out.dblVal = -999;
        return S_OK;
      case kIsTradingStrategy:
        out.vt = VT_BOOL;
        out.boolVal = VARIANT_TRUE;
        return S_OK;
      case kFormula:
        out.vt = VT_BSTR;
        out.bstrVal = Text(u"Close");
        return S_OK;
      case kOpenModel:
        out.vt = VT_I4;
        out.lVal = 0;
        return S_OK;
      case kPredict:
        return Predict(params);
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // How a start goes wrong, for the tests of one, as OLE_TEST_START says:
  // "exit" exits with status 2; "silent" answers nothing; "garbage" and
  // "garbage-lines" write one or three lines that are no handshake on the
  // connection and then answer nothing.
  if (const char* start = std::getenv("OLE_TEST_START"); start && *start) {
    const std::string how = start;
    if (how == "exit") _exit(2);
    const std::string garbage = how == "garbage" ? "HELLO THERE\r\n" : how == "garbage-lines" ? "A\r\nB\r\nC\r\n" : "";
    if (!garbage.empty() && write(3, garbage.data(), garbage.size()) < 0) _exit(1);
    for (;;) pause();
  }
  return ole::ServeLocalObject(argc, argv, new TestObject);
}
