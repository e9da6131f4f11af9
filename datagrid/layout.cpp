/*
 * Checks a grid's width before saying where its results start, and sets up the data grid's
 * columns, lines and font.
 */
#include "datagrid/layout.h"

#include "vcl/stringgrid/stringgrid.h"

namespace layout {

int FirstResultColumnOf(const vcl::TStringGrid& grid) {
  const int first = FirstResultColumn(grid.ColCount());
  // With 8 columns first is 7, but 7 + 3 exceeds 8, so the answer is -1.
  return first + kResultColumns <= grid.ColCount() ? first : -1;
}

void ConfigureDataGrid(vcl::TStringGrid& grid) {
  grid.SetColCount(kDataGridColumns);
  grid.SetDefaultRowHeight(16);
  grid.SetFixedCols(0);
  grid.Font().SetCharset(vcl::ANSI_CHARSET);
  grid.Font().SetColor(vcl::clWindowText);
  grid.Font().SetHeight(-11);
  grid.Font().SetName("Tahoma");
  grid.Font().SetStyle(0);
  grid.SetOptions(vcl::goFixedVertLine | vcl::goFixedHorzLine | vcl::goVertLine | vcl::goHorzLine | vcl::goRangeSelect |
                  vcl::goColSizing);
  grid.SetParentFont(false);
}

}  // namespace layout
