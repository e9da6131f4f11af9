// The grid in bulk: each entry point checks what the grid checks, hands the
// work to the store (and to the widest texts kept beside it), and repaints the
// rows it wrote once, whether it ends or fails.

#include "vcl/stringgrid/bulk.h"

#include "vcl/stringgrid/widest.h"

namespace vcl::bulk {

// The parts of a grid that its bulk entry points work on: its store, what it
// keeps of its columns' widest texts, and its note of the rows to repaint.
class Access {
 public:
  static CellStore& Store(TStringGrid& grid) { return *grid.store_; }
  static const CellStore& Store(const TStringGrid& grid) { return *grid.store_; }
  static WidestTexts& Widest(TStringGrid& grid) { return *grid.widest_; }
  static void Repaint(TStringGrid& grid, int first, int last) { grid.InvalidateRows(first, last); }
  static void Swap(TStringGrid& grid, TStringGrid& from) { grid.SwapCells(from); }
};

void BuildRows(TStringGrid& grid, std::span<const int> firstRows,
               const std::function<void(std::size_t part, RowBuilder& rows)>& fill,
               std::span<const std::size_t> rowBytes, const std::function<void()>& whenBuilt) {
  // Every row, as many as the grid holds once the build is done or has failed.
  struct Repaint {
    TStringGrid& grid;
    ~Repaint() { Access::Repaint(grid, 0, grid.RowCount() - 1); }
  } repaint{grid};
  Access::Widest(grid).Build(Access::Store(grid), grid.Canvas(), firstRows, fill, rowBytes, whenBuilt);
}

void WriteBlock(TStringGrid& grid, int firstCol, int firstRow, int cols, int rows, std::size_t roomPerRow,
                const MakeTexts& make, const std::function<void()>& pause) {
  if (cols < 0 || rows < 0 || firstCol < 0 || firstRow < 0 || cols > grid.ColCount() - firstCol ||
      rows > grid.RowCount() - firstRow)
    throw EInvalidGridOperation("Grid index out of range");
  if (cols == 0 || rows == 0) return;
  // The block's rows, whether it is written whole or fails on the way.
  struct Repaint {
    TStringGrid& grid;
    int first, last;
    ~Repaint() { Access::Repaint(grid, first, last); }
  } repaint{grid, firstRow, firstRow + rows - 1};
  // A paint between batches shows the rows written so far.
  std::function<void()> between;
  if (pause) {
    between = [&] {
      Access::Repaint(grid, firstRow, firstRow + rows - 1);
      pause();
    };
  }
  Access::Widest(grid).WriteBlock(Access::Store(grid), grid.Canvas(), firstCol, firstRow, cols, rows, roomPerRow, make,
                                  between);
}

const CellStore& StoreOf(const TStringGrid& grid) { return Access::Store(grid); }

void TakeRows(TStringGrid& grid, TStringGrid& from) {
  if (&grid != &from) Access::Swap(grid, from);
}

std::vector<int> WidestTextWidths(TStringGrid& grid) {
  return Access::Widest(grid).Find(Access::Store(grid), grid.Canvas());
}

}  // namespace vcl::bulk
