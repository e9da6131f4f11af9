#pragma once
// The string grid: a table of single-byte cell texts shown in a Qt item view
// (GridView) that keeps nothing per row.
// The cells live in a compact store (rows grouped in chunks of 64, each chunk
// one buffer of length-prefixed texts), not in one object per cell; the model
// hands the store's texts to the view as it paints. The fixed rows are the
// view's horizontal header, so they stay in view when the data scrolls and the
// user sizes columns by dragging their borders there. Widths and heights are the
// cell's own, without the 1-pixel grid line that follows it. Filling, writing
// and reading many rows at once, and measuring whole columns, are bulk.h's.
//
// Capacity: RowCount is a 32-bit count, and the view's scroll range (rows times
// their height plus line, in pixels) must fit one too; with the default row
// height of 16 a grid holds up to MaxRowCount = 100,000,000 rows. RowCapacity()
// is what a grid accepts (MaxRowCount unless lowered), so that a loader can
// refuse a file that does not fit before it changes anything.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "rtl/classes.h"
#include "vcl/controls.h"
#include "vcl/graphics.h"
#include "vcl/stringgrid/canvas.h"
#include "vcl/system.h"

namespace vcl {

class GridView;

// An operation on a grid that cannot be done, such as an index outside it.
class EInvalidGridOperation : public Exception {
  using Exception::Exception;
};

enum TGridOption : std::uint32_t {
  goFixedVertLine = 1u << 0,
  goFixedHorzLine = 1u << 1,
  goVertLine = 1u << 2,
  goHorzLine = 1u << 3,
  goRangeSelect = 1u << 4,
  goColSizing = 1u << 5,
};
using TGridOptions = std::uint32_t;  // an OR of TGridOption values

class CellStore;
class WidestTexts;
namespace bulk {
class Access;
}

class TStringGrid : public TWinControl {
 public:
  static constexpr int MaxRowCount = 100'000'000;

  explicit TStringGrid(TWinControl* parent);
  ~TStringGrid() override;

  int ColCount() const;
  void SetColCount(int count);
  // A grid keeps at least one row and at most RowCapacity(). When the new count
  // is not above FixedRows, FixedRows first drops to the new count - 1.
  int RowCount() const;
  void SetRowCount(int count);
  int RowCapacity() const { return rowCapacity_; }
  void SetRowCapacity(int capacity);  // between 1 and MaxRowCount

  // Fixed rows are drawn in clBtnFace and do not scroll; at most RowCount - 1.
  int FixedRows() const { return fixedRows_; }
  void SetFixedRows(int count);
  // Fixed columns are not offered: only 0 is accepted.
  int FixedCols() const { return 0; }
  void SetFixedCols(int count);

  // Reading outside the grid gives empty text; writing outside it raises
  // EInvalidGridOperation.
  AnsiString Cells(int col, int row) const;
  void SetCells(int col, int row, std::string_view text);
  // The text of Cells(col, row) without a copy, for code that only reads; it
  // stays valid until the grid next changes.
  std::string_view CellText(int col, int row) const;

  // The cells of row `row` as a string list (see the row list's rules in the
  // source). A row list stays valid while it is in an update and until lists
  // of 16 other rows have been asked for; take it for the work at hand.
  TStrings& Rows(int row);
  // The cells of column `col` as a string list, valid as long as the grid.
  TStrings& Cols(int col);

  int ColWidths(int col) const;
  void SetColWidths(int col, int width);
  int RowHeights(int row) const;
  void SetRowHeights(int row, int height);
  int DefaultColWidth() const { return defaultColWidth_; }
  void SetDefaultColWidth(int width);
  int DefaultRowHeight() const { return defaultRowHeight_; }
  void SetDefaultRowHeight(int height);
  int GridLineWidth() const { return 1; }

  TGridOptions Options() const { return options_; }
  void SetOptions(TGridOptions options);

  // The canvas holds the default font of a new canvas until the grid first
  // draws its cells, and the grid's font from then on: the grid puts its font
  // on the canvas each time it draws. So a fit before the grid has ever been
  // drawn (the one at the end of the start-up load) measures in "MS Sans
  // Serif", one after it in the grid's font.
  TCanvas& Canvas() { return canvas_; }

  GridView* View() const;

 protected:
  void ApplyColor() override;
  void ApplyFont() override;

 private:
  class Model;
  class Header;
  class Delegate;
  class RowList;
  class ColList;
  friend class RowList;
  friend class ColList;
  friend class bulk::Access;

  void CheckCell(int col, int row) const;
  void CheckRow(int row) const;
  RowList& FindRowList(int row);
  RowList& NewRowList(int row);
  void InvalidateRows(int first, int last);
  void AnnounceDirtyRows();
  void ApplyRowHeights();
  // What the grid does each time it draws its cells: its font goes on the canvas.
  void FontOnCanvas();
  void ApplyOptions();
  void FixedRowsChanged();
  // bulk::TakeRows: this grid's cells, shape and row heights become those of
  // `from`, which is left with this grid's old ones.
  void SwapCells(TStringGrid& from);

  std::unique_ptr<CellStore> store_;
  Model* model_ = nullptr;
  GridView* view_ = nullptr;
  Header* header_ = nullptr;
  Delegate* delegate_ = nullptr;
  TCanvas canvas_;
  int fixedRows_ = 1;
  int rowCapacity_ = MaxRowCount;
  int defaultColWidth_ = 64;
  int defaultRowHeight_ = 16;
  TGridOptions options_ = goFixedVertLine | goFixedHorzLine | goVertLine | goHorzLine;
  int dirtyFirst_ = 0;  // rows written since they were last announced; none when first > last
  int dirtyLast_ = -1;
  std::vector<std::pair<int, int>> rowHeights_;  // (row, height) where not the default, sorted
  std::vector<std::unique_ptr<RowList>> rowLists_;
  std::vector<int> listRows_;
  std::size_t nextRowList_ = 0;
  RowList* lastRowList_ = nullptr;  // the list Rows gave last
  std::vector<std::unique_ptr<ColList>> colLists_;
  // What bulk::WidestTextWidths found last, kept for the columns nothing has
  // written to since.
  std::unique_ptr<WidestTexts> widest_;
};

}  // namespace vcl
