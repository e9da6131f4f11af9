#pragma once
// What fitting a grid's columns must give when it measures in a given font,
// found the slow and obvious way: each cell's text measured on its own in the
// cell font (as the grid draws it, without kerning or shaping), the widest of
// a column plus 7, and the column's present width where all its cells are
// empty. And the two fonts a fit measures in: the default font of a new
// drawing surface, before the grid has been drawn, and the grid's own after.

#include <algorithm>
#include <string_view>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFontMetrics>

#include "vcl/graphics.h"
#include "vcl/qtext.h"
#include "vcl/stringgrid/measure.h"
#include "vcl/stringgrid/stringgrid.h"

namespace fitted_widths {

// "MS Sans Serif" at 8 points: 11 pixels high at 96 dots per inch.
inline vcl::TFont NewCanvasFont() {
  vcl::TFont font;
  font.SetName("MS Sans Serif");
  font.SetHeight(-11);
  return font;
}

inline int TextWidth(const vcl::TFont& font, std::string_view text) {
  return QFontMetrics(vcl::CellFont(font)).horizontalAdvance(vcl::ToQString(text));
}

// The column widths FitColumnWidths gives on `grid` when its canvas holds `font`.
inline std::vector<int> FittedWidths(const vcl::TStringGrid& grid, const vcl::TFont& font) {
  const QFontMetrics metrics(vcl::CellFont(font));
  std::vector<int> widths;
  for (int col = 0; col < grid.ColCount(); ++col) {
    int widest = 0;
    for (int row = 0; row < grid.RowCount(); ++row) {
      const std::string_view text = grid.CellText(col, row);
      if (!text.empty()) widest = std::max(widest, metrics.horizontalAdvance(vcl::ToQString(text)));
    }
    widths.push_back(widest > 0 ? widest + 7 : grid.ColWidths(col));
  }
  return widths;
}

// Lets events run until the grid, on screen, has drawn its cells (its canvas
// then holds its font), for at most a few seconds; whether it has.
inline bool GridHasDrawn(vcl::TStringGrid& grid) {
  QElapsedTimer clock;
  clock.start();
  const vcl::TCanvas& canvas = grid.Canvas();
  while (!canvas.Font().SameAs(grid.Font()) && clock.elapsed() < 5000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return canvas.Font().SameAs(grid.Font());
}

inline std::vector<int> ColumnWidths(const vcl::TStringGrid& grid) {
  std::vector<int> widths;
  for (int col = 0; col < grid.ColCount(); ++col) widths.push_back(grid.ColWidths(col));
  return widths;
}

}  // namespace fitted_widths
