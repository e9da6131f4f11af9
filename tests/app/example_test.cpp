// The whole program on the example files with the real model server: the model
// opens, "Fire Model" fills the result columns, and they agree with the model's
// formula, signal rule and equity rule computed here on their own.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPushButton>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/mainform.h"
#include "app/program.h"
#include "datagrid/layout.h"
#include "example_directory.h"
#include "gui_support.h"
#include "ole/com.h"
#include "ole/local/local_client.h"
#include "program_inspection.h"
#include "tests/support/fitted_widths.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/scripted_server_control.h"

namespace {

using namespace vcl;

struct Bar {
  double open, high, low, close, volume;
};

// The example model, as its file states it.
double Predicted(const Bar& b) {
  return b.close + 0.25 * (b.high - b.low) * ((b.close - b.low) - (b.high - b.close)) / (b.high - b.low) *
                       std::min(b.volume / 1000000, 1.0);
}

double Number(const AnsiString& text) { return std::stod(text); }

TEST(Example, FiresTheExampleModelOverTheExampleData) {
  InExampleDirectory dir;
  ModalBoxWatcher watcher;

  const InspectedRun run = RunProgramInspecting([] {
    EXPECT_EQ(Form1->lblFormula->Caption().rfind("Predicted = Close + 0.25 * (High - Low)", 0), 0u)
        << Form1->lblFormula->Caption();
    TStrings& inputs = Form1->lstInputs->Items();
    ASSERT_EQ(inputs.Count(), 4);
    EXPECT_EQ(inputs.Strings(0), "High");
    EXPECT_EQ(inputs.Strings(3), "Volume");
    ASSERT_TRUE(Form1->cmdFireVelvorn->Enabled());
    EXPECT_EQ(Form1->Widget()->focusWidget(), Form1->cmdFireVelvorn->Widget());

    // The start-up fit measured before the window was first drawn, in the
    // default font of a new canvas, "MS Sans Serif" at 8 points; firing's
    // refit, after the grid has been drawn, in the grid's "Tahoma".
    TStringGrid& grid = *Form1->StringGrid1;
    const TFont msSansSerif = fitted_widths::NewCanvasFont();
    EXPECT_EQ(fitted_widths::ColumnWidths(grid), fitted_widths::FittedWidths(grid, msSansSerif));
    ASSERT_TRUE(fitted_widths::GridHasDrawn(grid)) << "the grid has not been drawn";

    static_cast<QPushButton*>(Form1->cmdFireVelvorn->Widget())->click();

    EXPECT_EQ(fitted_widths::ColumnWidths(grid), fitted_widths::FittedWidths(grid, grid.Font()));
    EXPECT_EQ(grid.Font().Name(), "Tahoma");
    ASSERT_EQ(grid.RowCount(), 2521);
    std::vector<Bar> bars;
    for (int r = 1; r < grid.RowCount(); ++r)
      bars.push_back({Number(grid.Cells(2, r)), Number(grid.Cells(3, r)), Number(grid.Cells(4, r)),
                      Number(grid.Cells(5, r)), Number(grid.Cells(6, r))});

    // The signal of a row is acted on at the next row's open, so from the open
    // of row r to that of row r + 1 the position is the one after the signal
    // of row r - 1; a row without a signal keeps the position.
    double held = 0, position = 0, equity = 0;
    int checkedSignals = 0;
    for (std::size_t i = 0; i < bars.size(); ++i) {
      const int r = static_cast<int>(i) + 1;
      SCOPED_TRACE("row " + std::to_string(r));
      if (i > 0) equity += held * (bars[i].open - bars[i - 1].open);
      held = position;
      const double predicted = Predicted(bars[i]);
      ASSERT_NE(grid.Cells(layout::kOutputColumn, r), "*");
      EXPECT_NEAR(Number(grid.Cells(layout::kOutputColumn, r)), predicted, 1e-7 * std::fabs(predicted));
      EXPECT_NEAR(Number(grid.Cells(layout::kEquityColumn, r)), equity, 1e-6 * std::max(1.0, std::fabs(equity)));
      const double margin = 1e-9 * std::fabs(predicted);  // too close to call in another evaluation order
      if (predicted > bars[i].close + margin) {
        EXPECT_EQ(grid.Cells(layout::kSignalColumn, r), "Long");
        position = 1;
        ++checkedSignals;
      } else if (predicted < bars[i].close - margin) {
        EXPECT_EQ(grid.Cells(layout::kSignalColumn, r), "Short");
        position = -1;
        ++checkedSignals;
      } else {
        position = grid.Cells(layout::kSignalColumn, r) == "Long"    ? 1
                   : grid.Cells(layout::kSignalColumn, r) == "Short" ? -1
                                                                     : position;
      }
    }
    EXPECT_GT(checkedSignals, 2000);
    EXPECT_EQ(grid.ColWidths(layout::kOutputColumn), grid.Canvas().TextWidth("Formula output") + 7);
    EXPECT_TRUE(grid.Canvas().Font().SameAs(grid.Font()));
    EXPECT_EQ(Screen->Cursor(), crDefault);
  });

  EXPECT_TRUE(run.inspected);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(watcher.Seen().empty()) << watcher.Seen().front().text.toStdString();
  // The server object was released before the runtime closed, so its library
  // could be unloaded.
  EXPECT_EQ(ole::LoadedServerCount(), 0);
}

}  // namespace

namespace {

constexpr const char* kRegistrationHead =
    "ProgID = Velvorn_Runtime.DLL\nCLSID = {47C0B768-939B-4A80-8170-ECBE0AA7C757}\n";

// Runs the whole program on the example files with the model server
// registered by `serverLines`, presses "Fire Model" `clicks` times, and hands
// the window to `inspect` after each click.
void RunWithServer(const std::string& serverLines, int clicks, const std::function<void(int)>& inspect) {
  const testing_support::ScratchDirectory dir("example");
  const QString previous = QDir::currentPath();
  for (const char* name : {"qqqq.csv", "qqqq.md"}) {
    std::error_code error;
    std::filesystem::copy_file(std::filesystem::path(EXAMPLES_DIR) / name, dir / name, error);
    ASSERT_FALSE(error) << name << ": " << error.message();
  }
  QDir::setCurrent(QString::fromStdString(dir.Path().string()));
  scripted::TempClassRegistry registry;
  registry.Write("velvorn_runtime.class", kRegistrationHead + serverLines);
  const InspectedRun run = RunProgramInspecting([&] {
    for (int click = 1; click <= clicks; ++click) {
      static_cast<QPushButton*>(Form1->cmdFireVelvorn->Widget())->click();
      inspect(click);
    }
  });
  EXPECT_EQ(run.exitCode, 0);
  QDir::setCurrent(previous);
  EXPECT_TRUE(run.inspected);
}

std::vector<std::string> AllCells() {
  std::vector<std::string> cells;
  const TStringGrid& grid = *Form1->StringGrid1;
  for (int r = 0; r < grid.RowCount(); ++r)
    for (int c = 0; c < grid.ColCount(); ++c) cells.push_back(grid.Cells(c, r));
  return cells;
}

TEST(Example, ALocalServerFillsTheGridByteForByteAsTheInProcessOne) {
  std::vector<std::string> inProcess, local;
  ModalBoxWatcher watcher;
  RunWithServer("InprocServer = " VELVORN_PLUGIN_PATH "\n", 1, [&](int) { inProcess = AllCells(); });
  RunWithServer("LocalServer = " VELVORN_LOCAL_SERVER_PATH "\n", 1, [&](int) {
    local = AllCells();
    EXPECT_EQ(ole::RunningLocalServerCount(), 1);
    EXPECT_EQ(ole::LoadedServerCount(), 0);
  });
  EXPECT_TRUE(watcher.Seen().empty()) << watcher.Seen().front().text.toStdString();
  ASSERT_EQ(inProcess.size(), 2521u * 10u);
  EXPECT_EQ(inProcess[10 + 7].empty(), false);
  EXPECT_TRUE(inProcess == local);
  // Closing the window released the server, which ended its process.
  EXPECT_EQ(ole::RunningLocalServerCount(), 0);
}

struct ServerFault {
  const char* name;
  const char* mode;     // OLE_TEST_PREDICT for the test server
  const char* timeout;  // its registration's LocalServerTimeout
  const char* says;
};

class ServerFaultDuringAClick : public ::testing::TestWithParam<ServerFault> {};

// Guards against: a server that dies or hangs mid-click leaving a half-written grid, many boxes or a hung program.
TEST_P(ServerFaultDuringAClick, LeavesTheGridAsItWasWithOneBoxAndLaterClicksSayTheServerIsGone) {
  const ServerFault& fault = GetParam();
  ASSERT_EQ(setenv("OLE_TEST_PREDICT", fault.mode, 1), 0);
  ModalBoxWatcher watcher;
  std::vector<std::string> before;
  RunWithServer(std::string("LocalServer = " OLE_TEST_LOCAL_SERVER "\nLocalServerTimeout = ") + fault.timeout + "\n", 2,
                [&](int click) {
                  if (click == 1) {
                    ASSERT_EQ(watcher.Seen().size(), 1u);
                    const std::string text = watcher.Seen()[0].text.toStdString();
                    EXPECT_NE(text.find("The server " OLE_TEST_LOCAL_SERVER), std::string::npos) << text;
                    EXPECT_NE(text.find(fault.says), std::string::npos) << text;
                    before = AllCells();
                    for (int r = 1; r < Form1->StringGrid1->RowCount(); ++r) {
                      ASSERT_EQ(Form1->StringGrid1->Cells(7, r), "") << r;
                      ASSERT_EQ(Form1->StringGrid1->Cells(9, r), "") << r;
                    }
                  } else {
                    ASSERT_EQ(watcher.Seen().size(), 2u);
                    const std::string text = watcher.Seen()[1].text.toStdString();
                    EXPECT_EQ(text.rfind("The server " OLE_TEST_LOCAL_SERVER " is no longer running: it ", 0), 0u)
                        << text;
                    EXPECT_TRUE(AllCells() == before);
                  }
                });
  unsetenv("OLE_TEST_PREDICT");
  EXPECT_EQ(ole::RunningLocalServerCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ServerFaultDuringAClick,
    ::testing::Values(ServerFault{"Crash", "crash", "600", "was killed by signal 11"},
                      ServerFault{"Exit", "exit", "600", "exited with status 3"},
                      ServerFault{"Hang", "hang", "1", "did not answer within 1 second and was stopped"}),
    [](const ::testing::TestParamInfo<ServerFault>& fault) { return std::string(fault.param.name); });

}  // namespace
