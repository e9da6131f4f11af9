#pragma once
// The widest text of every column of a grid, as its canvas measures them: found
// in one pass over the store, kept for the columns nothing has written to since,
// and kept up while blocks are written.

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "vcl/cellstore/cellstore.h"

namespace vcl {

class FontMeasure;
class TCanvas;

class WidestTexts {
 public:
  // For each column of the store, the width of its widest cell text on the
  // canvas, in the font the canvas holds now, exactly as canvas.TextWidth
  // would give it for each cell; 0 for an all-empty column. Every cell of a
  // column written to since the last call (or of every column, after a change
  // of shape, or when the canvas holds another font than at the last call) is
  // looked at, in one pass over the store.
  std::vector<int> Find(CellStore& store, const TCanvas& canvas);

  // The store's Build, keeping the widest texts of every column where it can:
  // the quick pass's sums are added up as the cells are written, so that the
  // next Find need not read the rows again.
  void Build(CellStore& store, const TCanvas& canvas, std::span<const int> firstRows,
             const std::function<void(std::size_t part, CellStore::RowBuilder& rows)>& fill,
             std::span<const std::size_t> rowBytes, const std::function<void()>& whenBuilt);

  // The store's WriteBlock, keeping the widest texts of the block's columns
  // where it can, so that the next Find need not look at them again.
  void WriteBlock(CellStore& store, const TCanvas& canvas, int firstCol, int firstRow, int cols, int rows,
                  std::size_t roomPerRow, const CellStore::MakeTexts& make, const std::function<void()>& pause = {});

 private:
  // What Find found last and the font's tables it measured in: the widths
  // hold for that font only.
  std::vector<int> widest_;
  const FontMeasure* font_ = nullptr;
};

}  // namespace vcl
