#pragma once
// What loading a data file must give, worked out from the file rules alone,
// with none of the program's own reading: the lines cut at CR LF, LF or CR,
// each line's fields cut at every comma (the heading line's double quotes
// taken out first), field k in column k where the grid has one, an empty
// field as " ", then the headings, the row numbers, the heading row's height
// and the columns' fit. The loader's result is compared with this, cell by
// cell.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "datagrid/columnwidths.h"
#include "vcl/stdctrls.h"
#include "vcl/stringgrid/stringgrid.h"

namespace expected_load {

// The text's lines: each ends at CR LF, at LF or at CR; a break at the very
// end starts no further line; the first NUL ends the text.
inline std::vector<std::string_view> Lines(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The line's fields: every comma separates two.
inline std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> fields;
  for (std::size_t from = 0;;) {
    const std::size_t comma = line.find(',', from);
    fields.emplace_back(line.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
    if (comma == std::string_view::npos) return fields;
    from = comma + 1;
  }
}

// Fills `grid` and `numRows` as loading `text` must (text: the file's bytes
// after the loader's checks of its start, a UTF-8 byte order mark already
// taken off). Cells go in through SetCells in reading order, so that a grid
// too narrow for the headings stops where loading must stop too.
inline void Fill(vcl::TStringGrid& grid, vcl::TLabel& numRows, std::string_view text) {
  const std::vector<std::string_view> lines = Lines(text);
  const int n = static_cast<int>(lines.size());
  grid.SetRowCount(n);
  numRows.SetCaption(std::to_string(std::max(n - 1, 0)));
  const int cols = grid.ColCount();
  for (int r = 0; r < n; ++r) {
    std::string line(lines[static_cast<std::size_t>(r)]);
    if (r == 0) std::erase(line, '"');
    const std::vector<std::string> fields = Fields(line);
    // Column 0 takes the empty field before the line, as " ", until the row
    // number replaces it; field k goes to column k.
    for (int c = 0; c < cols; ++c) {
      if (c == 0) {
        grid.SetCells(0, r, " ");
      } else if (static_cast<std::size_t>(c) <= fields.size()) {
        const std::string& field = fields[static_cast<std::size_t>(c - 1)];
        grid.SetCells(c, r, field.empty() ? " " : field);
      } else {
        grid.SetCells(c, r, "");
      }
    }
  }
  grid.SetCells(0, 0, "Row #");
  // The result headings follow the file's columns: in the last three columns
  // of a grid wider than ten, else in columns 7 to 9.
  const int results = cols > 10 ? cols - 3 : 7;
  grid.SetCells(results, 0, "Formula output");
  grid.SetCells(results + 1, 0, "Signal");
  grid.SetCells(results + 2, 0, "Equity");
  for (int r = 1; r < n; ++r) grid.SetCells(0, r, std::to_string(r));
  grid.SetRowHeights(0, 17);
  // The fit has tests of its own against measuring cell by cell.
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
    if (grid.ColWidths(c) != expected.ColWidths(c))
      return "width of column " + std::to_string(c) + ": " + std::to_string(grid.ColWidths(c)) + " against " +
             std::to_string(expected.ColWidths(c));
  return "";
}

}  // namespace expected_load
