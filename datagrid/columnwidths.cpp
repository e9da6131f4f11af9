#include "datagrid/columnwidths.h"

#include <vector>

#include "vcl/stringgrid/bulk.h"
#include "vcl/stringgrid/stringgrid.h"

void FitColumnWidths(vcl::TStringGrid& grid) {
  // widest[c] is the width of the widest text in column c on the grid's canvas;
  // the grid measures every cell of every column for it.
  const std::vector<int> widest = vcl::bulk::WidestTextWidths(grid);
  for (int c = 0; c < grid.ColCount(); ++c) {
    if (widest[static_cast<std::size_t>(c)] > 0) grid.SetColWidths(c, widest[static_cast<std::size_t>(c)] + 7);
  }
}
