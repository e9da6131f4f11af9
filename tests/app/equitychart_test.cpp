// The equity chart window on the real main window: Ctrl+E opens it, every
// fire refreshes it, and it draws at most two points a pixel column of its
// plot, at whatever size it is given.

#include <QAbstractAxis>
#include <QApplication>
#include <QLineSeries>
#include <QPushButton>
#include <QTest>
#include <QValueAxis>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/equitychart.h"
#include "app/mainform.h"
#include "app/program.h"
#include "datagrid/layout.h"
#include "example_directory.h"
#include "gui_support.h"
#include "program_inspection.h"

namespace {

using namespace vcl;

int CountCells(TStringGrid& grid, int col, const char* text) {
  int count = 0;
  for (int r = 1; r < grid.RowCount(); ++r) count += grid.Cells(col, r) == text;
  return count;
}

bool AgainstDates(const EquityChart& chart) {
  for (const QAbstractAxis* axis : chart.Series()->attachedAxes())
    if (axis->type() == QAbstractAxis::AxisTypeDateTime) return true;
  return false;
}

// What the test looks at in the running window; the window is closed after,
// whatever failed.
void Inspect() {
  EXPECT_EQ(Form1->EquityChartWindow(), nullptr);  // nothing until asked for

  // Before any fire the grid has no equity: the window opens empty.
  // The key as a user gives it: to the focused control of the active window.
  Form1->Widget()->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(Form1->Widget()));
  ASSERT_NE(QApplication::focusWidget(), nullptr);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_E, Qt::ControlModifier);
  EquityChart* chart = Form1->EquityChartWindow();
  ASSERT_NE(chart, nullptr);
  EXPECT_TRUE(chart->isVisible());
  EXPECT_EQ(chart->Series()->count(), 0);
  EXPECT_TRUE(chart->SummaryText().startsWith("Final equity: none")) << chart->SummaryText().toStdString();
  EXPECT_TRUE(chart->SummaryText().endsWith("Fire: not timed")) << chart->SummaryText().toStdString();

  static_cast<QPushButton*>(Form1->cmdFireVelvorn->Widget())->click();
  QApplication::processEvents();
  TStringGrid& grid = *Form1->StringGrid1;
  const int rows = grid.RowCount() - 1;
  const std::string summary = chart->SummaryText().toStdString();
  const std::string finalEquity =
      QString::number(std::stod(grid.Cells(layout::kEquityColumn, rows)), 'g', 8).toStdString();
  EXPECT_EQ(summary.rfind("Final equity: " + finalEquity + " ", 0), 0u) << summary;
  for (const auto& [label, col, text] :
       {std::tuple{"Long: ", layout::kSignalColumn, "Long"}, std::tuple{"Short: ", layout::kSignalColumn, "Short"},
        std::tuple{"Missing outputs: ", layout::kOutputColumn, "*"}})
    EXPECT_NE(summary.find(label + std::to_string(CountCells(grid, col, text)) + " "), std::string::npos) << summary;
  EXPECT_NE(summary.find("Fire: "), std::string::npos);
  EXPECT_EQ(summary.substr(summary.size() - 2), " s") << summary;
  EXPECT_TRUE(AgainstDates(*chart));  // the example's first column holds ISO dates

  // Each size and scale has its own pixel columns, never more than two
  // points each; the 2,520 rows are more than the plot is wide.
  for (const QSize size : {QSize(900, 500), QSize(420, 300)}) {
    chart->resize(size);
    QApplication::processEvents();
    const int columns = chart->DrawnColumns();
    EXPECT_LT(columns, rows);
    // The plot is most of the window's width, in device pixels: on a screen
    // scaled by 2, more columns than the window has logical pixels.
    const double scale = chart->devicePixelRatioF();
    EXPECT_GE(columns, size.width() * scale / 2);
    EXPECT_LE(columns, size.width() * scale);
    EXPECT_EQ(columns > size.width(), scale >= 2) << columns << " columns at scale " << scale;
    EXPECT_GT(chart->Series()->count(), columns);
    EXPECT_LE(chart->Series()->count(), 2 * columns);
  }

  // A second fire over an edited equity cell rewrites it, and the chart
  // follows.
  grid.SetCells(layout::kEquityColumn, rows, "123456.5");
  chart->Refresh(grid, 1.0);
  EXPECT_EQ(chart->SummaryText().toStdString().rfind("Final equity: 123456.5 ", 0), 0u);
  static_cast<QPushButton*>(Form1->cmdFireVelvorn->Widget())->click();
  QApplication::processEvents();
  EXPECT_EQ(chart->SummaryText().toStdString().rfind("Final equity: " + finalEquity + " ", 0), 0u)
      << chart->SummaryText().toStdString();
}

TEST(EquityChart, OpensOnCtrlEAndIsRefreshedByEveryFire) {
  InExampleDirectory dir;
  ModalBoxWatcher watcher;

  const InspectedRun run = RunProgramInspecting(Inspect);

  EXPECT_TRUE(run.inspected);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(watcher.Seen().empty()) << watcher.Seen().front().text.toStdString();
}

// Guards against: equities near the ends of the range giving the equity axis
// an infinite range, which it refuses, leaving the curve drawn off the axis.
TEST(EquityChart, TheEquityAxisHoldsEveryPointDownToTheEndsOfTheRange) {
  constexpr double kMost = std::numeric_limits<double>::max();
  const std::vector<std::vector<double>> curves = {{1e308, -1e308}, {kMost, kMost}, {-kMost, 0, kMost}, {-kMost}};
  EquityChart chart;
  chart.show();
  for (const std::vector<double>& equity : curves) {
    SCOPED_TRACE(equity.front());
    // A curve of ordinary size first, whose range the axis would keep.
    chart.ShowCurve(model::EquityCurve{{100, 101}, {}, 0, 0, 0, 101, 0}, -1);
    chart.ShowCurve(model::EquityCurve{equity, {}, 0, 0, 0, equity.back(), 0}, -1);
    QApplication::processEvents();
    QValueAxis* axis = nullptr;
    for (QAbstractAxis* attached : chart.Series()->attachedAxes())
      if (attached->orientation() == Qt::Vertical) axis = qobject_cast<QValueAxis*>(attached);
    ASSERT_NE(axis, nullptr);
    EXPECT_TRUE(std::isfinite(axis->min()) && std::isfinite(axis->max())) << axis->min() << " " << axis->max();
    ASSERT_GT(chart.Series()->count(), 0);
    for (const QPointF& point : chart.Series()->points())
      EXPECT_TRUE(axis->min() <= point.y() && point.y() <= axis->max())
          << point.y() << " outside " << axis->min() << " " << axis->max();
  }
}

// Guards against: the chart going on showing the curve and the counts of the
// last fire after another file's rows have taken the grid's place.
TEST(EquityChart, AFileOpenedOrReloadedIsDrawnInPlaceOfTheLastFire) {
  InExampleDirectory dir;
  ModalBoxWatcher watcher;
  std::ofstream("prices.csv") << "Date,Open,High,Low,Close,Volume,Formula output,Signal,Equity\n"
                                 "2020-01-02,10,12,9,11,1000,11.25,Long,7\n"
                                 "2020-01-03,11,13,10,12,2000,12.25,Short,5\n";
  RunInspecting({}, [] {
    static_cast<QPushButton*>(Form1->cmdFireVelvorn->Widget())->click();
    Form1->ShowEquityChart();
    EquityChart* chart = Form1->EquityChartWindow();
    ASSERT_NE(chart, nullptr);
    ASSERT_TRUE(chart->SummaryText().contains("Long: 1243")) << chart->SummaryText().toStdString();
    Form1->Files->OpenDataFile("prices.csv");
    EXPECT_TRUE(chart->SummaryText().startsWith("Final equity: 5    Largest drawdown: 2    Long: 1    Short: 1"))
        << chart->SummaryText().toStdString();
    EXPECT_EQ(chart->Series()->count(), 2);
    std::ofstream("prices.csv", std::ios::app) << "2020-01-06,12,14,11,13,3000,*,*,*\n";
    Form1->Files->ReloadBoth();
    EXPECT_TRUE(chart->SummaryText().contains("Missing outputs: 1")) << chart->SummaryText().toStdString();
  });
  EXPECT_TRUE(watcher.Seen().empty()) << watcher.Seen().front().text.toStdString();
}

}  // namespace
