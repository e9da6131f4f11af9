// The equity curve as the chart draws it: the grid's columns read into the
// curve and its summary, and the curve brought down to pixel columns, each
// band the exact lowest and highest of its rows.

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datagrid/layout.h"
#include "model/equity.h"
#include "model/slices.h"
#include "vcl/forms.h"
#include "vcl/stringgrid/stringgrid.h"

namespace {

// Checks equity reduction, drawdown and grid reading against values worked out by hand or by a
// plain loop. Table-driven suites feed small curves to the reduction and the drawdown, while a
// large random curve compares the reduction under two thread limits. The remaining tests write
// texts into a real string grid through Fill and read them back as a curve. NaN stands for a
// missing equity throughout, so expected values that may be NaN are tested with isnan, since NaN
// compares unequal even to itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Band {
  // Half-open range of row indices from 0: last is one past the band's final row, so each band
  // starts where the one before it ended.
  std::int64_t first, last;
  double low, high;  // NaN: no row of the band has an equity
};

struct ReduceCase {
  std::string name;
  std::vector<double> equity;
  // An upper limit on the bands, not their exact number: three rows over 10 columns give three
  // bands, and 0 columns give none.
  int columns;
  std::vector<Band> bands;
};

class Reduce : public testing::TestWithParam<ReduceCase> {};

TEST_P(Reduce, GivesEachColumnItsRowsAndTheirExactLowAndHigh) {
  const ReduceCase& c = GetParam();
  const std::vector<model::EquityBand> bands = model::ReduceToColumns(c.equity, c.columns);
  // Must stop the test on a mismatch, because the loop indexes both vectors by the same i.
  ASSERT_EQ(bands.size(), c.bands.size());
  for (std::size_t i = 0; i < bands.size(); ++i) {
    SCOPED_TRACE("band " + std::to_string(i));
    EXPECT_EQ(bands[i].first, c.bands[i].first);
    EXPECT_EQ(bands[i].last, c.bands[i].last);
    if (std::isnan(c.bands[i].low)) {
      EXPECT_TRUE(std::isnan(bands[i].low) && std::isnan(bands[i].high));
    } else {
      EXPECT_EQ(bands[i].low, c.bands[i].low);
      EXPECT_EQ(bands[i].high, c.bands[i].high);
    }
  }
}

// Where rows outnumber columns, the expected bounds follow column * rows / columns rounded down:
// 10 rows over 3 columns give 0, 3, 6 and 10, so the last band takes the extra row. A NaN row
// still counts towards a band's range but not towards its low and high.
INSTANTIATE_TEST_SUITE_P(
    Equity, Reduce,
    testing::Values(
        ReduceCase{"NoRows", {}, 100, {}}, ReduceCase{"NoColumns", {1, 2}, 0, {}},
        ReduceCase{"OneRow", {5}, 100, {{0, 1, 5, 5}}},
        ReduceCase{"FewerRowsThanColumnsOneBandEach", {3, 1, 2}, 10, {{0, 1, 3, 3}, {1, 2, 1, 1}, {2, 3, 2, 2}}},
        ReduceCase{
            "RowsSharedOutEvenly", {4, -1, 7, 0, 2, 2, 9, -3, 5, 1}, 3, {{0, 3, -1, 7}, {3, 6, 0, 2}, {6, 10, -3, 9}}},
        ReduceCase{"MissingRowsPassedOver", {kNaN, 2, kNaN, kNaN, 8, kNaN}, 2, {{0, 3, 2, 2}, {3, 6, 8, 8}}},
        ReduceCase{"AColumnWithNoEquity", {1, kNaN, kNaN, 4}, 2, {{0, 2, 1, 1}, {2, 4, 4, 4}}},
        ReduceCase{"AllMissing", {kNaN, kNaN, kNaN, kNaN}, 2, {{0, 2, kNaN, kNaN}, {2, 4, kNaN, kNaN}}}),
    [](const testing::TestParamInfo<ReduceCase>& row) { return row.param.name; });

// Guards against: parts of the parallel reduction writing one another's
// columns or leaving some out, seen only with many rows and threads.
TEST(Equity, ManyRowsReduceAsOneThreadReducesThem) {
  std::mt19937_64 random(7);
  std::normal_distribution<double> step(0, 1);
  std::vector<double> equity(1'000'003);
  double value = 0;
  // The walk steps only on rows that get a number; about one row in 97 becomes NaN and leaves
  // value as it was, so the curve resumes from there.
  for (double& e : equity) e = random() % 97 == 0 ? kNaN : (value += step(random));
  std::vector<model::EquityBand> alone;
  {
    // Scoped so that the limit of one ends before the limit of eight is set for the second
    // reduction.
    const model::ScopedSliceThreads one(1);
    alone = model::ReduceToColumns(equity, 1917);
  }
  const model::ScopedSliceThreads many(8);
  const std::vector<model::EquityBand> shared = model::ReduceToColumns(equity, 1917);
  ASSERT_EQ(shared.size(), 1917u);
  // Carries each band's end to the next band's start; with the final check against the row count
  // this proves that the bands cover every row once, without gap or overlap.
  std::int64_t next = 0;
  for (std::size_t i = 0; i < shared.size(); ++i) {
    ASSERT_EQ(shared[i].first, next) << i;
    next = shared[i].last;
    // The infinities would remain for a band of NaN rows alone and fail the comparison, so the
    // test relies on every band having a number; with some 521 rows to a band that holds.
    double low = INFINITY, high = -INFINITY;
    for (std::int64_t r = shared[i].first; r < shared[i].last; ++r) {
      if (std::isnan(equity[static_cast<std::size_t>(r)])) continue;
      low = std::min(low, equity[static_cast<std::size_t>(r)]);
      high = std::max(high, equity[static_cast<std::size_t>(r)]);
    }
    ASSERT_EQ(shared[i].low, low) << i;
    ASSERT_EQ(shared[i].high, high) << i;
    ASSERT_EQ(alone[i].low, low) << i;
    ASSERT_EQ(alone[i].high, high) << i;
  }
  EXPECT_EQ(next, static_cast<std::int64_t>(equity.size()));
}

struct DrawdownCase {
  std::string name;
  std::vector<double> equity;
  double drawdown;  // NaN: none
};

class Drawdown : public testing::TestWithParam<DrawdownCase> {};

TEST_P(Drawdown, IsTheLargestFallFromAHighToALaterLow) {
  const double got = model::LargestDrawdown(GetParam().equity);
  if (std::isnan(GetParam().drawdown)) {
    EXPECT_TRUE(std::isnan(got)) << got;
  } else {
    EXPECT_EQ(got, GetParam().drawdown);
  }
}

// The fall is measured from the highest value so far: in 0, 10, 4, 12, 1, 20, 15 the falls are 6,
// 11 and 5, so 11 is expected. A curve with no numbers gives NaN, whereas one that never falls
// gives 0.
INSTANTIATE_TEST_SUITE_P(Equity, Drawdown,
                         testing::Values(DrawdownCase{"NoRows", {}, kNaN},
                                         DrawdownCase{"AllMissing", {kNaN, kNaN}, kNaN}, DrawdownCase{"OneRow", {3}, 0},
                                         DrawdownCase{"NeverFalls", {1, 2, 2, 5}, 0},
                                         DrawdownCase{"AnEarlierLowDoesNotCount", {-10, 0, 5, 3, 8}, 2},
                                         DrawdownCase{"TheLargestOfSeveral", {0, 10, 4, 12, 1, 20, 15}, 11},
                                         DrawdownCase{"NegativeEquity", {-1, -5, -2, -9}, 8},
                                         DrawdownCase{"MissingRowsPassedOver", {10, kNaN, 2, kNaN, 6}, 8}),
                         [](const testing::TestParamInfo<DrawdownCase>& row) { return row.param.name; });

// A grid of the data grid's columns holding the given date, output, signal
// and equity texts, one row each.
struct GridRow {
  const char *date, *output, *signal, *equity;
};

// A grid in a window that holds it, never shown.
struct Grid {
  // Declared before the grid, which takes its address: members are built in this order and
  // destroyed in reverse, so the host outlives the grid.
  vcl::TForm host{nullptr};
  vcl::TStringGrid grid{&host};
};

void Fill(vcl::TStringGrid& grid, const std::vector<GridRow>& rows) {
  grid.SetColCount(layout::kDataGridColumns);
  // Row 0 is the heading row, so rows[i] goes to grid row i + 1 and an empty list still leaves one
  // row.
  grid.SetRowCount(static_cast<int>(rows.size()) + 1);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const int r = static_cast<int>(i) + 1;
    grid.SetCells(1, r, rows[i].date);
    grid.SetCells(layout::kOutputColumn, r, rows[i].output);
    grid.SetCells(layout::kSignalColumn, r, rows[i].signal);
    grid.SetCells(layout::kEquityColumn, r, rows[i].equity);
  }
}

// Signals count only on an exact match, so "Longer" adds nothing to the two longs. The drawdown is
// the fall from 1.5 to -2.25, which is 3.75. Days count from 1970-01-01, and the weekend shows as
// the jump from 16073 to 16076.
TEST(Equity, ReadsTheGridsEquityAndCountsItsSignalsAndMissingOutputs) {
  Grid form;
  vcl::TStringGrid& grid = form.grid;
  Fill(grid, {{"2014-01-02", "99.5", "Long", "0"},
              {"2014-01-03", "*", "", "1.5"},
              {"2014-01-06", "98", "Short", "-2.25"},
              {"2014-01-07", "*", "Long", ""},
              {"2014-01-08", "97", "Longer", "x"}});
  const model::EquityCurve curve = model::ReadEquityCurve(grid);
  ASSERT_EQ(curve.equity.size(), 5u);
  EXPECT_EQ(curve.equity[0], 0);
  EXPECT_EQ(curve.equity[2], -2.25);
  EXPECT_TRUE(std::isnan(curve.equity[3]) && std::isnan(curve.equity[4]));  // empty, and no number
  EXPECT_EQ(curve.longs, 2);
  EXPECT_EQ(curve.shorts, 1);
  EXPECT_EQ(curve.missing, 2);
  EXPECT_EQ(curve.finalEquity, -2.25);  // the last row that has one
  EXPECT_EQ(curve.largestDrawdown, 3.75);
  EXPECT_EQ(curve.days, (std::vector<std::int32_t>{16072, 16073, 16076, 16077, 16078}));
}

// One bad date drops the days of the whole curve, even though the first row's date is valid, while
// the equities are still read. The odd texts cover a one-digit month, a day that does not exist,
// another format, a trailing blank and an empty cell.
TEST(Equity, DatesOnlyWhenEveryRowHoldsAnIsoDate) {
  for (const char* odd : {"2014-1-02", "2014-02-30", "02/01/2014", "2014-01-02 ", ""}) {
    SCOPED_TRACE(odd);
    Grid form;
    vcl::TStringGrid& grid = form.grid;
    Fill(grid, {{"2014-01-02", "1", "", "1"}, {odd, "1", "", "2"}});
    const model::EquityCurve curve = model::ReadEquityCurve(grid);
    EXPECT_TRUE(curve.days.empty());
    EXPECT_EQ(curve.equity, (std::vector<double>{1, 2}));
  }
}

TEST(Equity, AGridWithoutRowsOrNeverFiredHasNoEquity) {
  Grid form;
  vcl::TStringGrid& grid = form.grid;
  Fill(grid, {});
  model::EquityCurve curve = model::ReadEquityCurve(grid);
  EXPECT_TRUE(curve.equity.empty());
  EXPECT_TRUE(std::isnan(curve.finalEquity) && std::isnan(curve.largestDrawdown));
  // One row with empty cells, as before any fire: its empty output is not counted as missing,
  // unlike a "*".
  Fill(grid, {{"2014-01-02", "", "", ""}});
  curve = model::ReadEquityCurve(grid);
  EXPECT_TRUE(std::isnan(curve.finalEquity) && std::isnan(curve.largestDrawdown));
  EXPECT_EQ(curve.longs + curve.shorts + curve.missing, 0);
}

}  // namespace
