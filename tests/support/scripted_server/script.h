#pragma once
// The script that a test gives the scripted automation server, and the record
// of the calls the server received. The plugin holds the one State; a test
// reaches it through the plugin's exported ScriptedServerState() (see
// tests/support/scripted_server_control.h), while the client under test
// reaches the server only through the class registry and CoCreateInstance.
//
// Both sides compile this header with the same compiler, so the State is
// shared as a plain C++ object.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ole/abi.h"

namespace scripted {

using namespace ole;  // the automation types, for brevity in tests

inline constexpr CLSID kClsid = {0x5C1A7E0D, 0x3B52, 0x4F0E, {0x9A, 0x61, 0x2D, 0x7B, 0x40, 0xC8, 0x11, 0xE3}};
inline constexpr const char* kClsidText = "{5C1A7E0D-3B52-4F0E-9A61-2D7B40C811E3}";
inline constexpr const char* kProgId = "Scripted.Server";

// A value the server answers with, of any kind.
struct Value {
  VARTYPE vt = VT_EMPTY;
  std::int64_t integer = 0;  // I1..I8, UI*, BOOL (0 false), CY (scaled by 10000), ERROR
  double real = 0.0;         // R4, R8, DATE
  std::string text;          // BSTR, Latin-1

  static Value Make(VARTYPE vt, std::int64_t integer = 0, double real = 0.0, std::string text = {}) {
    Value v;
    v.vt = vt;
    v.integer = integer;
    v.real = real;
    v.text = std::move(text);
    return v;
  }
  static Value Empty() { return {}; }
  static Value Null() { return Make(VT_NULL); }
  static Value I2(std::int16_t v) { return Make(VT_I2, v); }
  static Value I4(std::int32_t v) { return Make(VT_I4, v); }
  static Value R4(float v) { return Make(VT_R4, 0, v); }
  static Value R8(double v) { return Make(VT_R8, 0, v); }
  static Value Bool(bool v) { return Make(VT_BOOL, v ? 1 : 0); }
  static Value Text(std::string v) { return Make(VT_BSTR, 0, 0.0, std::move(v)); }
  static Value Date(double v) { return Make(VT_DATE, 0, v); }
  static Value Currency(std::int64_t scaled) { return Make(VT_CY, scaled); }
  static Value Error(std::int32_t scode) { return Make(VT_ERROR, scode); }
  static Value Kind(VARTYPE vt) { return Make(vt); }  // e.g. VT_DISPATCH: a null object

  bool operator==(const Value&) const = default;
};

// A dispatch exception to raise (Invoke returns DISP_E_EXCEPTION).
struct RaisedException {
  SCODE scode = 0;
  WORD wCode = 0;
  std::string source = "Scripted.Server";
  std::string description;
  std::string helpFile;
  DWORD helpContext = 0;
  bool deferred = false;  // leave the fields to pfnDeferredFillIn
};

struct Member {
  WORD acceptedFlags = DISPATCH_METHOD | DISPATCH_PROPERTYGET;  // others: DISP_E_MEMBERNOTFOUND
  bool rejectName = false;                                      // GetIDsOfNames answers DISP_E_UNKNOWNNAME
  HRESULT status = S_OK;                                        // a failing status for Invoke to return
  std::optional<RaisedException> raise;
  bool throwCpp = false;  // let a C++ exception escape Invoke (a broken server)
  Value answer;
};

// What Predict does with the caller's arrays, after recording them.
struct PredictScript {
  std::vector<std::array<double, 3>> outputs;     // rows 1.. of the output array, as far as both go
  std::optional<std::int32_t> rowsAfter;          // written back into the row count
  std::optional<std::int32_t> replaceOutputRows;  // a fresh zero [1..k, 1..3] array in place of the caller's
  // The fresh array's lower bound in both dimensions, its indices reaching
  // from there to replaceOutputRows and 3: with another bound than 1 the
  // caller can read it only element by element.
  std::int32_t replaceOutputLowBound = 1;
};

struct RecordedArg {
  VARTYPE vt = VT_EMPTY;
  Value value;                          // scalars, read through any reference
  std::vector<std::int32_t> lowBounds;  // arrays: first dimension first
  std::vector<std::uint32_t> counts;
  std::vector<double> elements;  // arrays of doubles, in memory order (first index fastest)
};

// A call the server received: an Invoke of a member it knows, or a lookup
// (GetIDsOfNames) of a name it does not know or rejects, which no Invoke can
// follow. So the record holds every name the client tried to call, of any
// spelling: a test of "only OpenModel" sees a call of a member outside the
// script too.
struct Call {
  std::string member;        // an Invoke: the member's scripted name; a lookup: the name as asked
  bool unknownName = false;  // a lookup answered DISP_E_UNKNOWNNAME; nothing else is set
  WORD flags = 0;
  std::vector<RecordedArg> args;  // the caller's order: first argument first
  LCID lookupLocale = 0;          // of the GetIDsOfNames that found the member
  LCID invokeLocale = 0;
  bool iidNull = false;
  bool resultSupplied = false;
  bool excepInfoSupplied = false;
  UINT namedArgs = 0;
};

struct State {
  std::map<std::string, Member> members;  // looked up ignoring letter case
  std::vector<Value> innames;             // innames(i) answers innames[i - 1]
  PredictScript predict;
  // Runs in every call as it arrives, once recorded and before the member
  // answers or raises: what the client shows while it waits for the call is
  // seen here. A local server runs it on the thread that serves the call.
  std::function<void(const Call&)> onCall;
  HRESULT createStatus = S_OK;       // a failing status for CreateInstance
  std::vector<Call> calls;           // Invokes and lookups of unknown names, in order
  std::vector<std::string> lookups;  // every name asked for, in order
  int liveObjects = 0;
  int factoryReferences = 0;
  int serverLocks = 0;

  // The defaults: the members of the model server, each answering a plain
  // value, and nothing recorded. Object counts are kept.
  void Reset() {
    members.clear();
    members["OpenModel"] = {DISPATCH_METHOD, false, S_OK, {}, false, Value::I4(0)};
    members["formula"] = {DISPATCH_METHOD | DISPATCH_PROPERTYGET, false, S_OK, {}, false, Value::Text("Close")};
    members["numinputs"] = {DISPATCH_METHOD | DISPATCH_PROPERTYGET, false, S_OK, {}, false, Value::I4(0)};
    members["innames"] = {DISPATCH_PROPERTYGET, false, S_OK, {}, false, Value::Empty()};
    members["IsTradingStrategy"] = {DISPATCH_METHOD | DISPATCH_PROPERTYGET, false, S_OK, {}, false, Value::Bool(true)};
    members["MissingValue"] = {DISPATCH_METHOD | DISPATCH_PROPERTYGET, false, S_OK, {}, false, Value::R8(-999.0)};
    members["Predict"] = {DISPATCH_METHOD, false, S_OK, {}, false, Value::Empty()};
    innames.clear();
    predict = {};
    onCall = nullptr;
    createStatus = S_OK;
    calls.clear();
    lookups.clear();
  }

  // numinputs answers the count and innames the names.
  void SetInputs(std::vector<std::string> names) {
    innames.clear();
    for (std::string& name : names) innames.push_back(Value::Text(std::move(name)));
    members["numinputs"].answer = Value::I4(static_cast<std::int32_t>(innames.size()));
  }

  void Answer(const std::string& member, Value value) { members[member].answer = std::move(value); }

  void Raise(const std::string& member, std::string description, SCODE scode = 0) {
    RaisedException raised;
    raised.description = std::move(description);
    raised.scode = scode;
    members[member].raise = raised;
  }

  // The names of the calls, those of unknown names included.
  std::vector<std::string> CallNames() const {
    std::vector<std::string> names;
    for (const Call& call : calls) names.push_back(call.member);
    return names;
  }
};

}  // namespace scripted

extern "C" scripted::State* ScriptedServerState();
