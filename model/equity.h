#pragma once
// The equity curve of a fired grid, as a chart draws it: the equity column
// read once as numbers (with the counts a summary shows), then, for each
// width the chart is drawn at, brought down to the lowest and highest equity
// of the rows that fall into each pixel column. Millions of rows thus become
// at most two points a pixel column, and redrawing at another width reads no
// cell again.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace rtl {
struct TFormatSettings;
}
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

// Reads the equity, signal and output columns of every data row, where the
// grid has its results (layout::FirstResultColumnOf: after the data columns of
// a file with more fields than six), and column 1 for dates, in slices on
// several threads (InSlices).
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

// "YYYY-MM-DD" as days since 1970-01-01; false for any other text or a day
// the calendar has not.
bool IsoDateDays(std::string_view text, std::int32_t* days);
// Whether IsoDateDays takes the text, found without the days.
bool IsIsoDate(std::string_view text);

// A result as its cell reads once a fire has written it (FormatResult's
// text read back as a number, fewer digits than the result had): NaN where
// the text is no number. Rounding to fewer digits keeps the order of
// numbers, so the lowest of many results read back is the lowest result read
// back; for results of a size near the end of the range, and those that
// are no number or infinite, the text itself is read.
double AsWritten(double result, const rtl::TFormatSettings& settings);

// The curve as a fire leaves it in the grid (FireModel), for as long as the
// grid holds what the fire wrote: what ReadEquityCurve would read from it
// then, but for the rows' own equities, of which it keeps only the lowest and
// highest of every block of rows. A chart brings the curve down to pixel
// columns from the blocks inside each column and reads the grid's cells only
// for the rows of the blocks cut by a column's ends, and for the dates.
struct FiredEquity {
  // Block b covers the grid's rows [b * kBlockRows, (b + 1) * kBlockRows), a
  // chunk of the grid's cells, the heading row and rows past the last left out.
  static constexpr int kBlockRows = 64;
  // The grid's revision (vcl::CellStore::Revision) once the fire had written it.
  std::uint64_t revision = 0;
  std::int64_t rows = 0;  // data rows
  // Each block's lowest and highest equity as its cells read; NaN for both
  // when no cell of the block reads as a number.
  std::vector<double> low, high;
  bool dates = false;  // every data row's column 1 reads as an ISO date
  std::int64_t longs = 0, shorts = 0, missing = 0;
  double finalEquity = 0, largestDrawdown = 0;
};

// The lowest and highest of results as their cells read once written
// (AsWritten), gathered result by result and found at the end with two
// readings for all the results of ordinary size.
class WrittenLowHigh {
 public:
  void Add(double result, std::string_view text, const rtl::TFormatSettings& settings);
  // NaN for both when no result's text reads as a number.
  void Get(const rtl::TFormatSettings& settings, double* low, double* high) const;

 private:
  double plainLow_ = 0, plainHigh_ = 0;  // of the results of ordinary size, as they are
  double readLow_ = 0, readHigh_ = 0;    // of the others' texts read back
  bool plain_ = false, read_ = false;
};

// The last equity and the largest drawdown of results as their cells read
// once written, from the results: as ReadEquityCurve finds them from the
// texts, reading back only a few.
double LastAsWritten(std::span<const double> results, const rtl::TFormatSettings& settings);
double LargestDrawdownAsWritten(std::span<const double> results, const rtl::TFormatSettings& settings);

// The grid's curve in `columns` pixel columns as ReduceToColumns brings down
// what ReadEquityCurve reads, from what the fire left; with dates, the days
// of each band's first row go into `days`. The grid must still hold what the
// fire wrote (its revision is fired.revision).
std::vector<EquityBand> ReduceFiredToColumns(const FiredEquity& fired, const vcl::TStringGrid& grid, int columns,
                                             std::vector<std::int32_t>* days);

}  // namespace model
