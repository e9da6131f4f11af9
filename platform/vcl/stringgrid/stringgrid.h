#pragma once
// The string grid: a table of single-byte cell texts shown in a Qt table view.
// The cells live in a compact store (rows grouped in chunks of 64, each chunk
// one buffer of length-prefixed texts), not in one object per cell; the model
// hands the store's texts to the view as it paints. The fixed rows are the
// view's horizontal header, so they stay in view when the data scrolls and the
// user sizes columns by dragging their borders there. Widths and heights are the
// cell's own, without the 1-pixel grid line that follows it.
//
// Capacity: RowCount is a 32-bit count, and the view's scroll range (rows times
// their height plus line, in pixels) must fit one too; with the default row
// height of 16 a grid holds up to MaxRowCount = 100,000,000 rows. RowCapacity()
// is what a grid accepts (MaxRowCount unless lowered), so that a loader can
// refuse a file that does not fit before it changes anything.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "vcl/cellstore/cellstore.h"
#include "vcl/controls.h"
#include "vcl/graphics.h"
#include "rtl/classes.h"

class QTableView;

namespace vcl {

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

class TStringGrid;

// The grid's drawing surface as far as code outside the grid uses it: the font
// that cells are drawn in, and measuring text in it. A new canvas holds the
// default font of a new drawing surface, TFont's own ("MS Sans Serif", 11
// pixels, scaled with the screen like every font); the grid puts its own font
// on it each time it draws its cells. What is measured in a font is kept per
// font: a canvas whose font changes measures in the new one's tables, made
// the first time any canvas measures in it.
class TCanvas {
 public:
  TCanvas();
  ~TCanvas();
  TCanvas(const TCanvas&) = delete;
  TCanvas& operator=(const TCanvas&) = delete;

  TFont& Font() { return font_; }
  const TFont& Font() const { return font_; }

  // Width in pixels of text drawn in Font(); every byte is one character.
  int TextWidth(const AnsiString& text) const;
  int TextHeight(const AnsiString& text) const;

 private:
  friend class TStringGrid;
  class Measure;
  Measure& Measurer() const;

  TFont font_;
  mutable std::shared_ptr<Measure> measure_;
};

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
  // Reads the rows [firstRow, lastRow) of the grid, one after another:
  // visit(row, cells) with cells[c] the text of Cells(c, row) for every
  // column c. Unlike CellText it keeps no position in the store, so several
  // threads may read at once while nothing writes the grid.
  void ReadRows(int firstRow, int lastRow,
                const std::function<void(int row, std::span<const std::string_view> cells)>& visit) const;

  // Writes a block of cells whose texts make(first, last, texts, room) gives
  // a few rows at a time, on several threads at once (CellStore::WriteBlock):
  // the same result as SetCells in row order with those texts, a cell whose
  // text is CellStore::kKeep keeping what it holds; one repaint after. A block reaching outside the grid raises EInvalidGridOperation
  // before anything changes; when make fails or memory runs out, every row
  // holds its old cells or its new ones.
  void WriteBlock(int firstCol, int firstRow, int cols, int rows, std::size_t roomPerRow,
                  const CellStore::MakeTexts& make);

  // Fills every row anew, the parts in parallel: part p fills rows
  // [firstRows[p], firstRows[p + 1]) row after row (CellStore::Build). When
  // a part fails, every row is empty and the failure is raised. The rows are
  // repainted once after. whenBuilt, if given, runs once the parts are built
  // and must give the grid firstRows.back() rows (SetRowCount): the rows are
  // built apart, and should a part or whenBuilt fail, the grid is left as it
  // was (but for what whenBuilt did).
  void BuildRows(std::span<const int> firstRows,
                 const std::function<void(std::size_t part, CellStore::RowBuilder& rows)>& fill,
                 std::span<const std::size_t> rowBytes = {}, const std::function<void()>& whenBuilt = {});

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

  // For each column, the width of its widest cell text on Canvas(), in the
  // font the canvas holds now, exactly as Canvas().TextWidth would give it for
  // each cell; 0 for an all-empty column. Every cell of a column written to
  // since the last call (or of every column, after a change of shape, or when
  // the canvas holds another font than at the last call) is looked at, in one
  // pass over the store.
  std::vector<int> WidestTextWidths();

  QTableView* View() const;

 protected:
  void ApplyColor() override;
  void ApplyFont() override;

 private:
  class Model;
  class Header;
  class Delegate;
  class GridView;
  class RowList;
  class ColList;
  friend class RowList;
  friend class ColList;

  void CheckCell(int col, int row) const;
  void CheckRow(int row) const;
  RowList& FindRowList(int row);
  RowList& NewRowList(int row);
  void InvalidateRows(int first, int last);
  void RepaintDirtyRows();
  void ApplyRowHeights();
  // What the grid does each time it draws its cells: its font goes on the canvas.
  void FontOnCanvas();
  void ApplyOptions();
  void FixedRowsChanged();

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
  int dirtyFirst_ = 0;  // rows written since the last repaint; none when first > last
  int dirtyLast_ = -1;
  std::vector<std::pair<int, int>> rowHeights_;  // (row, height) where not the default, sorted
  std::vector<std::unique_ptr<RowList>> rowLists_;
  std::vector<int> listRows_;
  std::size_t nextRowList_ = 0;
  RowList* lastRowList_ = nullptr;  // the list Rows gave last
  std::vector<std::unique_ptr<ColList>> colLists_;
  // What WidestTextWidths found last and the font's measurer it used: the
  // widths hold for that font only.
  std::vector<int> widest_;
  const TCanvas::Measure* widestFont_ = nullptr;
  // The advances of a quick pass over texts in a font, if it applies.
  static bool QuickAdvances(const TCanvas::Measure& measure, bool utf8, std::array<std::int64_t, 256>& advance);
  // The store's WriteBlock, keeping the widest texts of the block's columns
  // where it can (measure.cpp).
  void WriteMeasuredBlock(int firstCol, int firstRow, int cols, int rows, std::size_t roomPerRow,
                          const CellStore::MakeTexts& make);
};

}  // namespace vcl
