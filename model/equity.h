#pragma once
// The equity curve of a fired grid, as a chart draws it: the equity column
// read once as numbers (with the counts a summary shows), then, for each
// width the chart is drawn at, brought down to the lowest and highest equity
// of the rows that fall into each pixel column. Millions of rows thus become
// at most two points a pixel column, and redrawing at another width reads no
// cell again.

#include <cstdint>
#include <span>
#include <vector>

namespace vcl {
class TStringGrid;
}

namespace model {

// What the equity column of a grid holds, row by row.
struct EquityCurve {
  // Row r's equity at r - 1; NaN where the cell is no number (empty, or not
  // yet fired).
  std::vector<double> equity;
  // When every data row's column 1 reads as an ISO date (YYYY-MM-DD), the
  // days since 1970-01-01 of each row, at r - 1; empty otherwise.
  std::vector<std::int32_t> days;
  std::int64_t longs = 0;    // signal cells that read "Long"
  std::int64_t shorts = 0;   // and "Short"
  std::int64_t missing = 0;  // output cells that read "*"
  double finalEquity;        // of the last row that has one; NaN when none has
  // The largest fall of the equity from a high to a later low, 0 when it
  // never falls, NaN when no row has an equity.
  double largestDrawdown;
};

// Reads the equity, signal and output columns of every data row, and column
// 1 for dates, in slices on several threads (InSlices).
EquityCurve ReadEquityCurve(const vcl::TStringGrid& grid);

// The equity of the rows in one pixel column: the rows [first, last) and
// the lowest and highest equity among them, NaN for both when none has one.
struct EquityBand {
  std::int64_t first, last;
  double low, high;
};

// `equity` in `columns` pixel columns, each of an equal share of the rows
// (row i in column i * columns / rows), worked out on several threads; as
// many bands as rows when there are fewer rows than columns, and none for
// no rows or no columns.
std::vector<EquityBand> ReduceToColumns(std::span<const double> equity, int columns);

// The largest fall from a high to a later low in `equity`, NaNs passed over:
// 0 when it never falls, NaN when every value is NaN.
double LargestDrawdown(std::span<const double> equity);

}  // namespace model
