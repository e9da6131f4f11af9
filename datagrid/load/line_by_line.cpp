/*
 * Sizes the grid and sets the row label first, then fills the rows in order on the calling thread,
 * and writes headings and row numbers last, over whatever the lines put in those cells.
 */
#include "datagrid/load/line_by_line.h"

#include <algorithm>
#include <string>

#include "datagrid/layout.h"
#include "rtl/classes.h"
#include "vcl/stdctrls.h"
#include "vcl/stringgrid/stringgrid.h"
#include "vcl/system.h"

namespace load {

using layout::kResultHeadings;

void LoadLineByLine(vcl::TStringGrid& grid, vcl::TLabel& numRows, std::string_view text, const LoadProgress& progress) {
  vcl::TStringList lines;
  lines.SetText(text);
  const int n = lines.Count();
  grid.SetRowCount(n);
  // The heading line is not counted: 5 lines give "4", and an empty text gives "0" instead of
  // "-1".
  numRows.SetCaption(std::to_string(std::max(n - 1, 0)));

  vcl::AnsiString line;
  for (int i = 0; i < n; ++i) {
    if (progress && i % LoadProgressLines == 0) progress(i, n);
    // The leading comma puts an empty first field into column 0, so that field
    // k of the line lands in column k.
    line.assign(1, ',');
    line += lines.View(i);
    // Only the heading loses its quotes, so `,"a","b"` becomes `,a,b`; later lines reach
    // SplitDelimited with theirs.
    if (i == 0) std::erase(line, '"');
    SplitDelimited(grid.Rows(i), line, ",");
  }
  // For an empty text this is the only report, as (0, 0).
  if (progress) progress(n, n);

  grid.SetCells(layout::kRowNumberColumn, 0, layout::kRowNumberHeading);
  for (int k = 0; k < layout::kResultColumns; ++k)
    grid.SetCells(layout::FirstResultColumn(grid.ColCount()) + k, 0, kResultHeadings[static_cast<std::size_t>(k)]);
  for (int r = 1; r < n; ++r) grid.SetCells(layout::kRowNumberColumn, r, std::to_string(r));
}

}  // namespace load
