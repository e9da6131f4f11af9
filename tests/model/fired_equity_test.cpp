// The equity chart after a fire takes what the fire left instead of reading
// the grid: it must show what reading the fired grid shows.

#include <QLineSeries>
#include <QList>
#include <QPointF>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/equitychart.h"
#include "datagrid/layout.h"
#include "model/equity.h"
#include "model/firing.h"
#include "model/slices.h"
#include "model_fixture.h"
#include "rtl/locale.h"
#include "vcl/system.h"

namespace {

using scripted::Value;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kRows = 3001;  // blocks of the grid's rows, and a part block at the end

bool Same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// A fired grid whose equity reads back other than the server gave it (more
// digits than a cell shows), with runs of highs and falls, NaNs, results too
// large to read back and signal fields that the run keeps. With more fields
// than six, the further ones stand before "Volume" and the result columns
// follow them.
struct FiredGrid : ModelTest {
  explicit FiredGrid(int fields = 6) {
    server->SetInputs({"Close"});
    const auto further = static_cast<std::size_t>(fields - 6);
    std::vector<std::vector<std::string>> rows{
        {std::string(layout::kRowNumberHeading), "Date", "Open", "High", "Low", "Close"}};
    for (std::size_t f = 0; f < further; ++f) rows[0].push_back("Adj Close " + std::to_string(f));
    rows[0].emplace_back("Volume");
    for (const std::string_view heading : layout::kResultHeadings) rows[0].emplace_back(heading);
    std::mt19937_64 random(7);
    std::normal_distribution<double> step(0, 3);
    double equity = 1000.0 / 3;
    for (int r = 1; r <= kRows; ++r) {
      const std::string n = std::to_string(r);
      const int day = 1 + (r - 1) % 28, month = 1 + (r - 1) / 28 % 12, year = 2000 + (r - 1) / 336;
      char date[11];
      std::snprintf(date, sizeof date, "%04d-%02d-%02d", year, month, day);
      rows.push_back({n, date, n + ".5", "1", "2", n});
      // Further fields that read as numbers, and as the signals the run keeps.
      for (std::size_t f = 0; f < further; ++f) rows.back().push_back(f % 2 == 0 ? n : "Long");
      rows.back().insert(rows.back().end(), {"7", "", r % 5 == 0 ? "Long" : r % 5 == 1 ? "Short" : "x"});
      equity += step(random) + (r > 2000 ? 0.5 : 0);
      double value = equity * (1 + 1e-9 * r);
      if (r % 97 == 0) value = kNaN;
      if (r == 640) value = 1e305;
      if (r == 1500) value = -1.7976931348623157e308;  // near the end of the range: read back through its text
      if (r == 2500) value = std::numeric_limits<double>::infinity();
      if (r == 1800) value = -0.0;
      const double signal = r % 4 == 0 ? 1 : r % 4 == 1 ? -1 : r % 4 == 2 ? 0.5 : 0;
      server->predict.outputs.push_back({r % 11 == 0 ? -99.0 : r / 7.0, signal, value});
    }
    server->Answer("MissingValue", Value::R8(-99));
    window.grid->SetColCount(layout::ColumnsForFields(fields));
    window.FillGrid(rows);
    LoadModel(window.Controls(), "qqqq.md");
  }
};

// Guards against: the chart after a fire drawing or summing up other numbers than the fired grid's cells read back.
TEST(FiredEquity, TheChartShowsWhatReadingTheFiredGridShows) {
  FiredGrid test;
  const vcl::TStringGrid& grid = *test.window.grid;
  auto fired = std::make_shared<model::FiredEquity>();
  FireModel(*test.window.grid, fired.get());
  ASSERT_NE(fired->revision, 0u);
  const model::EquityCurve read = model::ReadEquityCurve(grid);
  ASSERT_FALSE(read.days.empty());

  EXPECT_TRUE(fired->dates);
  EXPECT_EQ(fired->longs, read.longs);
  EXPECT_EQ(fired->shorts, read.shorts);
  EXPECT_EQ(fired->missing, read.missing);
  EXPECT_TRUE(Same(fired->finalEquity, read.finalEquity)) << fired->finalEquity << " " << read.finalEquity;
  EXPECT_TRUE(Same(fired->largestDrawdown, read.largestDrawdown))
      << fired->largestDrawdown << " " << read.largestDrawdown;
  for (const int columns : {1, 3, 47, 64, 500, 1999, kRows, kRows + 10}) {
    std::vector<std::int32_t> days;
    const std::vector<model::EquityBand> got = model::ReduceFiredToColumns(*fired, grid, columns, &days);
    const std::vector<model::EquityBand> want = model::ReduceToColumns(read.equity, columns);
    ASSERT_EQ(got.size(), want.size()) << columns;
    ASSERT_EQ(days.size(), want.size()) << columns;
    for (std::size_t c = 0; c < want.size(); ++c) {
      ASSERT_EQ(got[c].first, want[c].first) << columns << " " << c;
      ASSERT_EQ(got[c].last, want[c].last) << columns << " " << c;
      ASSERT_TRUE(Same(got[c].low, want[c].low) && Same(got[c].high, want[c].high))
          << columns << " " << c << ": " << got[c].low << ".." << got[c].high << " for " << want[c].low << ".."
          << want[c].high;
      ASSERT_EQ(days[c], read.days[static_cast<std::size_t>(want[c].first)]) << columns << " " << c;
    }
  }

  // The chart's own points and summary, at a width narrower than the rows.
  EquityChart fromFire, fromGrid;
  for (EquityChart* chart : {&fromFire, &fromGrid}) chart->resize(700, 400);
  fromFire.ShowFired(fired, grid, 1.5);
  fromGrid.ShowCurve(model::ReadEquityCurve(grid), 1.5);
  EXPECT_GT(fromGrid.Series()->count(), 100);
  EXPECT_EQ(fromFire.Series()->points(), fromGrid.Series()->points());
  EXPECT_EQ(fromFire.SummaryText(), fromGrid.SummaryText());
}

// Guards against: the chart of a grid with more fields than six reading data or the wrong results, or the fire
// leaving it no numbers there.
TEST(FiredEquity, AWideGridChartsAsTheGridOfSixFields) {
  struct Charted {
    QList<QPointF> fromFire, fromGrid;
    std::string summaryFromFire, summaryFromGrid;
  };
  const auto chartOf = [](int fields) {
    FiredGrid test(fields);
    const vcl::TStringGrid& grid = *test.window.grid;
    auto fired = std::make_shared<model::FiredEquity>();
    FireModel(*test.window.grid, fired.get());
    EXPECT_NE(fired->revision, 0u) << fields;
    EquityChart fromFire, fromGrid;
    for (EquityChart* chart : {&fromFire, &fromGrid}) chart->resize(700, 400);
    fromFire.ShowFired(fired, grid, 1.5);
    fromGrid.ShowCurve(model::ReadEquityCurve(grid), 1.5);
    return Charted{fromFire.Series()->points(), fromGrid.Series()->points(), fromFire.SummaryText().toStdString(),
                   fromGrid.SummaryText().toStdString()};
  };
  const Charted six = chartOf(6);
  ASSERT_GT(six.fromGrid.size(), 100);
  ASSERT_EQ(six.fromFire, six.fromGrid);
  ASSERT_EQ(six.summaryFromFire, six.summaryFromGrid);
  for (const int fields : {7, 12}) {
    const Charted wide = chartOf(fields);
    EXPECT_EQ(wide.fromFire, six.fromGrid) << fields;
    EXPECT_EQ(wide.fromGrid, six.fromGrid) << fields;
    EXPECT_EQ(wide.summaryFromFire, six.summaryFromGrid) << fields;
    EXPECT_EQ(wide.summaryFromGrid, six.summaryFromGrid) << fields;
  }
}

// Guards against: the drawdown found in parts on threads differing from the one of every result read back.
TEST(FiredEquity, TheDrawdownInPartsIsThatOfTheResultsReadBack) {
  // A rise, then a fall that spans many parts, with NaNs between.
  std::mt19937_64 random(11);
  std::normal_distribution<double> step(0, 1);
  std::vector<double> results(400000);
  double x = 1000.0 / 3;
  for (std::size_t i = 0; i < results.size(); ++i) {
    x += step(random) + (i < 100000 ? 0.02 : -0.01);
    results[i] = i % 1000 == 7 ? kNaN : x * (1 + 1e-9 * static_cast<double>(i));
  }
  const rtl::TFormatSettings& settings = rtl::UserFormatSettings();
  std::vector<double> read;
  for (const double result : results) read.push_back(model::AsWritten(result, settings));
  const double want = model::LargestDrawdown(read);
  ASSERT_GT(want, 100);
  for (const std::size_t threads : {1u, 3u, 16u}) {
    const model::ScopedSliceThreads limit(threads);
    EXPECT_EQ(model::LargestDrawdownAsWritten(results, settings), want) << threads;
  }
  EXPECT_TRUE(std::isnan(model::LargestDrawdownAsWritten(std::vector<double>(70000, kNaN), settings)));
}

// Guards against: the fire taking for a date what the chart's reading does not, or the other way round.
TEST(FiredEquity, TheFireTakesForADateWhatTheReadingTakes) {
  for (const char* text : {"2020-01-02", "2000-02-29", "1900-02-29", "2023-02-29", "2024-02-29", "2020-04-31",
                           "2020-12-31", "2020-13-01", "2020-00-10", "2020-01-00", "2020-01-32", "0000-01-01",
                           "2020-1-02", "2020/01/02", "2020-01-0x", "", "2020-01-02 "}) {
    std::int32_t days;
    EXPECT_EQ(model::IsIsoDate(text), model::IsoDateDays(text, &days)) << text;
  }
}

// Guards against: a run that leaves the equity cells as they were handing the chart a curve of its own.
TEST(FiredEquity, ARunWithoutAnOpenColumnLeavesNone) {
  FiredGrid test;
  test.window.grid->SetCells(2, 0, "open");
  model::FiredEquity fired;
  FireModel(*test.window.grid, &fired);
  EXPECT_EQ(fired.revision, 0u);
  EXPECT_TRUE(fired.low.empty());
}

}  // namespace
