// The whole program on the example files with the real model server: the model
// opens, "Fire Model" fills the result columns, and they agree with the model's
// formula, signal rule and equity rule computed here on their own.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/mainform.h"
#include "app/program.h"
#include "example_directory.h"
#include "grid/layout.h"
#include "gui_support.h"
#include "ole/com.h"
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

  QTimer poll;
  bool inspected = false;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (inspected || Form1 == nullptr || !Form1->Showing() || QApplication::activeModalWidget() != nullptr) return;
    inspected = true;
    EXPECT_EQ(Form1->lblFormula->Caption().rfind("Predicted = Close + 0.25 * (High - Low)", 0), 0u)
        << Form1->lblFormula->Caption();
    TStrings& inputs = Form1->lstInputs->Items();
    ASSERT_EQ(inputs.Count(), 4);
    EXPECT_EQ(inputs.Strings(0), "High");
    EXPECT_EQ(inputs.Strings(3), "Volume");
    ASSERT_TRUE(Form1->cmdFireVelvorn->Enabled());
    EXPECT_EQ(Form1->Widget()->focusWidget(), Form1->cmdFireVelvorn->Widget());

    static_cast<QPushButton*>(Form1->cmdFireVelvorn->Widget())->click();

    TStringGrid& grid = *Form1->StringGrid1;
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
        position = grid.Cells(layout::kSignalColumn, r) == "Long" ? 1 : grid.Cells(layout::kSignalColumn, r) == "Short" ? -1 : position;
      }
    }
    EXPECT_GT(checkedSignals, 2000);
    EXPECT_EQ(grid.ColWidths(layout::kOutputColumn), grid.Canvas().TextWidth("Formula output") + 7);
    EXPECT_EQ(Screen->Cursor(), crDefault);
    Form1->Close();
  });
  poll.start(10);
  const int exitCode = RunProgram();

  EXPECT_TRUE(inspected);
  EXPECT_EQ(exitCode, 0);
  EXPECT_TRUE(watcher.Seen().empty()) << watcher.Seen().front().text.toStdString();
  // The server object was released before the runtime closed, so its library
  // could be unloaded.
  EXPECT_EQ(ole::LoadedServerCount(), 0);
}

}  // namespace
