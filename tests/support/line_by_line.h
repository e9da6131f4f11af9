#pragma once
// What loading a data file must give, built the slow and obvious way: the
// text's lines (the string list's rules), each cut by SplitDelimited into its
// row list, then the headings, the row numbers, the heading row's height and
// the fit. The loader's bulk result is compared with this, cell by cell.

#include <algorithm>
#include <string>
#include <string_view>

#include "grid/columnwidths.h"
#include "grid/layout.h"
#include "grid/loader.h"
#include "vcl/grids.h"
#include "rtl/classes.h"
#include "vcl/stdctrls.h"

namespace line_by_line {

// text: the file's bytes after the loader's checks of its start (a UTF-8 byte
// order mark already taken off).
inline void Fill(vcl::TStringGrid& grid, vcl::TLabel& numRows, std::string_view text) {
  vcl::TStringList lines;
  lines.SetText(text);
  const int n = lines.Count();
  grid.SetRowCount(n);
  numRows.SetCaption(std::to_string(std::max(n - 1, 0)));
  for (int i = 0; i < n; ++i) {
    std::string line = "," + std::string(lines.View(i));
    if (i == 0) std::erase(line, '"');
    SplitDelimited(grid.Rows(i), line, ",");
  }
  grid.SetCells(layout::kRowNumberColumn, 0, layout::kRowNumberHeading);
  for (int k = 0; k < layout::kResultColumns; ++k)
    grid.SetCells(layout::kFirstResultColumn + k, 0, layout::kResultHeadings[static_cast<std::size_t>(k)]);
  for (int r = 1; r < n; ++r) grid.SetCells(layout::kRowNumberColumn, r, std::to_string(r));
  grid.SetRowHeights(0, 17);
  FitColumnWidths(grid);
}

// Where two grids and their labels differ, or "" when they do not: every
// cell, the counts, the row heights and the column widths.
inline std::string Difference(const vcl::TStringGrid& grid, const vcl::TLabel& numRows,
                              const vcl::TStringGrid& expected, const vcl::TLabel& expectedNumRows) {
  if (numRows.Caption() != expectedNumRows.Caption())
    return "label " + numRows.Caption() + " against " + expectedNumRows.Caption();
  if (grid.RowCount() != expected.RowCount() || grid.ColCount() != expected.ColCount() ||
      grid.FixedRows() != expected.FixedRows())
    return "rows " + std::to_string(grid.RowCount()) + " against " + std::to_string(expected.RowCount());
  for (int r = 0; r < grid.RowCount(); ++r) {
    if (grid.RowHeights(r) != expected.RowHeights(r)) return "height of row " + std::to_string(r);
    for (int c = 0; c < grid.ColCount(); ++c)
      if (grid.CellText(c, r) != expected.CellText(c, r))
        return "cell " + std::to_string(c) + "," + std::to_string(r) + ": \"" + std::string(grid.CellText(c, r)) +
               "\" against \"" + std::string(expected.CellText(c, r)) + "\"";
  }
  for (int c = 0; c < grid.ColCount(); ++c)
    if (grid.ColWidths(c) != expected.ColWidths(c)) return "width of column " + std::to_string(c);
  return "";
}

}  // namespace line_by_line
