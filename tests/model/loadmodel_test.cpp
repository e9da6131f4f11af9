// Opening a model: the three outcomes, the error boxes, and exactly the calls
// the server sees.

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include <QWidget>

#include <gtest/gtest.h>

#include "gui_support.h"
#include "model_fixture.h"
#include "tests/support/expect_failure.h"

namespace {

using scripted::Value;
using vcl::AnsiString;

using Names = std::vector<std::string>;

struct OpenRow {
  const char* name;
  Value status;
  const char* box;  // nullptr: no box
  Names calls;
};

class OpenStatus : public ::testing::TestWithParam<OpenRow> {};

// Guards against: a failed open followed by calls on a model that is not open, or the wrong box for its status.
TEST_P(OpenStatus, ShowsTheBoxForTheStatusAndCallsNothingMore) {
  const OpenRow& row = GetParam();
  ModelTest test;
  test.server->Answer("OpenModel", row.status);
  test.server->SetInputs({"High"});
  ModalBoxWatcher watcher;

  LoadModel(test.window.Controls(), "qqqq.md");

  // The record holds lookups of unknown names too: after a non-zero status
  // nothing at all follows OpenModel.
  EXPECT_EQ(test.server->CallNames(), row.calls);
  EXPECT_EQ(test.server->lookups, row.calls);
  if (row.box) {
    ASSERT_EQ(watcher.Seen().size(), 1u);
    EXPECT_EQ(watcher.Seen()[0].title, "Error");
    EXPECT_EQ(watcher.Seen()[0].text.toStdString(), row.box);
    // The status says all the client knows: no details, no details button.
    EXPECT_EQ(watcher.Seen()[0].details, "");
    EXPECT_FALSE(watcher.Seen()[0].hasDetailsButton);
    EXPECT_EQ(watcher.Seen()[0].buttons, QStringList{"OK"});
    EXPECT_EQ(test.window.lblFormula->Caption(), "lblFormula");
    EXPECT_TRUE(test.window.InputItems().empty());
    EXPECT_FALSE(test.window.cmdFireVelvorn->Enabled());
  } else {
    EXPECT_TRUE(watcher.Seen().empty());
    EXPECT_EQ(test.window.lblFormula->Caption(), "Predicted = Close");
    EXPECT_TRUE(test.window.cmdFireVelvorn->Enabled());
  }
  EXPECT_FALSE(ModelServer.IsEmpty());
}

const Names kOpened = {"OpenModel", "formula", "numinputs", "numinputs", "innames", "IsTradingStrategy"};

INSTANTIATE_TEST_SUITE_P(
    Statuses, OpenStatus,
    ::testing::Values(OpenRow{"Opened", Value::I4(0), nullptr, kOpened},
                      OpenRow{"EmptyReadsAsOpened", Value::Empty(), nullptr, kOpened},
                      OpenRow{"NotFound", Value::I4(2), "File not found: qqqq.md.", {"OpenModel"}},
                      OpenRow{"One", Value::I4(1), "Not a valid model file: qqqq.md.", {"OpenModel"}},
                      OpenRow{"Three", Value::I4(3), "Not a valid model file: qqqq.md.", {"OpenModel"}},
                      OpenRow{"MinusOne", Value::I4(-1), "Not a valid model file: qqqq.md.", {"OpenModel"}}),
    [](const auto& row) { return std::string(row.param.name); });

// Guards against: a missing server giving a cascade of boxes instead of the one that says it could not be created.
TEST(LoadModel, WithoutARegisteredServerShowsTheCreationBoxOnly) {
  scripted::TempClassRegistry registry;  // empty: nothing is registered
  ModelWindow window;
  vcl::Screen->SetCursor(vcl::crHourGlass);
  vcl::TCursor cursorDuringBox = vcl::crHourGlass;
  ModalBoxWatcher watcher([&](QWidget* box) {
    cursorDuringBox = vcl::Screen->Cursor();
    box->close();
  });

  LoadModel(window.Controls(), "qqqq.md");

  ASSERT_EQ(watcher.Seen().size(), 1u);
  EXPECT_EQ(watcher.Seen()[0].text.toStdString(),
            "An instance of the Velvorn_Runtime.DLL OLE Automation class could not be created.");
  EXPECT_EQ(watcher.Seen()[0].details.toStdString(), "Velvorn_Runtime.DLL is not registered");
  EXPECT_TRUE(watcher.Seen()[0].hasDetailsButton);
  EXPECT_EQ(cursorDuringBox, vcl::crDefault);
  EXPECT_TRUE(ModelServer.IsEmpty());
  EXPECT_EQ(window.lblFormula->Caption(), "lblFormula");
  EXPECT_FALSE(window.cmdFireVelvorn->Enabled());
}

// Guards against: a factory that refuses to create the server taken for a server created, and called.
TEST(LoadModel, ARefusingFactoryIsACreationFailure) {
  ModelTest test;
  test.server->createStatus = ole::E_OUTOFMEMORY;
  ModalBoxWatcher watcher;

  LoadModel(test.window.Controls(), "qqqq.md");

  ASSERT_EQ(watcher.Seen().size(), 1u);
  // The text says nothing of the failure's own message; the details give
  // the factory's own status, as no step before it failed.
  EXPECT_EQ(watcher.Seen()[0].text.toStdString(),
            "An instance of the Velvorn_Runtime.DLL OLE Automation class could not be created.");
  EXPECT_EQ(watcher.Seen()[0].details.toStdString(), "Not enough storage is available to complete this operation");
  EXPECT_TRUE(ModelServer.IsEmpty());
  EXPECT_TRUE(test.server->calls.empty());
}

// Each case breaks one step between the identifier and a created object; the
// box's text is its own alone, and its details name the reason.
struct ReasonRow {
  const char* name;
  // Breaks the step in the test's registry and gives the details.
  std::function<std::string(ModelTest&)> prepare;
};

void PrintTo(const ReasonRow& row, std::ostream* out) { *out << row.name; }

constexpr const char* kNotCreated = "An instance of the Velvorn_Runtime.DLL OLE Automation class could not be created.";

// Registers a copy of the scripted server in a new directory of the registry's
// with the given mode; returns the copy's path.
std::string RegisterCopyIn(ModelTest& test, const std::string& subdirectory, mode_t mode) {
  const std::string directory = test.registry.Directory() + "/" + subdirectory;
  mkdir(directory.c_str(), 0700);
  const std::string copy = directory + "/libserver.so";
  std::ifstream in(scripted::ScriptedServer::LibraryPath(), std::ios::binary);
  std::ofstream(copy, std::ios::binary) << in.rdbuf();
  chmod(copy.c_str(), 0755);
  chmod(directory.c_str(), mode);
  test.registry.Register("Velvorn_Runtime", "Velvorn_Runtime.DLL", scripted::kClsidText, copy);
  return copy;
}

class CreationCause : public ::testing::TestWithParam<ReasonRow> {};

// Guards against: the cause of a failed creation lost, or crowded into the box's text.
TEST_P(CreationCause, IsInTheDetailsAndNotInTheText) {
  const ReasonRow& row = GetParam();
  ModelTest test;
  std::remove((test.registry.Directory() + "/scripted.class").c_str());
  const std::string reason = row.prepare(test);
  ModalBoxWatcher watcher;
  ::testing::internal::CaptureStderr();

  LoadModel(test.window.Controls(), "qqqq.md");

  const std::string reported = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(watcher.Seen().size(), 1u);
  EXPECT_EQ(watcher.Seen()[0].text.toStdString(), kNotCreated);
  EXPECT_EQ(watcher.Seen()[0].details.toStdString(), reason);
  EXPECT_TRUE(watcher.Seen()[0].hasDetailsButton);
  // What goes to standard error stays as it was: the same reason, once.
  if (reason.find("is not registered") == std::string::npos) {
    EXPECT_NE(reported.find("ole: " + reason + "\n"), std::string::npos) << reported;
  }
  EXPECT_TRUE(ModelServer.IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, CreationCause,
    ::testing::Values(ReasonRow{"RegistryInADirectoryOthersMayWrite",
                                [](ModelTest& test) {
                                  test.registry.RegisterScriptedServer("Velvorn_Runtime.DLL");
                                  chmod(test.registry.Directory().c_str(), 0777);
                                  return "refusing " + test.registry.Directory() + "/scripted.class: the directory " +
                                         test.registry.Directory() + " may be written by others";
                                }},
                      ReasonRow{"LibraryInADirectoryOthersMayWrite",
                                [](ModelTest& test) {
                                  const std::string copy = RegisterCopyIn(test, "open", 0777);
                                  return "refusing " + copy + " (registered in " + test.registry.Directory() +
                                         "/Velvorn_Runtime.class): the directory " + test.registry.Directory() +
                                         "/open may be written by others";
                                }},
                      ReasonRow{"LibraryMissing",
                                [](ModelTest& test) {
                                  const std::string absent = test.registry.Directory() + "/absent.so";
                                  test.registry.Register("Velvorn_Runtime", "Velvorn_Runtime.DLL", scripted::kClsidText,
                                                         absent);
                                  return "cannot load " + absent + " (registered in " + test.registry.Directory() +
                                         "/Velvorn_Runtime.class): no such file";
                                }},
                      ReasonRow{"EntryPointMissing",
                                [](ModelTest& test) {
                                  test.registry.Register("Velvorn_Runtime", "Velvorn_Runtime.DLL", scripted::kClsidText,
                                                         OLE_FIXTURE_NO_ENTRY_POINT);
                                  return std::string(OLE_FIXTURE_NO_ENTRY_POINT) +
                                         " is not an in-process server: it does not export DllGetClassObject";
                                }}),
    [](const auto& row) { return std::string(row.param.name); });

// A server that offers more than the contract (the built server's LastError,
// here scripted to answer) is asked nothing beyond it: the box after a
// non-zero status is the status's alone, without the file's line.
// Guards against: a failed open followed by a call the server need not offer, its answer put in the box.
TEST(LoadModel, AsksNothingOutsideTheContractAfterAFailedOpen) {
  ModelTest test;
  test.server->Answer("OpenModel", Value::I4(17));
  test.server->Answer("LastError", Value::Text("line 4: formula: unexpected \")\" at 7"));
  ModalBoxWatcher watcher;

  LoadModel(test.window.Controls(), "qqqq.md");

  EXPECT_EQ(test.server->CallNames(), Names{"OpenModel"});
  EXPECT_EQ(test.server->lookups, Names{"OpenModel"});
  ASSERT_EQ(watcher.Seen().size(), 1u);
  EXPECT_EQ(watcher.Seen()[0].text.toStdString(), "Not a valid model file: qqqq.md.");
  EXPECT_EQ(watcher.Seen()[0].details, "");
  EXPECT_FALSE(watcher.Seen()[0].hasDetailsButton);
}

// The record the tests above rely on: a name the server does not know is a
// call like any other, so a test of "only OpenModel" would see it.
TEST(LoadModel, TheScriptedServerRecordsACallOfAnUnknownName) {
  ModelTest test;
  LoadModel(test.window.Controls(), "qqqq.md");
  ASSERT_FALSE(ModelServer.IsEmpty());
  test.server->calls.clear();
  EXPECT_THROW_MSG(ModelServer.OleMember("LastError"), ole::EOleError,
                   "Method 'LastError' not supported by automation object");
  EXPECT_EQ(test.server->CallNames(), Names{"LastError"});
  EXPECT_TRUE(test.server->calls.at(0).unknownName);
}

// Guards against: the busy cursor still showing over the error box of a failed open.
TEST(LoadModel, NamesTheFileAsPassedAndResetsTheCursorBeforeTheBox) {
  ModelTest test;
  test.server->Answer("OpenModel", Value::I4(2));
  vcl::Screen->SetCursor(vcl::crHourGlass);
  vcl::TCursor cursorDuringBox = vcl::crHourGlass;
  ModalBoxWatcher watcher([&](QWidget* box) {
    cursorDuringBox = vcl::Screen->Cursor();
    box->close();
  });

  LoadModel(test.window.Controls(), "../models/a b.md");

  ASSERT_EQ(watcher.Seen().size(), 1u);
  EXPECT_EQ(watcher.Seen()[0].text.toStdString(), "File not found: ../models/a b.md.");
  EXPECT_EQ(watcher.Seen()[0].details, "");
  EXPECT_EQ(cursorDuringBox, vcl::crDefault);
  const scripted::Call& open = test.server->calls.at(0);
  EXPECT_EQ(open.flags, ole::DISPATCH_METHOD);
  ASSERT_EQ(open.args.size(), 1u);
  EXPECT_EQ(open.args[0].vt, ole::VT_BSTR);
  EXPECT_EQ(open.args[0].value.text, "../models/a b.md");
}

TEST(LoadModel, ListsTheInputsInOrderWithTheFlagsOfEachMember) {
  ModelTest test;
  test.server->SetInputs({"High", "", "High"});  // duplicates and empty names are listed too

  LoadModel(test.window.Controls(), "qqqq.md");

  EXPECT_EQ(test.window.InputItems(), (Names{"High", "", "High"}));
  EXPECT_EQ(test.server->CallNames(), (Names{"OpenModel", "formula", "numinputs", "numinputs", "innames", "innames",
                                             "innames", "IsTradingStrategy"}));
  const auto& calls = test.server->calls;
  const ole::WORD both = ole::DISPATCH_METHOD | ole::DISPATCH_PROPERTYGET;
  EXPECT_EQ(calls[1].flags, both);
  EXPECT_EQ(calls[2].flags, both);
  EXPECT_EQ(calls[7].flags, both);
  for (int i = 1; i <= 3; ++i) {
    const scripted::Call& call = calls[static_cast<std::size_t>(3 + i)];
    EXPECT_EQ(call.flags, ole::DISPATCH_PROPERTYGET);
    ASSERT_EQ(call.args.size(), 1u);
    EXPECT_EQ(call.args[0].vt, ole::VT_I4);
    EXPECT_EQ(call.args[0].value.integer, i);
  }
  for (const scripted::Call& call : calls) {
    EXPECT_EQ(call.invokeLocale, 0u);
    EXPECT_TRUE(call.iidNull);
    EXPECT_TRUE(call.resultSupplied);
    EXPECT_EQ(call.namedArgs, 0u);
  }
}

struct InputCountRow {
  const char* name;
  Value count;
};

class NoInputs : public ::testing::TestWithParam<InputCountRow> {};

TEST_P(NoInputs, AskForNoNamesAndStillAskWhetherItTrades) {
  ModelTest test;
  test.server->Answer("numinputs", GetParam().count);
  test.server->Answer("IsTradingStrategy", Value::Bool(false));

  LoadModel(test.window.Controls(), "qqqq.md");

  EXPECT_EQ(test.server->CallNames(), (Names{"OpenModel", "formula", "numinputs", "IsTradingStrategy"}));
  EXPECT_TRUE(test.window.InputItems().empty());
  EXPECT_FALSE(test.window.cmdFireVelvorn->Enabled());
  EXPECT_EQ(test.window.lblFormula->Caption(), "Predicted = Close");
}

INSTANTIATE_TEST_SUITE_P(Counts, NoInputs,
                         ::testing::Values(InputCountRow{"Zero", Value::I4(0)},
                                           InputCountRow{"Negative", Value::I4(-4)},
                                           InputCountRow{"Empty", Value::Empty()}),
                         [](const auto& row) { return std::string(row.param.name); });

struct FormulaRow {
  const char* name;
  Value formula;
  const char* caption;  // nullptr: the addition fails
};

class FormulaValue : public ::testing::TestWithParam<FormulaRow> {};

TEST_P(FormulaValue, IsAppendedToThePrefixOrFails) {
  const FormulaRow& row = GetParam();
  ModelTest test;
  test.server->Answer("formula", row.formula);
  test.server->SetInputs({"High"});

  if (row.caption) {
    LoadModel(test.window.Controls(), "qqqq.md");
    EXPECT_EQ(test.window.lblFormula->Caption(), row.caption);
  } else {
    EXPECT_THROW(LoadModel(test.window.Controls(), "qqqq.md"), vcl::Exception);
    EXPECT_EQ(test.window.lblFormula->Caption(), "lblFormula");
    EXPECT_TRUE(test.window.InputItems().empty());
    EXPECT_FALSE(test.window.cmdFireVelvorn->Enabled());
    EXPECT_EQ(test.server->CallNames(), (Names{"OpenModel", "formula"}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FormulaValue,
    ::testing::Values(FormulaRow{"Text", Value::Text("(High + Low) / 2"), "Predicted = (High + Low) / 2"},
                      FormulaRow{"EmptyText", Value::Text(""), "Predicted = "},
                      FormulaRow{"Empty", Value::Empty(), "Predicted = "},
                      FormulaRow{"Number", Value::R8(1.5), nullptr}, FormulaRow{"Boolean", Value::Bool(true), nullptr},
                      FormulaRow{"Null", Value::Null(), nullptr}),
    [](const auto& row) { return std::string(row.param.name); });

// Guards against: Fire enabled on a model whose opening failed part-way through its calls.
TEST(LoadModel, AFailingCallAfterCreationLeavesWhatEarlierStepsDid) {
  ModelTest test;
  test.server->SetInputs({"High", "Low"});
  test.server->Raise("IsTradingStrategy", "No strategy.  ");

  EXPECT_THROW_MSG(LoadModel(test.window.Controls(), "qqqq.md"), ole::EOleException, "No strategy");
  EXPECT_EQ(test.window.lblFormula->Caption(), "Predicted = Close");
  EXPECT_EQ(test.window.InputItems(), (Names{"High", "Low"}));
  EXPECT_FALSE(test.window.cmdFireVelvorn->Enabled());
}

// Guards against: a member name the server rejects passing unreported, and the formula shown anyway.
TEST(LoadModel, ARejectedMemberNameIsReported) {
  ModelTest test;
  test.server->members["formula"].rejectName = true;

  EXPECT_THROW_MSG(LoadModel(test.window.Controls(), "qqqq.md"), ole::EOleError,
                   "Method 'formula' not supported by automation object");
  EXPECT_EQ(test.window.lblFormula->Caption(), "lblFormula");
}

}  // namespace
