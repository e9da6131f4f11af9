// The client's late-bound calls, through the real registry and creation,
// against the scripted server.
#include <gtest/gtest.h>

#include <ostream>

#include "ole/com.h"
#include "ole/olevariant.h"
#include "tests/support/scripted_server_control.h"

namespace ole {
namespace {

using scripted::RaisedException;
using scripted::Value;

// Holds one live object of the scripted server for each test. The order matters at both ends: the
// class is registered before it is created by its ProgID, and COM is initialised before the
// creation.
class LateBoundCall : public ::testing::Test {
 protected:
  LateBoundCall() {
    registry.RegisterScriptedServer();
    CoInitialize(nullptr);
    object = CreateOleObject(scripted::kProgId);
  }
  ~LateBoundCall() override {
    // Releases the object while COM is still initialised. The member's own destructor would run
    // only after CoUninitialize. The server and the registry, declared before the object, outlive
    // it as well.
    object.Clear();
    CoUninitialize();
  }

  scripted::TempClassRegistry registry;
  scripted::ScriptedServer server;
  OleVariant object;
};

// The member is scripted as "Echo" and called as "echo". The lookup records the caller's spelling
// and the call the scripted one, so names match without regard to case. The two locales differ on
// purpose: the lookup passes the user's default, the invocation 0.
TEST_F(LateBoundCall, CallsByNameWithTheFixedCallConventions) {
  server->members["Echo"] = {DISPATCH_METHOD, false, S_OK, {}, false, Value::Text("echoed")};
  const OleVariant result = object.OleFunction("echo", 1, "two", 3.5, true);
  EXPECT_EQ(result.AsString(), "echoed");
  ASSERT_EQ(server->calls.size(), 1u);
  const scripted::Call& call = server->calls[0];
  EXPECT_EQ(call.member, "Echo");
  EXPECT_EQ(server->lookups, std::vector<std::string>{"echo"});
  EXPECT_EQ(call.flags, DISPATCH_METHOD);
  EXPECT_EQ(call.lookupLocale, LOCALE_USER_DEFAULT);
  EXPECT_EQ(call.invokeLocale, 0u);
  EXPECT_TRUE(call.iidNull);
  EXPECT_TRUE(call.resultSupplied);
  EXPECT_TRUE(call.excepInfoSupplied);
  EXPECT_EQ(call.namedArgs, 0u);
  // Recorded in the caller's order: the runtime passed them last-first.
  ASSERT_EQ(call.args.size(), 4u);
  EXPECT_EQ(call.args[0].value, Value::I4(1));
  EXPECT_EQ(call.args[1].value, Value::Text("two"));
  EXPECT_EQ(call.args[2].value, Value::R8(3.5));
  EXPECT_EQ(call.args[3].value, Value::Bool(true));
}

// A function call sends the method flag alone and an indexed property read the property flag
// alone. OleMember names something that may be either, so it sends both. The count of four shows
// that the refused Predict is recorded too.
TEST_F(LateBoundCall, EachCallFormSendsItsFlags) {
  server->SetInputs({"High"});
  object.OleFunction("OpenModel", "qqqq.md");
  object.OleMember("numinputs");
  EXPECT_EQ(object.OlePropertyGet("innames", 1).AsString(), "High");
  // The server refuses these arguments; only the flags matter here.
  EXPECT_THROW(object.OleProcedure("Predict", 0, 0, 0), ole::EOleException);
  ASSERT_EQ(server->calls.size(), 4u);
  EXPECT_EQ(server->calls[0].flags, DISPATCH_METHOD);
  EXPECT_EQ(server->calls[0].args[0].vt, VT_BSTR);
  EXPECT_EQ(server->calls[1].flags, DISPATCH_METHOD | DISPATCH_PROPERTYGET);
  EXPECT_EQ(server->calls[2].flags, DISPATCH_PROPERTYGET);
  EXPECT_EQ(server->calls[2].args[0].vt, VT_I4);
}

// Empty reads as the integer 0, and a 16-bit -99 widens to the double -99.0.
TEST_F(LateBoundCall, ResultsReadByTheCoercions) {
  server->Answer("OpenModel", Value::Empty());
  EXPECT_EQ(object.OleFunction("OpenModel", "m").AsInteger(), 0);
  server->Answer("MissingValue", Value::I2(-99));
  EXPECT_EQ(object.OleMember("MissingValue").AsDouble(), -99.0);
  server->Answer("formula", Value::Null());
  // Null spreads through the concatenation, which itself raises nothing. The failure comes only
  // when the Null result is read as text.
  const OleVariant caption = OleVariant("Predicted = ") + object.OleMember("formula");
  EXPECT_THROW(caption.AsString(), ole::EVariantTypeCastError);
}

// The server changes three things in place: the row count falls from 2 to 1, and both rows of the
// 2 by 3 output array are filled. Array indexes start at 1, so Element({2, 3}) is the last value
// of the second scripted row, 20. The input row that was never set arrives as 0.0.
TEST_F(LateBoundCall, ByReferenceArgumentsReachTheCallersVariables) {
  LONG rows = 2;
  SafeArrayOfDouble inputs({2, 1});
  inputs.SetElement({2, 1}, 7.0);
  SafeArrayOfDouble outputs({2, 3});
  server->predict.outputs = {{1.5, 1, 10}, {2.5, -1, 20}};
  server->predict.rowsAfter = 1;
  object.OleFunction("Predict", OleVariant::ByRef(&rows), inputs.ByRef(), outputs.ByRef());
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(outputs.Element({1, 1}), 1.5);
  EXPECT_EQ(outputs.Element({2, 2}), -1.0);
  EXPECT_EQ(outputs.Element({2, 3}), 20.0);
  const scripted::RecordedArg& sent = server->calls.at(0).args.at(1);
  EXPECT_EQ(sent.vt, VT_ARRAY | VT_R8 | VT_BYREF);
  EXPECT_EQ(sent.counts, (std::vector<std::uint32_t>{2, 1}));
  EXPECT_EQ(sent.lowBounds, (std::vector<std::int32_t>{1, 1}));
  EXPECT_EQ(sent.elements, (std::vector<double>{0.0, 7.0}));

  // A server may put a smaller array in place of the caller's.
  server->predict = {};
  // The array is passed by reference, so the wrapper must follow the server's new array. Its upper
  // row bound drops from 2 to 1, and reading row 2 raises instead of reaching the old data.
  server->predict.replaceOutputRows = 1;
  object.OleFunction("Predict", OleVariant::ByRef(&rows), inputs.ByRef(), outputs.ByRef());
  EXPECT_EQ(outputs.HighBound(1), 1);
  EXPECT_THROW(outputs.Element({2, 1}), ole::EVariantBadIndexError);
}

// One scripted failure and what the client should raise for it. The kind names the exception class
// expected; for Error the code is not compared, so those rows carry 0.
struct FailureCase {
  const char* name;
  std::function<void(scripted::State&)> script;
  enum Kind { Error, SysError, Exception } kind;
  const char* message;
  std::int32_t code;  // for SysError and Exception
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }

class CallFailureTest : public LateBoundCall, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CallFailureTest, RaisesTheClientsFailure) {
  const FailureCase& c = GetParam();
  // The script changes after the fixture has created the object, so the failure belongs to the
  // call and not to the creation.
  c.script(server.Script());
  // The handlers go from the narrowest class to the widest, because EOleException is also an
  // EOleSysError and that an EOleError. Placed first, the widest would take them all. Each handler
  // checks the kind, so a failure of the wrong class is reported even when its message matches.
  try {
    object.OleMember("formula");
    ADD_FAILURE() << "no failure";
  } catch (const ole::EOleException& e) {
    EXPECT_EQ(c.kind, FailureCase::Exception);
    EXPECT_EQ(e.Message(), c.message);
    EXPECT_EQ(e.ErrorCode(), c.code);
  } catch (const ole::EOleSysError& e) {
    EXPECT_EQ(c.kind, FailureCase::SysError);
    EXPECT_EQ(e.Message(), c.message);
    EXPECT_EQ(e.ErrorCode(), c.code);
  } catch (const ole::EOleError& e) {
    EXPECT_EQ(c.kind, FailureCase::Error);
    EXPECT_EQ(e.Message(), c.message);
  }
}

// Scripts an exception raised by the server. With the scode left at 0 the client has no code to
// report and falls back to DISP_E_EXCEPTION.
RaisedException Raised(std::string description, SCODE scode = 0, bool deferred = false) {
  RaisedException raised;
  raised.description = std::move(description);
  raised.scode = scode;
  raised.deferred = deferred;
  return raised;
}

// A refused name gives EOleError, a raised exception EOleException, and a bare failure status
// EOleSysError with the system's text. Trimming works only from the end of a description: "a.b. c"
// stays whole, while " . " trims to nothing and the scode's text takes its place. In WrongFlags
// the member accepts only a property put, and OleMember sends the method and property-get flags,
// so it counts as not found.
INSTANTIATE_TEST_SUITE_P(
    Scripts, CallFailureTest,
    ::testing::Values(
        FailureCase{"RejectedName", [](auto& s) { s.members["formula"].rejectName = true; }, FailureCase::Error,
                    "Method 'formula' not supported by automation object", 0},
        FailureCase{"TrailingBlanksControlsAndStopsTrimmed",
                    [](auto& s) { s.members["formula"].raise = Raised("No model is open. \t.\r\n", E_FAIL); },
                    FailureCase::Exception, "No model is open", E_FAIL},
        FailureCase{"InnerStopsKept", [](auto& s) { s.members["formula"].raise = Raised("a.b. c", E_FAIL); },
                    FailureCase::Exception, "a.b. c", E_FAIL},
        FailureCase{"EmptyDescriptionGivesTheScodesText",
                    [](auto& s) { s.members["formula"].raise = Raised(" . ", DISP_E_TYPEMISMATCH); },
                    FailureCase::Exception, "Type mismatch", DISP_E_TYPEMISMATCH},
        FailureCase{"NoScodeAtAll", [](auto& s) { s.members["formula"].raise = Raised(""); }, FailureCase::Exception,
                    "Exception occurred", DISP_E_EXCEPTION},
        FailureCase{"DeferredFillIn",
                    [](auto& s) { s.members["formula"].raise = Raised("Filled in later.", E_FAIL, true); },
                    FailureCase::Exception, "Filled in later", E_FAIL},
        FailureCase{"OtherStatus", [](auto& s) { s.members["formula"].status = DISP_E_BADPARAMCOUNT; },
                    FailureCase::SysError, "Invalid number of parameters", DISP_E_BADPARAMCOUNT},
        FailureCase{"ServersOutOfMemoryIsAStatus", [](auto& s) { s.members["formula"].status = E_OUTOFMEMORY; },
                    FailureCase::SysError, "Not enough storage is available to complete this operation", E_OUTOFMEMORY},
        FailureCase{"WrongFlags", [](auto& s) { s.members["formula"].acceptedFlags = DISPATCH_PROPERTYPUT; },
                    FailureCase::SysError, "Member not found", DISP_E_MEMBERNOTFOUND},
        FailureCase{"StatusWithoutText", [](auto& s) { s.members["formula"].status = MakeHResult(0x80041234); },
                    FailureCase::SysError, "OLE error 80041234", MakeHResult(0x80041234)},
        FailureCase{"CppExceptionEscapingTheServer", [](auto& s) { s.members["formula"].throwCpp = true; },
                    FailureCase::SysError, "Catastrophic failure", E_UNEXPECTED}),
    [](const auto& row) { return std::string(row.param.name); });

// Guards against: a server's exception reaching the caller without its description and source.
TEST_F(LateBoundCall, ADispatchExceptionCarriesItsDetails) {
  // The final stop is trimmed from the message, but the source and help file arrive unchanged,
  // with the stops inside them. The error code is the scode given here, not DISP_E_EXCEPTION.
  RaisedException raised = Raised("Rows must not be negative.", E_INVALIDARG);
  raised.source = "Velvorn_Runtime.DLL";
  raised.helpFile = "velvorn.hlp";
  raised.helpContext = 42;
  server->members["Predict"].raise = raised;
  try {
    object.OleFunction("Predict");
    ADD_FAILURE() << "no failure";
  } catch (const ole::EOleException& e) {
    EXPECT_EQ(e.Message(), "Rows must not be negative");
    EXPECT_EQ(e.ErrorCode(), E_INVALIDARG);
    EXPECT_EQ(e.Source(), "Velvorn_Runtime.DLL");
    EXPECT_EQ(e.HelpFile(), "velvorn.hlp");
    EXPECT_EQ(e.HelpContext(), 42);
  }
}

// Takes creation through three failures: a ProgID nobody registered, a server that refuses to
// create, and a registered ProgID after COM has been uninitialised. The registration stays in
// place throughout, so the last failure can only come from the missing initialisation.
TEST(CreateOleObject, FailuresRaiseTheStatusText) {
  scripted::TempClassRegistry registry;
  registry.RegisterScriptedServer();
  CoInitialize(nullptr);
  try {
    CreateOleObject("Not.Registered");
    ADD_FAILURE() << "no failure";
  } catch (const ole::EOleSysError& e) {
    EXPECT_EQ(e.Message(), "Invalid class string");
    EXPECT_EQ(e.ErrorCode(), CO_E_CLASSSTRING);
  }
  {
    // The scripted server lives only in this block, and its refusal goes with it.
    scripted::ScriptedServer server;
    server->createStatus = E_ACCESSDENIED;
    EXPECT_THROW(CreateOleObject(scripted::kProgId), ole::EOleSysError);
  }
  CoUninitialize();
  try {
    CreateOleObject(scripted::kProgId);
    ADD_FAILURE() << "no failure";
  } catch (const ole::EOleSysError& e) {
    EXPECT_EQ(e.Message(), "CoInitialize has not been called");
  }
}

// Guards against: a call through a value that holds no object crashing instead of raising.
TEST(OleVariantCall, NeedsAnObject) {
  // COM is not initialised in this test. The failure is still a type cast error, since the value
  // is found to hold no object before any call is made.
  const OleVariant nothing;
  EXPECT_THROW(nothing.OleFunction("OpenModel"), ole::EVariantTypeCastError);
}

}  // namespace
}  // namespace ole
