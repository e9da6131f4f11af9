// The main window's layout, its start-up with and without the data file and in
// the state asked for, and the centring arithmetic.

#include <QApplication>
#include <QDir>
#include <QFontMetrics>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/mainform.h"
#include "app/program.h"
#include "datagrid/columnwidths.h"
#include "datagrid/layout.h"
#include "gui_support.h"
#include "program_inspection.h"
#include "tests/support/fitted_widths.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/scripted_server_control.h"

namespace {

using namespace vcl;

// Runs the test in an empty working directory of its own, optionally holding
// a data file.
class InDirectory {
 public:
  // The members are initialised before the body runs, so the old directory is recorded and dir_
  // exists by the time the working directory changes. With a null dataFile the directory stays as
  // created; otherwise the text is written under the name the program looks for at start-up.
  explicit InDirectory(const char* dataFile = nullptr) : previous_(QDir::currentPath()) {
    std::filesystem::current_path(dir_.Path());
    if (dataFile != nullptr) dir_.Write("qqqq.csv", dataFile);
  }
  // Members are destroyed after this body, so the process has already left the scratch directory
  // when dir_ goes away.
  ~InDirectory() { QDir::setCurrent(previous_); }

 private:
  QString previous_;
  testing_support::ScratchDirectory dir_{"app_test"};
};

// One heading line and two data rows, with CRLF line ends. The start-up test relies on these
// counts: it expects "2" as the number of rows and 3 grid rows, since the heading takes row 0.
constexpr const char* kData =
    "\"Date\",\"Open\",\"Close\"\r\n"
    "2014-01-02,100.27,99.70\r\n"
    "2014-01-03,98.77,99.76\r\n";

// Stands for both width and height in a row's bounds; the layout test looks only at the width to
// decide, so set the two together.
constexpr int kSizedToText = -1;

// The expected state of one control. The bounds are relative to the parent, because they are
// compared with the control's own Left and Top and with its widget's geometry.
struct LayoutRow {
  const char* name;
  const char* parent;
  QRect bounds;  // width and height kSizedToText for auto-sized labels
  const char* text;
  TColor color;
  const char* fontName;
  int tabOrder;  // -1: not a windowed control
  Qt::FocusPolicy focus;
};

// Tab orders count within one parent: under Form1 the button is 0, GroupBox1 is 1 and GroupBox2 is
// 2, while the list and the grid are each 0 inside their own box. A row with no caption to read,
// such as the list or the grid, carries an empty text.
const LayoutRow kLayout[] = {
    {"GroupBox1", "Form1", {1, 3, 687, 125}, "Velvorn Model", clBtnFace, "Microsoft Sans Serif", 1, Qt::NoFocus},
    {"Label1",
     "GroupBox1",
     {16, 16, kSizedToText, kSizedToText},
     "Model file:",
     clBtnFace,
     "Microsoft Sans Serif",
     -1,
     Qt::NoFocus},
    {"lblModelFile",
     "GroupBox1",
     {69, 15, 364, 15},
     "qqqq.md",
     clBtnHighlight,
     "Microsoft Sans Serif",
     -1,
     Qt::NoFocus},
    {"Label2",
     "GroupBox1",
     {16, 37, kSizedToText, kSizedToText},
     "Formula:",
     clBtnFace,
     "Microsoft Sans Serif",
     -1,
     Qt::NoFocus},
    {"lblFormula",
     "GroupBox1",
     {16, 53, 417, 59},
     "lblFormula",
     clBtnHighlight,
     "Microsoft Sans Serif",
     -1,
     Qt::NoFocus},
    {"Label3",
     "GroupBox1",
     {448, 37, kSizedToText, kSizedToText},
     "Inputs:",
     clBtnFace,
     "Microsoft Sans Serif",
     -1,
     Qt::NoFocus},
    {"lstInputs", "GroupBox1", {448, 50, 145, 61}, "", clWindow, "Microsoft Sans Serif", 0, Qt::StrongFocus},
    {"GroupBox2", "Form1", {1, 132, 687, 309}, "Data", clBtnFace, "Microsoft Sans Serif", 2, Qt::NoFocus},
    {"Label4",
     "GroupBox2",
     {8, 20, kSizedToText, kSizedToText},
     "Data file:",
     clBtnFace,
     "Microsoft Sans Serif",
     -1,
     Qt::NoFocus},
    {"lblDataFile",
     "GroupBox2",
     {64, 20, 369, 15},
     "qqqq.csv",
     clBtnHighlight,
     "Microsoft Sans Serif",
     -1,
     Qt::NoFocus},
    {"Label5",
     "GroupBox2",
     {8, 40, kSizedToText, kSizedToText},
     "Number of data rows:",
     clBtnFace,
     "Microsoft Sans Serif",
     -1,
     Qt::NoFocus},
    {"lblNumRows", "GroupBox2", {112, 40, 57, 15}, "222", clBtnHighlight, "Microsoft Sans Serif", -1, Qt::NoFocus},
    {"StringGrid1", "GroupBox2", {8, 64, 671, 237}, "", clWindow, "Tahoma", 0, Qt::StrongFocus},
    {"cmdFireVelvorn",
     "Form1",
     {277, 453, 119, 31},
     "Fire Model",
     clBtnFace,
     "Microsoft Sans Serif",
     0,
     Qt::StrongFocus},
};

// Tries each captioned type in turn. A control of another type gives an empty string, which
// matches the empty text in its table row.
AnsiString TextOf(TControl* control) {
  if (auto* label = dynamic_cast<TLabel*>(control)) return label->Caption();
  if (auto* box = dynamic_cast<TGroupBox*>(control)) return box->Caption();
  if (auto* button = dynamic_cast<TButton*>(control)) return button->Caption();
  return "";
}

// Looks at direct children only, not deeper, so the caller has to ask each container in turn.
// Returns null when no child has the name.
TControl* FindControl(TWinControl* parent, const QString& name) {
  for (int i = 0; i < parent->ControlCount(); ++i) {
    TControl* child = parent->Controls(i);
    if (child->Widget()->objectName() == name) return child;
  }
  return nullptr;
}

// The fit at the end of the start-up load ran before the window was first
// drawn, so it measured in the default font of a new canvas, "MS Sans Serif"
// at 8 points; once the grid has drawn its cells, a fit measures in the
// grid's own "Tahoma". The heading "Formula output" is wider in Tahoma.
void ExpectStartUpFitInTheNewCanvasFontAndLaterFitsInTheGrids(TStringGrid& grid) {
  // An ASSERT that fails in here leaves only this helper; the calling test carries on with its
  // remaining checks.
  const TFont msSansSerif = fitted_widths::NewCanvasFont();
  ASSERT_EQ(grid.Font().Name(), "Tahoma");
  // A precondition for the comparison at the end: if the heading were equally wide in both fonts,
  // the two fits could agree and the test could not tell which font was used.
  ASSERT_LT(fitted_widths::TextWidth(msSansSerif, "Formula output"),
            fitted_widths::TextWidth(grid.Font(), "Formula output"));
  const std::vector<int> startUp = fitted_widths::FittedWidths(grid, msSansSerif);
  EXPECT_EQ(fitted_widths::ColumnWidths(grid), startUp);
  // The heading decides this column's width, as the text width plus 7 pixels: a heading 70 pixels
  // wide gives a column of 77.
  EXPECT_EQ(grid.ColWidths(layout::kOutputColumn), fitted_widths::TextWidth(msSansSerif, "Formula output") + 7);
  // The window is on screen; the grid has drawn its cells, or is about to.
  ASSERT_TRUE(fitted_widths::GridHasDrawn(grid)) << "the grid has not been drawn";
  EXPECT_EQ(fitted_widths::ColumnWidths(grid), startUp) << "drawing fits nothing";
  // The same grid contents are fitted again, so a change in the widths comes from the font that is
  // measured in.
  FitColumnWidths(grid);
  const std::vector<int> later = fitted_widths::FittedWidths(grid, grid.Font());
  EXPECT_EQ(fitted_widths::ColumnWidths(grid), later);
  EXPECT_EQ(grid.ColWidths(layout::kOutputColumn), fitted_widths::TextWidth(grid.Font(), "Formula output") + 7);
  EXPECT_NE(later, startUp);
}

TEST(MainWindow, MatchesTheLayoutTable) {
  InDirectory dir;  // no data file: the grid and the row count stay as laid out
  ModalBoxWatcher watcher;
  TApplication application;
  // Form1 is the global pointer that the checks below read; the program itself is not run here, so
  // these are the values of a form that has only been created.
  Application->CreateForm(Form1);
  ASSERT_NE(Form1, nullptr);

  EXPECT_EQ(Form1->Widget()->objectName(), "Form1");
  EXPECT_EQ(Form1->Caption(), "Velvorn Runtime  Server Programming Example For Orvanta");
  EXPECT_EQ(Form1->Width(), 698);
  EXPECT_EQ(Form1->Height(), 525);
  EXPECT_EQ(Form1->Color(), clBtnFace);
  EXPECT_EQ(Form1->Font().Name(), "Microsoft Sans Serif");
  EXPECT_EQ(Form1->Font().Height(), -11);
  EXPECT_EQ(Form1->Font().Size(), 8);
  EXPECT_EQ(Form1->Font().Charset(), ANSI_CHARSET);
  EXPECT_EQ(Form1->Font().Color(), clWindowText);
  EXPECT_EQ(Form1->Font().Style(), 0);
  // The two group boxes and the button; the other controls in kLayout belong to one of the boxes.
  EXPECT_EQ(Form1->ControlCount(), 3);

  for (const LayoutRow& row : kLayout) {
    SCOPED_TRACE(row.name);
    TControl* control = nullptr;
    // All three containers are searched, not just the one the row names, so a control placed in
    // the wrong box is still found and is then reported by the parent check as a wrong parent.
    for (TWinControl* parent : {static_cast<TWinControl*>(Form1), static_cast<TWinControl*>(Form1->GroupBox1),
                                static_cast<TWinControl*>(Form1->GroupBox2)}) {
      if (TControl* found = FindControl(parent, row.name)) control = found;
    }
    ASSERT_NE(control, nullptr);
    ASSERT_NE(control->Parent(), nullptr);
    EXPECT_EQ(control->Parent()->Name(), row.parent);
    EXPECT_EQ(control->Left(), row.bounds.x());
    EXPECT_EQ(control->Top(), row.bounds.y());
    // An auto-sized label has no fixed numbers to compare with. Its size is measured with the
    // widget's own font, so the expectation follows the fonts installed on the machine.
    if (row.bounds.width() == kSizedToText) {
      auto* label = dynamic_cast<TLabel*>(control);
      ASSERT_NE(label, nullptr);
      EXPECT_TRUE(label->AutoSize());
      const QSize text =
          QFontMetrics(control->Widget()->font()).size(Qt::TextShowMnemonic, QString::fromLatin1(row.text));
      EXPECT_EQ(QSize(control->Width(), control->Height()), text);
    } else {
      EXPECT_EQ(control->Width(), row.bounds.width());
      EXPECT_EQ(control->Height(), row.bounds.height());
    }
    // The control keeps its own bounds beside the widget's geometry; both must agree.
    EXPECT_EQ(control->Widget()->geometry(),
              QRect(control->Left(), control->Top(), control->Width(), control->Height()));
    EXPECT_EQ(TextOf(control), row.text);
    EXPECT_EQ(control->Color(), row.color);
    EXPECT_EQ(control->Font().Name(), row.fontName);
    EXPECT_EQ(control->Font().Height(), -11);
    EXPECT_EQ(control->Font().Charset(), ANSI_CHARSET);
    // Labels are not windowed controls and have no tab order, so for them the check falls on the
    // table, which must say -1.
    if (auto* windowed = dynamic_cast<TWinControl*>(control))
      EXPECT_EQ(windowed->TabOrder(), row.tabOrder);
    else
      EXPECT_EQ(row.tabOrder, -1);
    EXPECT_EQ(control->Widget()->focusPolicy(), row.focus);
  }

  EXPECT_FALSE(Form1->lblModelFile->AutoSize());
  EXPECT_FALSE(Form1->lblModelFile->WordWrap());
  EXPECT_TRUE(Form1->lblFormula->WordWrap());
  EXPECT_FALSE(Form1->cmdFireVelvorn->Enabled());
  EXPECT_EQ(Form1->lstInputs->ItemHeight(), 13);
  EXPECT_EQ(Form1->lstInputs->Items().Count(), 0);

  TStringGrid* grid = Form1->StringGrid1;
  EXPECT_EQ(grid->ColCount(), 10);
  EXPECT_EQ(grid->FixedRows(), 1);
  EXPECT_EQ(grid->FixedCols(), 0);
  EXPECT_EQ(grid->DefaultColWidth(), 64);
  EXPECT_EQ(grid->DefaultRowHeight(), 16);
  // Compared as a whole set, so an extra option fails the test just as a lost one does.
  EXPECT_EQ(grid->Options(),
            TGridOptions(goFixedVertLine | goFixedHorzLine | goVertLine | goHorzLine | goRangeSelect | goColSizing));
  // The grid uses Tahoma while the form uses Microsoft Sans Serif, so it must not take its font
  // from its parent.
  EXPECT_FALSE(grid->ParentFont());
}

// Guards against: the window a pixel off where it is centred, rounded down instead of toward zero on a small screen.
TEST(MainWindow, CentringTruncatesTowardZero) {
  struct Case {
    QSize screen;
    QPoint expected;
  };
  // Each value is half of the screen size less the window size, 698 by 525. For 1024 x 768 that is
  // 326 / 2 = 163 and 243 / 2 = 121, dropping the half. The small screens show the direction: 480
  // - 525 = -45 gives -22, where rounding down would give -23, and 697 - 698 = -1 gives 0, not -1.
  const Case cases[] = {
      {{1024, 768}, {163, 121}}, {{1366, 768}, {334, 121}}, {{800, 600}, {51, 37}},
      {{698, 525}, {0, 0}},      {{640, 480}, {-29, -22}},  {{697, 524}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(QString("%1 x %2").arg(c.screen.width()).arg(c.screen.height()).toStdString());
    EXPECT_EQ(CentredOn(c.screen.width(), 698), c.expected.x());
    EXPECT_EQ(CentredOn(c.screen.height(), 525), c.expected.y());
  }
}

// Guards against: a missing server losing the data already loaded or hiding why the server failed.
TEST(StartUp, WithTheDataFileButNoServerLoadsTheGridAndReportsTheServer) {
  InDirectory dir(kData);
  scripted::TempClassRegistry registry;  // nothing registered
  // Starts as true so that the check at the end also fails if the callback never runs.
  bool windowShownDuringBox = true;
  // The callback runs while the modal box is open and must close it, or the start-up would wait
  // for an answer. Form1 is tested for null first because a box may come up before the form
  // exists.
  ModalBoxWatcher watcher([&windowShownDuringBox](QWidget* box) {
    windowShownDuringBox = Form1 != nullptr && Form1->Showing();
    box->close();
  });
  // The inspection runs while the program's window is up; Form1 may be used only inside it, since
  // the pointer is null again once the run returns.
  const InspectedRun run = RunProgramInspecting(
      [] {
        // The monitor's own origin is added because a primary monitor need not start at 0 on the
        // desktop.
        EXPECT_EQ(Form1->Left(), Screen->PrimaryMonitor().Left() + CentredOn(Screen->Width(), 698));
        EXPECT_EQ(Form1->Top(), Screen->PrimaryMonitor().Top() + CentredOn(Screen->Height(), 525));
        EXPECT_EQ(Form1->Widget()->frameGeometry(), QRect(Form1->Left(), Form1->Top(), 698, 525));
        EXPECT_EQ(Form1->lblModelFile->Caption(), "qqqq.md");
        EXPECT_EQ(Form1->lblDataFile->Caption(), "qqqq.csv");
        EXPECT_EQ(Form1->lblNumRows->Caption(), "2");
        for (const QWidget* window : QApplication::topLevelWidgets()) {
          EXPECT_NE(window->objectName(), "LoadProgress") << "a quick load shows no progress";
        }
        EXPECT_EQ(Form1->StringGrid1->RowCount(), 3);
        // Cells takes the column first, then the row. Column 0 holds the row numbers, so the
        // file's fields start at column 1: Cells(2, 2) is the second field, "Open", of the second
        // data row, 98.77.
        EXPECT_EQ(Form1->StringGrid1->Cells(0, 0), "Row #");
        EXPECT_EQ(Form1->StringGrid1->Cells(1, 0), "Date");
        EXPECT_EQ(Form1->StringGrid1->Cells(2, 2), "98.77");
        ExpectStartUpFitInTheNewCanvasFontAndLaterFitsInTheGrids(*Form1->StringGrid1);
        EXPECT_EQ(Form1->lblFormula->Caption(), "lblFormula");
        EXPECT_EQ(Form1->lstInputs->Items().Count(), 0);
        EXPECT_FALSE(Form1->cmdFireVelvorn->Enabled());
        // The button comes first in the form's tab order but is disabled, so the focus goes to the
        // list in the first group box.
        EXPECT_EQ(Form1->Widget()->focusWidget(), Form1->lstInputs->Widget());
        EXPECT_FALSE(Form1->Widget()->windowIcon().isNull());
        // value(0) gives an invalid size when the list is empty, so an icon without sizes fails
        // the comparison instead of reading out of range.
        EXPECT_EQ(Form1->Widget()->windowIcon().availableSizes().value(0), QSize(32, 32));
      },
      WindowUp::kExposed);
  // Without this check, a run that never reached the inspection would pass with none of its
  // expectations tried.
  EXPECT_TRUE(run.inspected);
  EXPECT_EQ(run.exitCode, 0);
  // An ASSERT, because the lines below index the first box.
  ASSERT_EQ(watcher.Seen().size(), 1u);
  EXPECT_EQ(watcher.Seen()[0].title, "Error");
  EXPECT_EQ(watcher.Seen()[0].text,
            "An instance of the Velvorn_Runtime.DLL OLE Automation class could not be created.");
  EXPECT_EQ(watcher.Seen()[0].details, "Velvorn_Runtime.DLL is not registered");
  EXPECT_FALSE(windowShownDuringBox);
  EXPECT_EQ(Form1, nullptr) << "the window is gone after the program ends";
}

// Guards against: a missing data file ending the start-up without the window, or reported behind it.
TEST(StartUp, WithoutTheDataFileReportsItBeforeTheWindowShowsAndOpensItAnyway) {
  InDirectory dir;
  bool windowShownDuringReport = true;
  ModalBoxWatcher watcher([&windowShownDuringReport](QWidget* box) {
    windowShownDuringReport = Form1 != nullptr && Form1->Showing();
    // Answers through the OK button, as a user would, so the start-up goes on and the window
    // opens.
    static_cast<QMessageBox*>(box)->button(QMessageBox::Ok)->click();
  });
  const InspectedRun run = RunProgramInspecting(
      [] {
        EXPECT_EQ(Form1->lblModelFile->Caption(), "qqqq.md");
        EXPECT_EQ(Form1->lblDataFile->Caption(), "qqqq.csv");
        EXPECT_EQ(Form1->lblFormula->Caption(), "lblFormula");
        EXPECT_EQ(Form1->lstInputs->Items().Count(), 0);
        EXPECT_FALSE(Form1->cmdFireVelvorn->Enabled());
        // The row count, like the grid's size below, still has its layout value, which shows that
        // a failed load leaves the controls untouched.
        EXPECT_EQ(Form1->lblNumRows->Caption(), "222");
        TStringGrid* grid = Form1->StringGrid1;
        EXPECT_EQ(grid->ColCount(), 10);
        EXPECT_EQ(grid->RowCount(), 5);
        EXPECT_EQ(grid->FixedRows(), 1);
        for (int r = 0; r < grid->RowCount(); ++r)
          for (int c = 0; c < grid->ColCount(); ++c) EXPECT_EQ(grid->Cells(c, r), "") << c << "," << r;
        // The default width in each column shows that no fit to the text took place.
        for (int c = 0; c < grid->ColCount(); ++c) EXPECT_EQ(grid->ColWidths(c), 64);
        EXPECT_EQ(Form1->Widget()->focusWidget(), Form1->lstInputs->Widget());
      },
      WindowUp::kExposed);
  EXPECT_TRUE(run.inspected);
  EXPECT_EQ(run.exitCode, 0);
  // Exactly one box: the unopened data file is reported once, and no second box about the server
  // follows it.
  ASSERT_EQ(watcher.Seen().size(), 1u);
  const SeenBox& box = watcher.Seen().front();
  // The expected title is worked out from the running executable, so the check holds whatever the
  // test binary is called.
  EXPECT_EQ(box.title.toStdString(), TitleFromExeName(QCoreApplication::applicationFilePath().toStdString()));
  // "Cannot open file <name>" and the report's full stop; the system's
  // reason one click away, in the details.
  EXPECT_EQ(box.text, "Cannot open file qqqq.csv.");
  EXPECT_EQ(box.details, "No such file or directory");
  EXPECT_EQ(box.iconKind, QMessageBox::Critical);
  EXPECT_EQ(box.buttons, (QStringList{"OK", "Show Details..."}));
  EXPECT_EQ(box.defaultButton, "OK");
  EXPECT_FALSE(windowShownDuringReport);
}

// The request to show the main window that a process may be started with, for
// the one test.
class ShowRequest {
 public:
  // CmdShow is a global that the program reads at start-up, so this object has to exist before the
  // run begins and outlive it.
  explicit ShowRequest(int cmdShow) { CmdShow = cmdShow; }
  // Goes back to the normal request rather than to the earlier value, so these objects should not
  // be nested.
  ~ShowRequest() { CmdShow = SW_SHOWNORMAL; }
  ShowRequest(const ShowRequest&) = delete;
  ShowRequest& operator=(const ShowRequest&) = delete;
};

// Guards against: a window started maximised or minimised ignoring the request or restoring off centre.
TEST(StartUp, ShowsTheWindowAsRequestedAndRestoresItCentred) {
  struct Case {
    const char* name;
    int cmdShow;
    TWindowState state;
  };
  const Case cases[] = {
      {"maximised", SW_SHOWMAXIMIZED, wsMaximized},
      {"minimised without activation", SW_SHOWMINNOACTIVE, wsMinimized},
      {"normal", SW_SHOWNORMAL, wsNormal},
  };
  // Each case gets its own directory, registry and watcher, and the request is undone at the end
  // of the pass, so no case sees the state left by another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InDirectory dir(kData);
    scripted::TempClassRegistry registry;
    ModalBoxWatcher watcher;  // the server cannot be created
    const ShowRequest request(c.cmdShow);
    const InspectedRun run = RunProgramInspecting(
        [&c] {
          QWidget* window = Form1->Widget();
          EXPECT_EQ(Form1->WindowState(), c.state);
          // A maximised window fills the available area, which leaves out space the desktop
          // reserves, such as a task bar.
          if (c.state == wsMaximized) {
            EXPECT_EQ(window->frameGeometry(), window->screen()->availableGeometry());
          }
          // The attribute must be set for the minimised case and clear for the other two, so that
          // only the request without activation keeps the window from becoming active.
          EXPECT_EQ(window->testAttribute(Qt::WA_ShowWithoutActivating), c.state == wsMinimized);
          EXPECT_EQ(window->focusWidget(), Form1->lstInputs->Widget());

          // Restoring is what shows the normal position: a window started maximised or minimised
          // must still have the centred bounds to return to. In the normal case this changes
          // nothing.
          Form1->SetWindowState(wsNormal);
          // The window system applies the new state through events, so they have to be processed
          // before the geometry is read.
          ProcessEventsFor(20);
          const TMonitor primary = Screen->PrimaryMonitor();
          const QRect centred(primary.Left() + CentredOn(primary.Width(), 698),
                              primary.Top() + CentredOn(primary.Height(), 525), 698, 525);
          EXPECT_EQ(Form1->WindowState(), wsNormal);
          EXPECT_EQ(window->frameGeometry(), centred);
          EXPECT_EQ(QRect(Form1->Left(), Form1->Top(), Form1->Width(), Form1->Height()), centred);
        },
        WindowUp::kExposed);
    EXPECT_TRUE(run.inspected);
  }
}

// Guards against: Tab caught inside the grid instead of moving on to the next control.
TEST(StartUp, TabCyclesThroughTheInputListAndTheGridOnly) {
  InDirectory dir(kData);
  scripted::TempClassRegistry registry;
  ModalBoxWatcher watcher;  // the server cannot be created
  const InspectedRun run = RunProgramInspecting(
      [] {
        // QApplication::focusWidget() reports a widget only for the active window; without this it
        // could be null and there would be nothing to send the key to.
        QApplication::setActiveWindow(Form1->Widget());
        ASSERT_EQ(QApplication::focusWidget(), Form1->lstInputs->Widget());
        // Sends Tab to whichever widget has the focus now and returns the one that has it
        // afterwards, so successive calls walk the cycle and their order matters.
        const auto tab = [] {
          QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
          return QApplication::focusWidget();
        };
        EXPECT_EQ(tab(), Form1->StringGrid1->Widget());
        EXPECT_EQ(tab(), Form1->lstInputs->Widget()) << "Tab leaves the grid; the disabled button is skipped";
        // The focus is on the list again at this point. With the button enabled the cycle gains a
        // stop: list, grid, then the button, which is reached by wrapping round to tab order 0 on
        // the form.
        Form1->cmdFireVelvorn->SetEnabled(true);
        EXPECT_EQ(tab(), Form1->StringGrid1->Widget());
        EXPECT_EQ(tab(), Form1->cmdFireVelvorn->Widget());
      },
      WindowUp::kExposed);
  EXPECT_TRUE(run.inspected);
}

}  // namespace
