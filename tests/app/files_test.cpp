// The window's own files: the command line, files dropped on the window, the
// grid's pop-up menu and its keys (open, reload, save, copy), a failed open
// leaving the window as it was, and the saved grid loading back.

#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/arguments.h"
#include "app/mainform.h"
#include "app/program.h"
#include "datagrid/layout.h"
#include "datagrid/loader.h"
#include "example_directory.h"
#include "gui_support.h"
#include "model/modelserver.h"
#include "program_inspection.h"
#include "vcl/forms.h"
#include "vcl/stdctrls.h"
#include "vcl/stringgrid/gridview.h"

namespace {

using namespace vcl;

constexpr const char* kSmallData =
    "Date,Open,High,Low,Close,Volume\n"
    "2020-01-02,10,12,9,11,1000\n"
    "2020-01-03,11,13,10,12,2000\n";
constexpr const char* kRangeModel =
    "# A model that predicts the day's range.\n"
    "VELVORN MODEL 1\n"
    "kind = prediction\n"
    "input High\n"
    "input Low\n"
    "formula = High - Low\n";
constexpr const char* kBadModel = "velvorn model 1\nkind = sideways\n";

void WriteFile(const std::string& name, const std::string& bytes) { std::ofstream(name, std::ios::binary) << bytes; }

std::vector<std::vector<std::string>> GridCells(const TStringGrid& grid) {
  std::vector<std::vector<std::string>> rows;
  for (int r = 0; r < grid.RowCount(); ++r) {
    rows.emplace_back();
    for (int c = 0; c < grid.ColCount(); ++c) rows.back().push_back(grid.Cells(c, r));
  }
  return rows;
}

// The cells as loading them from a saved file gives them: an empty cell is
// an empty field, which loads as " ".
std::vector<std::vector<std::string>> AsLoadedBack(std::vector<std::vector<std::string>> rows) {
  for (auto& row : rows)
    for (std::string& cell : row)
      if (cell.empty()) cell = " ";
  return rows;
}

// What the window shows, to compare before and after a command.
struct Shown {
  std::vector<std::vector<std::string>> cells;
  AnsiString dataFile, numRows, modelFile, formula;
  std::vector<AnsiString> inputs;
  bool fireEnabled;
  bool operator==(const Shown&) const = default;
};

Shown WhatIsShown() {
  Shown shown{GridCells(*Form1->StringGrid1),  Form1->lblDataFile->Caption(), Form1->lblNumRows->Caption(),
              Form1->lblModelFile->Caption(),  Form1->lblFormula->Caption(),  {},
              Form1->cmdFireVelvorn->Enabled()};
  for (int i = 0; i < Form1->lstInputs->Items().Count(); ++i)
    shown.inputs.push_back(Form1->lstInputs->Items().Strings(i));
  return shown;
}

// Answers a file dialog by typing `file` into its name field, as a user
// would; any other box with Escape. (The dialog's selectFile leaves the field
// alone once the field has the focus, which on a busy machine it may already
// have: the dialog then stays open.)
std::function<void(QWidget*)> ChooseFile(const std::string& file) {
  return [file](QWidget* box) {
    if (auto* dialog = qobject_cast<QFileDialog*>(box)) {
      auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      ASSERT_NE(name, nullptr) << "the file dialog has no name field";
      name->setText(QString::fromStdString(file));
      static_cast<QDialog*>(dialog)->accept();
      return;
    }
    QTest::keyClick(box, Qt::Key_Escape);
  };
}

// Presses a key in the window, active again as it is once a dialog has
// closed (which the offscreen platform does not do by itself).
void Press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QWidget* window = Form1->Widget();
  window->activateWindow();
  EXPECT_TRUE(QTest::qWaitForWindowActive(window));
  QTest::keyClick(window, key, modifiers);
}

struct LineCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string dataFile, modelFile;
  bool help;
  std::string error;
};

TEST(CommandLine, TellsTheFilesApartByWhatTheyHold) {
  InExampleDirectory dir;
  WriteFile("prices.md", kSmallData);  // a data file, whatever its name says
  WriteFile("range.csv", kRangeModel);
  const std::vector<LineCase> cases = {
      {"none", {}, "qqqq.csv", "qqqq.md", false, ""},
      {"data only", {"prices.md"}, "prices.md", "qqqq.md", false, ""},
      {"model only", {"range.csv"}, "qqqq.csv", "range.csv", false, ""},
      {"both", {"prices.md", "range.csv"}, "prices.md", "range.csv", false, ""},
      {"model first", {"range.csv", "prices.md"}, "prices.md", "range.csv", false, ""},
      {"a missing file is data", {"gone.md"}, "gone.md", "qqqq.md", false, ""},
      {"after --", {"--", "-odd.csv"}, "-odd.csv", "qqqq.md", false, ""},
      {"help", {"--help"}, "qqqq.csv", "qqqq.md", true, ""},
      {"short help", {"-h", "prices.md"}, "prices.md", "qqqq.md", true, ""},
      {"unknown option", {"--verbose"}, "qqqq.csv", "qqqq.md", false, "Unknown option --verbose"},
      {"two data files", {"prices.md", "qqqq.csv"}, "", "", false, "Two data files: prices.md and qqqq.csv"},
      {"two models", {"qqqq.md", "range.csv"}, "", "", false, "Two model files: qqqq.md and range.csv"},
      {"three files",
       {"prices.md", "range.csv", "qqqq.csv"},
       "",
       "",
       false,
       "Too many files: give at most one data file and one model file"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandLine line = ParseCommandLine(c.arguments);
    EXPECT_EQ(line.error, c.error);
    EXPECT_EQ(line.help, c.help);
    if (!c.error.empty()) continue;
    EXPECT_EQ(line.files.dataFile, c.dataFile);
    EXPECT_EQ(line.files.modelFile, c.modelFile);
  }
}

TEST(CommandLine, HelpAndAnUnknownOptionAnswerWithoutAWindow) {
  QProcess help;
  help.start(VELVORN_EXAMPLE_PATH, {"--help"});
  ASSERT_TRUE(help.waitForFinished(20000));
  EXPECT_EQ(help.exitCode(), 0);
  EXPECT_TRUE(help.readAllStandardOutput().contains("[DATA.csv] [MODEL.md]"));

  QProcess wrong;
  wrong.start(VELVORN_EXAMPLE_PATH, {"--nonsense"});
  ASSERT_TRUE(wrong.waitForFinished(20000));
  EXPECT_EQ(wrong.exitCode(), 2);
  const QByteArray said = wrong.readAllStandardError();
  EXPECT_TRUE(said.contains("Unknown option --nonsense")) << said.toStdString();
  EXPECT_TRUE(said.contains("Usage: ")) << said.toStdString();
  // Guards against: a file whose name starts with "-" refused with no word on how to open it.
  QProcess dashed;
  dashed.start(VELVORN_EXAMPLE_PATH, {"-prices.csv"});
  ASSERT_TRUE(dashed.waitForFinished(20000));
  EXPECT_EQ(dashed.exitCode(), 2);
  EXPECT_TRUE(dashed.readAllStandardError().contains("--          ends the options: a file named after it may start"));
}

// Guards against: telling a pipe's kind by reading it, which waits until some
// program writes to it (for ever, before the window shows) and takes what it
// writes for a file's first line.
TEST(CommandLine, APipeOrADeviceIsTakenForDataWithoutBeingRead) {
  InExampleDirectory dir;
  ASSERT_EQ(::mkfifo("pipe.md", 0600), 0);
  // A writer that gives a model's first line to whoever opens the pipe to
  // read, until the command line is read.
  std::atomic<bool> parsed{false};
  std::thread writer([&parsed] {
    // The program may close the pipe between this open and the write, which
    // then fails with EPIPE: SIGPIPE is held back on this thread, and the
    // write's outcome says nothing of the program.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    while (!parsed) {
      const int fd = ::open("pipe.md", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      const std::string line = "velvorn model 1\n";
      [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
      ::close(fd);
      return;
    }
  });
  for (const char* file : {"pipe.md", "/dev/zero", "/dev/null", "."}) {
    SCOPED_TRACE(file);
    const CommandLine line = ParseCommandLine({file});
    EXPECT_EQ(line.error, "");
    EXPECT_EQ(line.files.dataFile, file);
    EXPECT_EQ(line.files.modelFile, "qqqq.md");
  }
  parsed = true;
  writer.join();
}

TEST(StartUp, OpensTheFilesTheCommandLineNamesAndShowsTheNamesAsGiven) {
  InExampleDirectory dir;
  std::filesystem::create_directory("sub");
  WriteFile("sub/prices.txt", kSmallData);
  WriteFile("range.model", kRangeModel);
  ModalBoxWatcher watcher;
  struct Case {
    std::vector<std::string> arguments;
    std::string dataFile, numRows, modelFile, formula;
    bool fireEnabled;
  };
  const std::vector<Case> cases = {
      {{"./sub/prices.txt"}, "./sub/prices.txt", "2", "qqqq.md", "Predicted = Close + 0.25", true},
      {{"range.model"}, "qqqq.csv", "2520", "range.model", "Predicted = High - Low", false},
      {{"range.model", "./sub/prices.txt"}, "./sub/prices.txt", "2", "range.model", "Predicted = High - Low", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    const CommandLine line = ParseCommandLine(c.arguments);
    ASSERT_EQ(line.error, "");
    RunInspecting(line.files, [&] {
      EXPECT_EQ(Form1->lblDataFile->Caption(), c.dataFile);
      EXPECT_EQ(Form1->lblNumRows->Caption(), c.numRows);
      EXPECT_EQ(Form1->StringGrid1->RowCount(), std::stoi(c.numRows) + 1);
      EXPECT_EQ(Form1->lblModelFile->Caption(), c.modelFile);
      EXPECT_EQ(Form1->lblFormula->Caption().rfind(c.formula, 0), 0u) << Form1->lblFormula->Caption();
      EXPECT_EQ(Form1->cmdFireVelvorn->Enabled(), c.fireEnabled);
    });
  }
  EXPECT_TRUE(watcher.Seen().empty()) << watcher.Seen().front().text.toStdString();
}

TEST(Drop, ADataFileAndAModelDroppedTogetherOpenEachWhereItBelongs) {
  InExampleDirectory dir;
  WriteFile("prices.csv", kSmallData);
  WriteFile("range.md", kRangeModel);
  ModalBoxWatcher watcher;
  RunInspecting({}, [&] {
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QDir::current().absoluteFilePath("range.md")),
                  QUrl::fromLocalFile(QDir::current().absoluteFilePath("prices.csv"))});
    QWidget* window = Form1->Widget();
    QDragEnterEvent enter(QPoint(300, 300), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(300, 300), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &drop);
    ASSERT_TRUE(drop.isAccepted());
    EXPECT_EQ(Form1->lblNumRows->Caption(), "2520") << "the files open once the drop is answered";
    ProcessEventsFor(50);
    EXPECT_EQ(Form1->lblDataFile->Caption(), QDir::current().absoluteFilePath("prices.csv").toStdString());
    EXPECT_EQ(Form1->lblNumRows->Caption(), "2");
    EXPECT_EQ(Form1->StringGrid1->Cells(5, 2), "12");
    EXPECT_EQ(Form1->lblFormula->Caption(), "Predicted = High - Low");
    EXPECT_EQ(Form1->lstInputs->Items().Count(), 2);
    EXPECT_FALSE(Form1->cmdFireVelvorn->Enabled());

    // Text dragged in is refused as it comes in.
    QMimeData text;
    text.setText("prices.csv");
    QDragEnterEvent other(QPoint(300, 300), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    other.setAccepted(false);
    QApplication::sendEvent(window, &other);
    EXPECT_FALSE(other.isAccepted());
  });
  EXPECT_TRUE(watcher.Seen().empty()) << watcher.Seen().front().text.toStdString();
}

TEST(GridMenu, ListsEveryCommandWithItsKeysAndOpensOnRightClickAndTheMenuKey) {
  InExampleDirectory dir;
  RunInspecting({}, [] {
    QMenu* menu = Form1->Files->GridMenu().Menu();
    std::vector<std::string> items;
    for (const QAction* action : menu->actions())
      if (!action->isSeparator())
        items.push_back(action->text().toStdString() + " | " + action->shortcut().toString().toStdString());
    EXPECT_EQ(items, (std::vector<std::string>{"Open data file... | Ctrl+O", "Open model... | Ctrl+M",
                                               "Reload both from disk | F5", "Save results as... | Ctrl+S",
                                               "Copy | Ctrl+C", "Equity chart | Ctrl+E"}));
    auto* view = static_cast<QAbstractScrollArea*>(Form1->StringGrid1->Widget());
    const QPoint at(40, 40);
    QContextMenuEvent click(QContextMenuEvent::Mouse, at, view->viewport()->mapToGlobal(at));
    QApplication::sendEvent(view->viewport(), &click);
    EXPECT_TRUE(menu->isVisible());
    menu->hide();
    QContextMenuEvent key(QContextMenuEvent::Keyboard, at, view->mapToGlobal(at));
    QApplication::sendEvent(view, &key);
    EXPECT_TRUE(menu->isVisible());
    menu->hide();
  });
}

TEST(GridMenu, TheKeysOpenReloadSaveAndCopy) {
  InExampleDirectory dir;
  WriteFile("prices.csv", kSmallData);
  WriteFile("range.md", kRangeModel);
  std::string chosen;
  ModalBoxWatcher watcher([&chosen](QWidget* box) { ChooseFile(chosen)(box); });
  RunInspecting({}, [&] {
    chosen = QDir::current().absoluteFilePath("prices.csv").toStdString();
    Press(Qt::Key_O, Qt::ControlModifier);
    EXPECT_EQ(Form1->lblDataFile->Caption(), chosen);
    EXPECT_EQ(Form1->lblNumRows->Caption(), "2");

    chosen = QDir::current().absoluteFilePath("range.md").toStdString();
    Press(Qt::Key_M, Qt::ControlModifier);
    EXPECT_EQ(Form1->lblModelFile->Caption(), chosen);
    EXPECT_EQ(Form1->lblFormula->Caption(), "Predicted = High - Low");

    // F5 reads both again from disk.
    WriteFile("prices.csv", std::string(kSmallData) + "2020-01-06,12,14,11,13,3000\n");
    WriteFile("range.md", std::string(kRangeModel) + "input Close\n");
    Press(Qt::Key_F5);
    EXPECT_EQ(Form1->lblNumRows->Caption(), "3");
    EXPECT_EQ(Form1->lstInputs->Items().Count(), 3) << "the list holds the reloaded model's inputs alone";

    chosen = QDir::current().absoluteFilePath("saved.csv").toStdString();
    Press(Qt::Key_S, Qt::ControlModifier);
    std::ifstream saved(chosen, std::ios::binary);
    std::stringstream text;
    text << saved.rdbuf();
    EXPECT_EQ(text.str().substr(0, text.str().find('\n')),
              "Date,Open,High,Low,Close,Volume,Formula output,Signal,Equity");
    EXPECT_NE(text.str().find("\n2020-01-06,12,14,11,13,3000,,,\n"), std::string::npos) << text.str();

    // Ctrl+C in the grid copies its selection, as the grid's own key did.
    Form1->StringGrid1->Widget()->setFocus();
    auto* view = Form1->StringGrid1->View();
    view->setCurrentIndex(view->model()->index(0, 1));
    QApplication::clipboard()->clear();
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), "2020-01-02");
  });
  std::vector<QString> dialogs;
  for (const SeenBox& box : watcher.Seen()) dialogs.push_back(box.objectName);
  EXPECT_EQ(dialogs, (std::vector<QString>{"OpenDialog", "OpenDialog", "SaveDialog"}));
}

// Guards against: a failed open emptying the grid, changing a label or dropping the working model.
TEST(Open, AFileThatFailsLeavesTheWindowAsItWasAndSaysWhy) {
  InExampleDirectory dir;
  WriteFile("wide.csv", std::string("\xFF\xFE", 2) + "D\0a\0t\0e\0");
  WriteFile("bad.md", kBadModel);
  ModalBoxWatcher watcher;
  RunInspecting({}, [&] {
    const Shown before = WhatIsShown();
    for (const char* file : {"missing.csv", "wide.csv"}) {
      try {
        Form1->Files->OpenDataFile(file);
        ADD_FAILURE() << file << " opened";
      } catch (const Exception& failure) {
        EXPECT_NE(failure.Message().find(file), std::string::npos) << failure.Message();
      }
      EXPECT_TRUE(WhatIsShown() == before) << file;
    }
    EXPECT_FALSE(Form1->Files->OpenModel("bad.md"));
    EXPECT_FALSE(Form1->Files->OpenModel("missing.md"));
    EXPECT_TRUE(WhatIsShown() == before);
    // The model that was open still fires.
    static_cast<QPushButton*>(Form1->cmdFireVelvorn->Widget())->click();
    EXPECT_NE(Form1->StringGrid1->Cells(layout::kOutputColumn, 1), "");
  });
  ASSERT_EQ(watcher.Seen().size(), 2u);
  EXPECT_EQ(watcher.Seen()[0].text, "Not a valid model file: bad.md.");
  EXPECT_EQ(watcher.Seen()[1].text, "File not found: missing.md.");
}

TEST(Save, TheFiredGridSavedThroughTheMenuLoadsBackCellForCell) {
  InExampleDirectory dir;
  const std::string saved = QDir::current().absoluteFilePath("results.csv").toStdString();
  ModalBoxWatcher watcher(ChooseFile(saved));
  RunInspecting({}, [&] {
    static_cast<QPushButton*>(Form1->cmdFireVelvorn->Widget())->click();
    // Cells that the file holds in quotes, at the heading too.
    TStringGrid& grid = *Form1->StringGrid1;
    grid.SetCells(1, 0, "Da,te");
    grid.SetCells(1, 1, "a,b");
    grid.SetCells(2, 2, "say \"so\"");
    grid.SetCells(3, 3, "two\nlines");
    grid.SetCells(4, 2519, "\"cr\r\nlf\",");
    const std::vector<std::vector<std::string>> fired = GridCells(grid);
    Form1->Files->GridMenu().Items(3).Click();
    Form1->Files->OpenDataFile(saved);
    // An empty cell (a row without a signal) comes back as an empty field loads.
    EXPECT_EQ(GridCells(*Form1->StringGrid1), AsLoadedBack(fired));
    EXPECT_EQ(Form1->lblNumRows->Caption(), "2520");
  });
}

// Guards against: a file dropped on the window while the grid is saved opening
// into the grid that the save is reading.
TEST(Save, AFileDroppedWhileTheGridIsSavedIsRefusedAndTheSavedFileIsWhole) {
  InExampleDirectory dir;
  WriteFile("prices.csv", kSmallData);
  FileProgressDelay = std::chrono::milliseconds(0);  // the save's progress window at once
  ModalBoxWatcher watcher;
  RunInspecting({}, [&] {
    const Shown before = WhatIsShown();
    bool dropTaken = true;
    QTimer::singleShot(0, Form1->Widget(), [&dropTaken] {
      QMimeData data;
      data.setUrls({QUrl::fromLocalFile(QDir::current().absoluteFilePath("prices.csv"))});
      QDragEnterEvent enter(QPoint(300, 300), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      enter.setAccepted(false);
      QApplication::sendEvent(Form1->Widget(), &enter);
      QDropEvent drop(QPointF(300, 300), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      drop.setAccepted(false);
      QApplication::sendEvent(Form1->Widget(), &drop);
      dropTaken = enter.isAccepted() || drop.isAccepted();
    });
    ASSERT_TRUE(Form1->Files->SaveResults("saved.csv"));
    ProcessEventsFor(50);
    EXPECT_FALSE(dropTaken);
    EXPECT_TRUE(WhatIsShown() == before) << Form1->lblDataFile->Caption();
    Form1->Files->OpenDataFile("saved.csv");
    EXPECT_EQ(GridCells(*Form1->StringGrid1), AsLoadedBack(before.cells));
  });
  FileProgressDelay = TLoadProgress::DefaultDelay;
  EXPECT_TRUE(watcher.Seen().empty()) << watcher.Seen().front().text.toStdString();
}

// Guards against: the start-up file or its reload taking an opened file's
// quoted fields, or an opened file's reload losing them.
TEST(Reload, ReadsTheDataFileAsItWasRead) {
  InExampleDirectory dir;
  WriteFile("qqqq.csv", "Date,Open\n\"2020-01-02,x\",10\n");
  ModalBoxWatcher watcher;
  RunInspecting({}, [&] {
    TStringGrid& grid = *Form1->StringGrid1;
    const auto fields = [&] { return std::vector<std::string>{grid.Cells(1, 1), grid.Cells(2, 1), grid.Cells(3, 1)}; };
    const std::vector<std::string> startUp{"\"2020-01-02", "x\"", "10"}, opened{"2020-01-02,x", "10", ""};
    EXPECT_EQ(fields(), startUp);
    Form1->Files->ReloadBoth();
    EXPECT_EQ(fields(), startUp);
    Form1->Files->OpenDataFile("qqqq.csv");
    EXPECT_EQ(fields(), opened);
    Form1->Files->ReloadBoth();
    EXPECT_EQ(fields(), opened);
  });
  EXPECT_TRUE(watcher.Seen().empty()) << watcher.Seen().front().text.toStdString();
}

}  // namespace

namespace {

constexpr const char* kSevenFields =
    "Date,Open,High,Low,Close,Adj Close,Volume\n"
    "2020-01-02,10,12,9,11,10.5,1000\n"
    "2020-01-03,11,13,10,12,11.5,2000\n"
    "2020-01-06,12,14,11,13,12.5,3000,extra\n";

// Guards against: a wider file's fields landing in the result columns, or firing writing over them.
TEST(Open, AFileWithMoreFieldsGetsAColumnForEachAndTheResultsAfterThem) {
  InExampleDirectory dir;
  WriteFile("seven.csv", kSevenFields);
  ModalBoxWatcher watcher;
  const CommandLine line = ParseCommandLine({"seven.csv"});
  RunInspecting(line.files, [&] {
    TStringGrid& grid = *Form1->StringGrid1;
    // The widest line has eight fields.
    ASSERT_EQ(grid.ColCount(), 1 + 8 + 3);
    EXPECT_EQ(GridCells(grid)[0],
              (std::vector<std::string>{"Row #", "Date", "Open", "High", "Low", "Close", "Adj Close", "Volume", "",
                                        "Formula output", "Signal", "Equity"}));
    EXPECT_EQ(grid.Cells(8, 3), "extra");
    static_cast<QPushButton*>(Form1->cmdFireVelvorn->Widget())->click();
    EXPECT_EQ(grid.Cells(7, 1), "1000") << "the data stay";
    EXPECT_NE(grid.Cells(9, 1), "");
    EXPECT_EQ(grid.Cells(11, 1), "0") << "the equity of the first row";

    // Saved and opened again, the results come back as results.
    const std::vector<std::vector<std::string>> fired = GridCells(grid);
    Form1->Files->SaveResults("saved.csv");
    Form1->Files->OpenDataFile("saved.csv");
    ASSERT_EQ(grid.ColCount(), 12);
    EXPECT_EQ(GridCells(grid), AsLoadedBack(fired));

    // The example's file opened after it has the example's ten columns.
    Form1->Files->OpenDataFile("qqqq.csv");
    EXPECT_EQ(grid.ColCount(), layout::kDataGridColumns);
    EXPECT_EQ(grid.Cells(layout::kOutputColumn, 0), "Formula output");
  });
  EXPECT_TRUE(watcher.Seen().empty()) << watcher.Seen().front().text.toStdString();
}

}  // namespace
