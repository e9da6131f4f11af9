// Cancel in the progress window of the window's loads and saves: the start-up
// load, a file opened, reloaded or dropped, and a save, each cancelled at the
// window's first step and at its last, leave the window and the files as they
// were, with no box.

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/arguments.h"
#include "app/filecommands.h"
#include "app/mainform.h"
#include "app/program.h"
#include "example_directory.h"
#include "gui_support.h"
#include "program_inspection.h"
#include "vcl/forms.h"
#include "vcl/stdctrls.h"

namespace {

using namespace vcl;
using namespace std::chrono_literals;

constexpr const char* kSmallData =
    "Date,Open,High,Low,Close,Volume\n"
    "2020-01-02,10,12,9,11,1000\n"
    "2020-01-03,11,13,10,12,2000\n";
constexpr const char* kRangeModel =
    "VELVORN MODEL 1\n"
    "kind = prediction\n"
    "input High\n"
    "input Low\n"
    "formula = High - Low\n";

void WriteFile(const std::string& name, const std::string& bytes) { std::ofstream(name, std::ios::binary) << bytes; }

std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> FilesHere() {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(".")) names.insert(entry.path().filename().string());
  return names;
}

// What the window shows, cell for cell, with the grid's shape.
struct Shown {
  std::vector<std::vector<std::string>> cells;
  std::vector<int> colWidths;
  int headingHeight;
  AnsiString dataFile, numRows, modelFile, formula;
  std::vector<AnsiString> inputs;
  bool fireEnabled;
  bool operator==(const Shown&) const = default;
};

Shown WhatIsShown() {
  const TStringGrid& grid = *Form1->StringGrid1;
  Shown shown{{},
              {},
              grid.RowHeights(0),
              Form1->lblDataFile->Caption(),
              Form1->lblNumRows->Caption(),
              Form1->lblModelFile->Caption(),
              Form1->lblFormula->Caption(),
              {},
              Form1->cmdFireVelvorn->Enabled()};
  for (int r = 0; r < grid.RowCount(); ++r) {
    shown.cells.emplace_back();
    for (int c = 0; c < grid.ColCount(); ++c) shown.cells.back().push_back(grid.Cells(c, r));
  }
  for (int c = 0; c < grid.ColCount(); ++c) shown.colWidths.push_back(grid.ColWidths(c));
  for (int i = 0; i < Form1->lstInputs->Items().Count(); ++i)
    shown.inputs.push_back(Form1->lstInputs->Items().Strings(i));
  return shown;
}

// When in the work Cancel is pressed: at the window's first step ("0 of n"),
// once nothing has changed yet, or at its last ("n of n"), once every line is
// read or every row written.
enum class At { kFirstStep, kLastStep };

bool IsStep(const QString& lines, At at) {
  const QStringList words = lines.split(' ');
  if (words.size() < 3) return false;
  return at == At::kFirstStep ? words[0] == "0" : words[0] == words[2];
}

// While it lives, every load and save shows its progress window at once, and
// Cancel is pressed in it, as the user would, at the step given.
class CancelAt {
 public:
  explicit CancelAt(At at) : at_(at) {
    FileProgressDelay = 0ms;
    QObject::connect(&timer_, &QTimer::timeout, [this] { Look(); });
    timer_.start(0);
  }
  ~CancelAt() { FileProgressDelay = TLoadProgress::DefaultDelay; }
  CancelAt(const CancelAt&) = delete;
  CancelAt& operator=(const CancelAt&) = delete;

  int Pressed() const { return pressed_; }

 private:
  void Look() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
      if (window->objectName() != "LoadProgress" || !window->isVisible() || window == pressedIn_) continue;
      const auto* lines = window->findChild<QLabel*>("lines");
      if (lines == nullptr || !IsStep(lines->text(), at_)) continue;
      auto* cancel = window->findChild<QPushButton*>("cancel");
      QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                        cancel->mapTo(window, cancel->rect().center()));
      pressedIn_ = window;
      ++pressed_;
    }
  }

  At at_;
  QTimer timer_;
  QPointer<QWidget> pressedIn_;
  int pressed_ = 0;
};

struct AtCase {
  const char* name;
  At at;
};
const std::vector<AtCase> kSteps = {{"first step", At::kFirstStep}, {"last step", At::kLastStep}};

// Guards against: a cancelled start-up load leaving rows, a count or a model behind, or reported as a failure.
TEST(CancelLoad, AtStartUpLeavesTheWindowAsALoadThatNeverRan) {
  InExampleDirectory dir;
  // The window when the data file cannot be opened, the report aside.
  Shown neverRan;
  std::filesystem::rename("qqqq.csv", "kept.csv");
  {
    ModalBoxWatcher watcher;
    RunInspecting({}, [&] { neverRan = WhatIsShown(); });
    ASSERT_EQ(watcher.Seen().size(), 1u);
  }
  std::filesystem::rename("kept.csv", "qqqq.csv");
  ASSERT_EQ(neverRan.numRows, "222");
  ASSERT_FALSE(neverRan.fireEnabled);

  for (const AtCase& step : kSteps) {
    SCOPED_TRACE(step.name);
    ModalBoxWatcher watcher;
    CancelAt cancel(step.at);
    RunInspecting({}, [&] { EXPECT_TRUE(WhatIsShown() == neverRan); });
    EXPECT_EQ(cancel.Pressed(), 1);
    EXPECT_TRUE(watcher.Seen().empty()) << watcher.Seen().front().text.toStdString();
  }
}

// Guards against: a cancelled open, reload or drop changing the grid, the labels or the model, or showing a box.
TEST(CancelLoad, OfAFileOpenedReloadedOrDroppedLeavesTheWindowAsItWas) {
  InExampleDirectory dir;
  WriteFile("small.csv", kSmallData);
  WriteFile("range.md", kRangeModel);
  struct Command {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Command> commands = {
      {"open", [] { EXPECT_FALSE(Form1->Files->OpenDataFile("small.csv")); }},
      {"reload", [] { Form1->Files->ReloadBoth(); }},
      {"drop",
       [] {
         Form1->Files->OpenFiles({"small.csv", "range.md"});
       }},
  };
  ModalBoxWatcher watcher;
  RunInspecting({}, [&] {
    const Shown before = WhatIsShown();
    ASSERT_TRUE(before.fireEnabled);
    // What a reload would read now differs from what the window shows.
    WriteFile("qqqq.csv", kSmallData);
    WriteFile("qqqq.md", kRangeModel);
    for (const AtCase& step : kSteps) {
      for (const Command& command : commands) {
        SCOPED_TRACE(std::string(command.name) + " cancelled at the " + step.name);
        CancelAt cancel(step.at);
        command.run();
        EXPECT_EQ(cancel.Pressed(), 1);
        EXPECT_TRUE(WhatIsShown() == before);
      }
    }
    // Not cancelled, the same commands change the window.
    EXPECT_TRUE(Form1->Files->OpenDataFile("small.csv"));
    EXPECT_EQ(Form1->lblNumRows->Caption(), "2");
  });
  EXPECT_TRUE(watcher.Seen().empty()) << watcher.Seen().front().text.toStdString();
}

// Guards against: a cancelled save replacing the target or leaving its file beside it.
TEST(CancelSave, LeavesTheTargetByteForByteAndNothingBeside) {
  InExampleDirectory dir;
  const std::string target = std::filesystem::absolute("results.csv").string();
  const std::string old = "an earlier save\n";
  ModalBoxWatcher watcher;
  RunInspecting({}, [&] {
    for (const AtCase& step : kSteps) {
      SCOPED_TRACE(step.name);
      WriteFile(target, old);
      const std::set<std::string> files = FilesHere();
      CancelAt cancel(step.at);
      EXPECT_FALSE(Form1->Files->SaveResults(target));
      EXPECT_EQ(cancel.Pressed(), 1);
      EXPECT_EQ(ReadFile(target), old);
      EXPECT_EQ(FilesHere(), files);
    }
    EXPECT_TRUE(Form1->Files->SaveResults(target));
    EXPECT_NE(ReadFile(target), old);
  });
  EXPECT_TRUE(watcher.Seen().empty()) << watcher.Seen().front().text.toStdString();
}

}  // namespace
