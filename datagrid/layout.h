#pragma once
// The data grid's columns, in one place: how many there are, the headings the
// loader writes into row 0 and the columns that firing fills with results.
//
//   column  0        1 .. 6                  7                8         9
//   row 0   "Row #"  the file's headings     "Formula output" "Signal"  "Equity"
//   row r   r        the file's fields       the results of firing row r
//
// (A file the user opens with more fields has more columns of them, and the
// results after them: ColumnsForFields, FirstResultColumn.)
//
// A new result column is one more heading in kResultHeadings (and the code
// that computes it in model/firing.cpp); the counts below follow from it.

#include <array>
#include <string_view>

namespace vcl {
class TStringGrid;
}

namespace layout {

// Column 0: each data row's number, under this heading.
inline constexpr int kRowNumberColumn = 0;
inline constexpr std::string_view kRowNumberHeading = "Row #";

// Firing's results, side by side from kFirstResultColumn on, in this order.
inline constexpr int kFirstResultColumn = 7;
inline constexpr std::array<std::string_view, 3> kResultHeadings = {"Formula output", "Signal", "Equity"};
inline constexpr int kResultColumns = static_cast<int>(kResultHeadings.size());
inline constexpr int kOutputColumn = kFirstResultColumn;      // the model's output, or "*"
inline constexpr int kSignalColumn = kFirstResultColumn + 1;  // "Long", "Short", or kept as it was
inline constexpr int kEquityColumn = kFirstResultColumn + 2;  // kept as it was without an "Open" column

// The grid's columns: the row number, the file's fields and the results.
inline constexpr int kDataGridColumns = kFirstResultColumn + kResultColumns;

// A file the user opens may have more fields than six: its grid has a column
// for each field of its widest line, up to kMostDataFields, and the result
// columns follow them. The example's grid is the one of six.
inline constexpr int kMostDataFields = 250;
constexpr int ColumnsForFields(int fields) {
  return 1 +
         (fields < kFirstResultColumn - 1 ? kFirstResultColumn - 1
          : fields > kMostDataFields      ? kMostDataFields
                                          : fields) +
         kResultColumns;
}
// Where a grid of `cols` columns has its results: in the last kResultColumns,
// and never before kFirstResultColumn, so that a grid of kDataGridColumns or
// fewer has them where the example's has.
constexpr int FirstResultColumn(int cols) {
  return cols - kResultColumns > kFirstResultColumn ? cols - kResultColumns : kFirstResultColumn;
}
// Where the grid's results lie, for whatever reads them: the first of its
// result columns (the output, the signal and the equity follow it), or -1
// when the grid is too narrow to hold them.
int FirstResultColumnOf(const vcl::TStringGrid& grid);

// Sets up the grid as the main form shows it: kDataGridColumns columns, no
// fixed column, rows 16 pixels high, lines between cells, range selection,
// columns that the user may size, and a font of its own (Tahoma, 11 pixels).
void ConfigureDataGrid(vcl::TStringGrid& grid);

}  // namespace layout
