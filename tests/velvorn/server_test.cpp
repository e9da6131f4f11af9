/*
 * Checks what a late-bound caller sees of the model server: status codes, error texts, result
 * types and the contents of the arrays after a call. The server keeps one current model between
 * calls, so most tests open a fixture model first and the later calls read from it. Trouble with a
 * model file comes back as a number from OpenModel, with its text in LastError, while a wrong call
 * fails with an exception description. The Predict tests share one small table whose results can
 * be worked out by hand, and spoil one part of it at a time to test refusals.
 */
#include <gtest/gtest.h>

#include <fenv.h>

#include "server_fixture.h"

namespace velvorn::test {
namespace {

const std::string kFixtures = VELVORN_TEST_FIXTURES;
constexpr ole::WORD M = ole::DISPATCH_METHOD;
constexpr ole::WORD G = ole::DISPATCH_PROPERTYGET;

TEST_P(ServerTest, NamesAreFoundWhateverTheirCase) {
  for (const char* name : {"OpenModel", "openmodel", "FORMULA", "NumInputs", "innames", "istradingstrategy",
                           "missingvalue", "predict", "LastError"}) {
    std::u16string wide = U16(name);
    // The lookup takes pointers to mutable text, so the name is copied into `wide`, which must
    // outlive the array that points into it.
    ole::LPOLESTR names[] = {wide.data()};
    ole::DISPID id = ole::DISPID_UNKNOWN;
    EXPECT_EQ(server_->GetIDsOfNames(ole::GUID_NULL, names, 1, 0, &id), ole::S_OK) << name;
    // Automation reserves zero and negative ids for predefined meanings, so ordinary members need
    // positive ones.
    EXPECT_GT(id, 0) << name;
  }
  std::u16string unknown = u"Fire";
  ole::LPOLESTR names[] = {unknown.data()};
  // Starting from 0 shows that the server itself stores DISPID_UNKNOWN when the lookup fails.
  ole::DISPID id = 0;
  EXPECT_EQ(server_->GetIDsOfNames(ole::GUID_NULL, names, 1, 0, &id), ole::DISP_E_UNKNOWNNAME);
  EXPECT_EQ(id, ole::DISPID_UNKNOWN);
}

TEST_P(ServerTest, MembersRefuseFlagsTheyDoNotHave) {
  // With a model open, a refusal below can come only from the flags and not from the lack of a
  // model.
  ASSERT_EQ(Open(kFixtures + "/ratio.md"), 0);
  // The integer is also the wrong type for a file name, yet the expected status is the one for the
  // flags: these are checked before the arguments.
  EXPECT_EQ(Get("OpenModel", {I4(1)}).status, ole::DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(Method("innames", {I4(1)}).status, ole::DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(Get("Predict").status, ole::DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(Call("formula", ole::DISPATCH_PROPERTYPUT).status, ole::DISP_E_MEMBERNOTFOUND);
  // Some callers cannot tell an indexed property from a method call and set both flags, so the
  // combination must work although the method flag alone is refused for innames.
  EXPECT_EQ(Call("innames", M | G, {I4(1)}).status, ole::S_OK);
  EXPECT_EQ(Get("formula").status, ole::S_OK);
  EXPECT_EQ(Method("formula").status, ole::S_OK);
}

// Guards against: a model member called before any model is open crashing the server.
TEST_P(ServerTest, EveryModelMemberFailsBeforeAModelIsOpen) {
  struct Case {
    const char* member;
    ole::WORD flags;
  } cases[] = {{"formula", G},           {"numinputs", G},    {"innames", G},
               {"IsTradingStrategy", G}, {"MissingValue", G}, {"Predict", M}};
  // Innames gets its one argument so that only the missing model can be at fault. Predict gets
  // none and must still report the missing model, which means that check comes before the argument
  // count.
  for (const Case& c : cases) {
    CallResult result =
        Call(c.member, c.flags,
             std::string(c.member) == "innames" ? std::vector<ole::VARIANT>{I4(1)} : std::vector<ole::VARIANT>{});
    EXPECT_EQ(result.status, ole::DISP_E_EXCEPTION) << c.member;
    EXPECT_NE(result.description.find("no model is open"), std::string::npos) << result.description;
    EXPECT_EQ(result.source, "Velvorn_Runtime.DLL");
  }
}

// The status is the number OpenModel returns, not an HRESULT. The content is a std::string so that
// it can be assembled from pieces and can hold arbitrary bytes.
struct StatusCase {
  const char* name;
  std::string content;
  int status;
  const char* message;  // a piece of LastError
};

// Guards against: a broken model file opened as a model, or refused with the wrong status.
TEST_P(ServerTest, OpenModelStatusForEachKindOfBrokenFile) {
  const std::string head = "velvorn model 1\nkind = trading strategy\ninput a\ninput b\n";
  const std::string rules = "long = output > 0\nshort = output < 0\n";
  // The valid case comes first, so the failed open after it has a model to discard. Each broken
  // file has a fault that decides its status: an unknown name gives 18 even inside a rule, while a
  // rule with broken syntax gives 19. The marker 1e999 is beyond the range of a double and so is
  // refused as not finite. The binary case passes its length of 18 explicitly: 15 characters, a
  // newline and two control bytes.
  const StatusCase cases[] = {
      {"valid", head + "formula = a + b\n" + rules, 0, ""},
      {"not a model file", "Date,Open,High\n1,2,3\n", 12, "velvorn model 1"},
      {"binary", std::string("velvorn model 1\n\x01\x02", 18), 12, "control byte 0x01"},
      {"not UTF-8", "velvorn model 1\nformula = a\xff\n", 12, "not UTF-8"},
      {"empty", "", 12, "no line"},
      {"newer version", "velvorn model 2\n", 13, "version \"2\""},
      {"unknown key", head + "colour = red\n", 14, "unknown key \"colour\""},
      {"key twice", head + "formula = a\nformula = b\n" + rules, 14, "given twice"},
      {"no kind", "velvorn model 1\ninput a\nformula = a\n", 14, "kind"},
      {"bad kind", "velvorn model 1\nkind = guess\n", 14, "\"guess\""},
      {"line without key", head + "a + b\n", 14, "line 5"},
      {"duplicate input", head + "input a\n", 15, "declared twice"},
      {"duplicate heading", head + "input c = \"a\"\n", 15, "two inputs"},
      {"input not a name", head + "input 2x\n", 15, "begin with a letter"},
      {"heading without name", head + "input \"Adj Close\"\n", 15, "needs a name"},
      {"input named output", head + "input output\n", 15, "\"output\""},
      {"input named like a function", head + "input sin\nformula = a\n" + rules, 15, "built-in"},
      {"no formula", head + rules, 16, "no \"formula"},
      {"empty formula", head + "formula =\n" + rules, 16, "empty"},
      {"formula syntax", head + "formula = a + * b\n" + rules, 17, "character"},
      {"formula assigns", head + "formula = a = 5\n" + rules, 17, "assigns"},
      {"two formulas", head + "formula = a, b\n" + rules, 17, "more than one"},
      {"unknown name", head + "formula = a + zz\n" + rules, 18, "\"zz\""},
      {"unknown name in rule", head + "formula = a\nlong = output > q\nshort = 0\n", 18, "\"q\""},
      {"rule syntax", head + "formula = a\nlong = output >\nshort = 0\n", 19, "long condition"},
      {"rule missing", head + "formula = a\nlong = 1\n", 19, "both signal conditions"},
      {"rule in a prediction", "velvorn model 1\nkind = prediction\ninput a\nformula = a\nlong = a > 0\n", 19,
       "prediction"},
      {"bad marker", head + "formula = a\n" + rules + "missing = lots\n", 20, "\"lots\""},
      {"infinite marker", head + "formula = a\n" + rules + "missing = 1e999\n", 20, "finite"},
      {"formula too long", head + "formula = " + std::string(5000, '1') + "\n" + rules, 21, "longer"},
      {"nesting too deep", head + "formula = " + std::string(40, '(') + "a" + std::string(40, ')') + "\n" + rules, 21,
       "nests"},
      {"file too large", "velvorn model 1\n# " + std::string(70 * 1024, 'x') + "\n", 11, "larger than"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases reuse one server and one file name, so the server must read the file again on each
    // open. Open also expects the call itself to succeed, since a broken file is an ordinary
    // return value and not a failed call.
    EXPECT_EQ(Open(WriteFile("model.md", c.content)), c.status);
    CallResult last = Get("LastError");
    EXPECT_NE(last.Text().find(c.message), std::string::npos) << last.Text();
    // A failed open leaves no model open.
    EXPECT_EQ(Get("formula").status, c.status == 0 ? ole::S_OK : ole::DISP_E_EXCEPTION);
  }
  EXPECT_EQ(Open((dir_ / "absent.md").string()), 2);
  EXPECT_EQ(Open(""), 2);
  // A directory exists but cannot be read as a model, so it has a status of its own, apart from
  // the 2 for an absent file.
  EXPECT_EQ(Open(dir_.string()), 10);  // a directory
  EXPECT_NE(Get("LastError").Text().find("directory"), std::string::npos);
}

TEST_P(ServerTest, OpenModelTakesTheNameByReferenceToo) {
  std::u16string wide = U16(kFixtures + "/ratio.md");
  ole::BSTR name = ole::SysAllocStringLen(wide.data(), static_cast<ole::UINT>(wide.size()));
  ole::VARIANT byRef = Empty();
  byRef.vt = ole::VT_BSTR | ole::VT_BYREF;
  // The variant only points at the caller's string. The caller still owns it and frees it after
  // the call.
  byRef.pbstrVal = &name;
  CallResult result = Method("OpenModel", {byRef});
  ole::SysFreeString(name);
  EXPECT_EQ(result.value.vt, ole::VT_I4);
  EXPECT_EQ(result.value.lVal, 0);

  // An argument of the wrong type fails the call itself, unlike a file that cannot be opened, and
  // the text names the type that came.
  CallResult wrong = Method("OpenModel", {I4(3)});
  EXPECT_EQ(wrong.status, ole::DISP_E_EXCEPTION);
  EXPECT_NE(wrong.description.find("VT_I4 came"), std::string::npos) << wrong.description;
  EXPECT_EQ(Method("OpenModel").status, ole::DISP_E_EXCEPTION);
}

TEST_P(ServerTest, AnOpenedModelDescribesItself) {
  ASSERT_EQ(Open(kFixtures + "/ratio.md"), 0);
  CallResult formula = Get("formula");
  EXPECT_EQ(formula.value.vt, ole::VT_BSTR);
  EXPECT_EQ(formula.Text(), "x / y");
  CallResult count = Get("numinputs");
  EXPECT_EQ(count.value.vt, ole::VT_I4);
  EXPECT_EQ(count.value.lVal, 2);
  CallResult trading = Get("IsTradingStrategy");
  EXPECT_EQ(trading.value.vt, ole::VT_BOOL);
  EXPECT_EQ(trading.value.boolVal, ole::VARIANT_TRUE);
  CallResult missing = Get("MissingValue");
  EXPECT_EQ(missing.value.vt, ole::VT_R8);
  EXPECT_EQ(missing.value.dblVal, -99.0);
  EXPECT_EQ(Get("LastError").Text(), "");

  // The input number in each form a caller may pass it.
  ole::LONG four = 2;
  std::int16_t two = 2;
  ole::VARIANT i2 = Empty();
  i2.vt = ole::VT_I2;
  i2.iVal = 1;
  ole::VARIANT i2Ref = Empty();
  i2Ref.vt = ole::VT_I2 | ole::VT_BYREF;
  i2Ref.piVal = &two;
  // A variant that refers to another variant must be followed to the inner one to find the number.
  ole::VARIANT inner = I4(2);
  ole::VARIANT wrapped = Empty();
  wrapped.vt = ole::VT_VARIANT | ole::VT_BYREF;
  wrapped.pvarVal = &inner;
  // Inputs are numbered from 1, and the answer is the column heading rather than the formula's
  // name: the second input is y in the formula but its heading is Input "Y".
  EXPECT_EQ(Get("innames", {I4(1)}).Text(), "x");
  EXPECT_EQ(Get("innames", {i2}).Text(), "x");
  EXPECT_EQ(Get("innames", {I4Ref(&four)}).Text(), "Input \"Y\"");
  EXPECT_EQ(Get("innames", {i2Ref}).Text(), "Input \"Y\"");
  EXPECT_EQ(Get("innames", {wrapped}).Text(), "Input \"Y\"");

  // These are the values just outside the range on both sides and a negative one. The message
  // states the valid range, which follows from the model's two inputs.
  for (ole::LONG bad : {0, 3, -1}) {
    CallResult result = Get("innames", {I4(bad)});
    EXPECT_EQ(result.status, ole::DISP_E_EXCEPTION);
    EXPECT_NE(result.description.find("1 to 2"), std::string::npos) << result.description;
  }
  // The value 1 would be a valid input number, but a floating-point variant is refused rather than
  // converted.
  ole::VARIANT real = Empty();
  real.vt = ole::VT_R8;
  real.dblVal = 1;
  CallResult kind = Get("innames", {real});
  EXPECT_EQ(kind.status, ole::DISP_E_EXCEPTION);
  EXPECT_NE(kind.description.find("VT_R8 came"), std::string::npos) << kind.description;
  EXPECT_EQ(Get("numinputs", {I4(1)}).status, ole::DISP_E_EXCEPTION);

  // A second open replaces the current model without a closing step, and the members then describe
  // the new one.
  ASSERT_EQ(Open(kFixtures + "/prediction.md"), 0);
  EXPECT_EQ(Get("formula").Text(), "Close * 2 + 1");
  EXPECT_EQ(Get("IsTradingStrategy").value.boolVal, ole::VARIANT_FALSE);
  EXPECT_EQ(Get("MissingValue").value.dblVal, -999999.0);
  EXPECT_EQ(Get("innames", {I4(1)}).Text(), "Close");
}

// x / y over six rows: a division by zero and 0 / 0 give missing outputs.
struct RatioTable {
  ole::LONG rows = 6;
  TestArray inputs{{6, 2}};
  // The outputs start at 7, which is not among the expected results, so an element that Predict
  // leaves alone can be recognised.
  TestArray outputs{{6, 3}, 7.0};
  TestArray open{{6}};
  RatioTable() {
    // Divided row by row, these give 2, infinity, -3, NaN, 0.5 and 3. Rows 2 and 4 therefore have
    // no finite output.
    const double x[] = {4, 1, -3, 0, 1, 3};
    const double y[] = {2, 0, 1, 0, 2, 1};
    const double prices[] = {10, 11, 13, 12, 15, 14};
    for (std::size_t r = 1; r <= 6; ++r) {
      inputs.At(r, 1) = x[r - 1];
      inputs.At(r, 2) = y[r - 1];
      open.At(r) = prices[r - 1];
    }
  }
};

TEST_P(ServerTest, PredictWritesOutputsSignalsAndEquity) {
  ASSERT_EQ(Open(kFixtures + "/ratio.md"), 0);
  RatioTable t;
  // The row count goes by reference, as do the arrays, and the check below makes sure the server
  // does not change it.
  CallResult result = Method("Predict", {I4Ref(&t.rows), t.inputs.ByRef(), t.outputs.ByRef(), t.open.ByRef()});
  ASSERT_EQ(result.status, ole::S_OK) << result.description;
  EXPECT_EQ(t.rows, 6);
  const double output[] = {2, -99, -3, -99, 0.5, 3};
  // The 0.5 in row 5 gives no signal while 2 and 3 do, so a positive output alone is not enough
  // for a long signal in this model.
  const double signal[] = {1, 0, -1, 0, 0, 1};
  // Long from the open of row 2, short from the open of row 4, held through row 6.
  const double equity[] = {0, 0, 2, 1, -2, -1};
  for (std::size_t r = 1; r <= 6; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(t.outputs.At(r, 1), output[r - 1]);
    EXPECT_EQ(t.outputs.At(r, 2), signal[r - 1]);
    EXPECT_EQ(t.outputs.At(r, 3), equity[r - 1]);
  }
  EXPECT_TRUE(t.outputs.GuardsIntact());
  EXPECT_TRUE(t.inputs.GuardsIntact());
}

// A client may run with invalid operations and division by zero trapping; rows
// that divide by zero must not stop it, and its settings must survive the call.
// Guards against: a row dividing by zero killing a caller that traps, or the call changing the caller's settings.
TEST_P(ServerTest, PredictKeepsTheCallersFloatingPointTraps) {
  ASSERT_EQ(Open(kFixtures + "/ratio.md"), 0);
  RatioTable t;
  // From here an invalid operation or a division by zero in this process raises SIGFPE instead of
  // quietly giving NaN or infinity. The model is opened beforehand, so only the Predict call runs
  // under these settings.
  feenableexcept(FE_INVALID | FE_DIVBYZERO);
  const ole::HRESULT status =
      Method("Predict", {I4Ref(&t.rows), t.inputs.ByRef(), t.outputs.ByRef(), t.open.ByRef()}).status;
  // The traps are read before they are switched off, and switched off before the checks, so that
  // neither the checks nor later tests run with them enabled.
  const int traps = fegetexcept();
  fedisableexcept(FE_ALL_EXCEPT);
  EXPECT_EQ(status, ole::S_OK);
  EXPECT_EQ(traps & (FE_INVALID | FE_DIVBYZERO), FE_INVALID | FE_DIVBYZERO);
  EXPECT_EQ(t.outputs.At(2, 1), -99);
  EXPECT_EQ(t.outputs.At(4, 1), -99);
}

TEST_P(ServerTest, PredictWithoutOpenPricesLeavesTheEquityColumn) {
  ASSERT_EQ(Open(kFixtures + "/ratio.md"), 0);
  RatioTable t;
  const auto inputsBefore = t.inputs.Snapshot();
  ASSERT_EQ(Method("Predict", {I4Ref(&t.rows), t.inputs.ByRef(), t.outputs.ByRef()}).status, ole::S_OK);
  // Without prices there is nothing to compute equity from, so the third column keeps its starting
  // 7 while the first two are written as usual.
  for (std::size_t r = 1; r <= 6; ++r) EXPECT_EQ(t.outputs.At(r, 3), 7.0);
  EXPECT_EQ(t.outputs.At(1, 1), 2);
  EXPECT_EQ(t.outputs.At(3, 2), -1);
  EXPECT_EQ(t.inputs.Snapshot(), inputsBefore);
  EXPECT_TRUE(t.outputs.GuardsIntact());
}

TEST_P(ServerTest, PredictOfAPredictionModelGivesNoSignals) {
  ASSERT_EQ(Open(kFixtures + "/prediction.md"), 0);
  ole::LONG rows = 3;
  TestArray inputs({3, 1});
  // The starting value of 5 shows that signal and equity are really written as 0, even for a model
  // without rules and with open prices supplied.
  TestArray outputs({3, 3}, 5.0);
  TestArray open({3});
  // The comma joins two assignments into one loop body. The formula doubles the input and adds 1,
  // so inputs 1, 2 and 3 must give 3, 5 and 7.
  for (std::size_t r = 1; r <= 3; ++r) inputs.At(r) = static_cast<double>(r), open.At(r) = static_cast<double>(r * r);
  ASSERT_EQ(Method("Predict", {I4Ref(&rows), inputs.ByRef(), outputs.ByRef(), open.ByRef()}).status, ole::S_OK);
  for (std::size_t r = 1; r <= 3; ++r) {
    EXPECT_EQ(outputs.At(r, 1), 2.0 * static_cast<double>(r) + 1);
    EXPECT_EQ(outputs.At(r, 2), 0);
    EXPECT_EQ(outputs.At(r, 3), 0);
  }
}

// Guards against: a call over no rows, or fewer rows than the arrays hold, failing or writing past the rows.
TEST_P(ServerTest, PredictOverNoRowsOrFewerRowsThanTheArrays) {
  ASSERT_EQ(Open(kFixtures + "/ratio.md"), 0);
  ole::LONG none = 0;
  TestArray emptyInputs({0, 2});
  TestArray emptyOutputs({0, 3});
  TestArray emptyOpen({0});
  // An array with no elements may come without data, and with zero rows that is accepted. The same
  // null pointer is refused for six rows in WrongPredictCallsFailAndWriteNothing.
  emptyInputs.Get()->pvData = nullptr;
  emptyOutputs.Get()->pvData = nullptr;
  EXPECT_EQ(Method("Predict", {I4Ref(&none), emptyInputs.ByRef(), emptyOutputs.ByRef(), emptyOpen.ByRef()}).status,
            ole::S_OK);

  RatioTable t;
  // The row count may be smaller than the arrays. Columns still lie six elements apart, by the
  // arrays' own bounds: y of row 2 is element 1 + 6 * 1 = 7, counting from 0.
  t.rows = 2;
  ASSERT_EQ(Method("Predict", {I4Ref(&t.rows), t.inputs.ByRef(), t.outputs.ByRef(), t.open.ByRef()}).status, ole::S_OK);
  EXPECT_EQ(t.rows, 2);
  EXPECT_EQ(t.outputs.At(2, 1), -99);
  EXPECT_EQ(t.outputs.At(3, 1), 7.0);  // beyond rows: untouched
  EXPECT_EQ(t.outputs.At(3, 3), 7.0);
}

struct WrongCall {
  const char* name;
  // Gets both the table and the argument list, so a case can damage an argument or the array
  // descriptor behind it.
  std::function<void(RatioTable&, std::vector<ole::VARIANT>&)> spoil;
  const char* description;
};

// Guards against: a call with wrong arguments writing into the caller's arrays before it fails.
TEST_P(ServerTest, WrongPredictCallsFailAndWriteNothing) {
  ASSERT_EQ(Open(kFixtures + "/ratio.md"), 0);
  ole::BSTR text = ole::SysAllocString(u"6");
  // The arrays are declared outside the loop because the variants made from them hold pointers
  // into them and must remain valid during each call.
  TestArray wrongKind({6, 2});
  TestArray oneDim({6});
  TestArray threeInputs({6, 3});
  TestArray twoOutputs({6, 2});
  TestArray shortOpen({5});
  TestArray twoDimOpen({6, 1});
  TestArray zeroBased({6, 2});
  // A descriptor stores its dimensions last first, so index 1 of two is the row dimension. Its
  // bounds become 0 to 5 while the columns remain 1 to 2.
  zeroBased.Get()->rgsabound[1].lLbound = 0;
  TestArray narrow({6, 2});
  narrow.Get()->cbElements = 4;
  TestArray noData({6, 2});
  noData.Get()->pvData = nullptr;
  TestArray bstrs({6, 2});
  // The variant still says doubles, but the descriptor's feature flag says strings. The server has
  // to look at both.
  bstrs.Get()->fFeatures = ole::FADF_BSTR;
  ole::LONG negative = -1;
  ole::LONG tooMany = 7;

  // Arguments are numbered in call order: 0 rows, 1 inputs, 2 outputs, 3 open prices. Each
  // expected text is a piece of the error that tells which argument is wrong and, where it helps,
  // what came instead.
  const WrongCall cases[] = {
      {"two arguments",
       [](RatioTable&, auto& a) {
         a.pop_back();
         a.pop_back();
       },
       "3 or 4 arguments (rows, inputs, outputs and optionally open prices); 2 arguments came"},
      {"five arguments", [](RatioTable& t, auto& a) { a.push_back(t.open.ByRef()); }, "5 arguments came"},
      {"rows as text",
       [&](RatioTable&, auto& a) {
         a[0] = Empty();
         a[0].vt = ole::VT_BSTR;
         a[0].bstrVal = text;
       },
       "rows): expected an integer"},
      {"rows negative", [&](RatioTable&, auto& a) { a[0] = I4Ref(&negative); }, "0 or more rows; -1 came"},
      {"rows beyond the arrays", [&](RatioTable&, auto& a) { a[0] = I4Ref(&tooMany); },
       "expected bounds [1..7, 1..2] for 7 rows; [1..6, 1..2] came"},
      {"inputs not doubles",
       [&](RatioTable&, auto& a) {
         // The array itself holds doubles. Only the variant's type is changed, which is enough for
         // the call to be refused.
         a[1] = wrongKind.ByRef();
         a[1].vt = ole::VT_ARRAY | ole::VT_I4 | ole::VT_BYREF;
       },
       "VT_ARRAY|VT_I4|VT_BYREF came"},
      {"inputs one dimension", [&](RatioTable&, auto& a) { a[1] = oneDim.ByRef(); }, "an array of 1 dimension came"},
      {"inputs too many columns", [&](RatioTable&, auto& a) { a[1] = threeInputs.ByRef(); }, "[1..6, 1..3] came"},
      {"inputs from 0", [&](RatioTable&, auto& a) { a[1] = zeroBased.ByRef(); }, "[0..5, 1..2] came"},
      {"inputs 4-byte elements", [&](RatioTable&, auto& a) { a[1] = narrow.ByRef(); }, "4 bytes"},
      {"inputs without data", [&](RatioTable&, auto& a) { a[1] = noData.ByRef(); }, "no data"},
      {"inputs of strings", [&](RatioTable&, auto& a) { a[1] = bstrs.ByRef(); }, "not numbers"},
      {"inputs null reference", [](RatioTable&, auto& a) { a[1].pparray = nullptr; }, "reference is null"},
      {"outputs two columns", [&](RatioTable&, auto& a) { a[2] = twoOutputs.ByRef(); },
       "[1..6, 1..3] for 6 rows; [1..6, 1..2] came"},
      {"outputs inside the inputs", [](RatioTable& t, auto&) { t.outputs.Get()->pvData = t.inputs.Data(); },
       "shares memory"},
      {"open prices short", [&](RatioTable&, auto& a) { a[3] = shortOpen.ByRef(); }, "[1..5] came"},
      {"open prices two dimensions", [&](RatioTable&, auto& a) { a[3] = twoDimOpen.ByRef(); }, "1 dimension"},
      {"open prices by value", [](RatioTable&, auto& a) { a[3] = I4(1); }, "open prices): expected an array"},
  };
  for (const WrongCall& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table for each case keeps one case's damage, such as a redirected data pointer, out
    // of the next.
    RatioTable t;
    std::vector<ole::VARIANT> args{I4Ref(&t.rows), t.inputs.ByRef(), t.outputs.ByRef(), t.open.ByRef()};
    c.spoil(t, args);
    // The snapshots include the guard elements, so comparing them also reveals a write just
    // outside the data.
    const auto before = t.outputs.Snapshot();
    const auto inputsBefore = t.inputs.Snapshot();
    CallResult result = Method("Predict", args);
    EXPECT_EQ(result.status, ole::DISP_E_EXCEPTION);
    EXPECT_EQ(result.source, "Velvorn_Runtime.DLL");
    EXPECT_NE(result.description.find(c.description), std::string::npos) << result.description;
    EXPECT_EQ(t.outputs.Snapshot(), before);
    // In the case where the outputs point into the inputs, a write would land in the inputs'
    // storage, so the outputs alone would not show it.
    EXPECT_EQ(t.inputs.Snapshot(), inputsBefore);
    // A refused call must not leave the caller's array locked, because a locked array cannot be
    // destroyed or resized by its owner.
    EXPECT_EQ(t.outputs.Get()->cLocks, 0u);
  }
  ole::SysFreeString(text);
}

// The shipped example must open and read columns that the example data has.
// Guards against: a shipped example model that names columns the example data does not have.
TEST_P(ServerTest, TheExampleModelOpensOverTheExampleData) {
  ASSERT_EQ(Open(std::string(VELVORN_EXAMPLES) + "/qqqq.md"), 0) << Get("LastError").Text();
  EXPECT_EQ(Get("IsTradingStrategy").value.boolVal, ole::VARIANT_TRUE);
  std::ifstream data(std::string(VELVORN_EXAMPLES) + "/qqqq.csv");
  std::string headings;
  std::getline(data, headings);
  const ole::LONG count = Get("numinputs").value.lVal;
  // The arrays below are four columns wide, so another input count has to stop the test here.
  ASSERT_EQ(count, 4);
  for (ole::LONG i = 1; i <= count; ++i) {
    const std::string name = Get("innames", {I4(i)}).Text();
    // The quotes are part of the search, so Close cannot be found inside a longer heading such as
    // "Adj Close".
    EXPECT_NE(headings.find("\"" + name + "\""), std::string::npos) << name;
  }

  // One bar closing in the upper quarter of its range on heavy volume, one flat bar.
  ole::LONG rows = 2;
  TestArray inputs({2, 4});
  TestArray outputs({2, 3});
  const double bar[2][4] = {{102, 98, 101, 2000000}, {100, 100, 100, 500000}};
  for (std::size_t r = 1; r <= 2; ++r)
    for (std::size_t i = 1; i <= 4; ++i) inputs.At(r, i) = bar[r - 1][i - 1];
  ASSERT_EQ(Method("Predict", {I4Ref(&rows), inputs.ByRef(), outputs.ByRef()}).status, ole::S_OK);
  // The first bar has a range of 102 - 98 = 4, and its close lies 3 above the low and 1 below the
  // high. That gives 101 + 0.25 * 4 * 2 / 4 = 101.5. The second bar has no range to divide by, so
  // its output is the missing marker and it gives no signal.
  EXPECT_DOUBLE_EQ(outputs.At(1, 1), 101 + 0.25 * 4 * (3.0 - 1.0) / 4);
  EXPECT_EQ(outputs.At(1, 2), 1);
  EXPECT_EQ(outputs.At(2, 1), -999999);
  EXPECT_EQ(outputs.At(2, 2), 0);
}

// Guards against: named arguments taken silently as arguments by position.
TEST_P(ServerTest, NamedArgumentsAreRefused) {
  ASSERT_EQ(Open(kFixtures + "/ratio.md"), 0);
  ole::VARIANT arg = I4(1);
  ole::DISPID named = 1;
  // Built by hand because the fixture's Call never passes named arguments. By position the same
  // value would be a valid input number, so only the naming can cause the refusal.
  ole::DISPPARAMS params{&arg, &named, 1, 1};
  ole::VARIANT result = Empty();
  EXPECT_EQ(server_->Invoke(Id("innames"), ole::GUID_NULL, 0, G, &params, &result, nullptr, nullptr),
            ole::DISP_E_NONAMEDARGS);
}

// Without this the parameterised tests would have no values to run with. The last argument puts
// the kind's name into the test name, so a failure shows which server it came from.
INSTANTIATE_TEST_SUITE_P(Kinds, ServerTest, ::testing::ValuesIn(kServerKinds),
                         [](const ::testing::TestParamInfo<ServerKind>& kind) { return kind.param.name; });

}  // namespace
}  // namespace velvorn::test
