#pragma once
// The string grid in bulk: filling every row at once, writing a block of
// cells whose texts are made as it is written, reading rows many at a time and
// measuring whole columns, on several threads, straight into and out of the
// grid's cell store. The loader, firing and the column fit work through these;
// the classic facade (stringgrid.h) knows nothing of them. Each writes as
// SetCells would and repaints the rows it wrote once, after.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "vcl/cellstore/cellstore.h"
#include "vcl/stringgrid/stringgrid.h"

namespace vcl::bulk {

// Writes a part's rows one after another, each row's cells from column 0 on:
// Cell(text) for the next cell, NumberCell() for a first cell that is the
// row's number, EndRow() when the row is done.
using RowBuilder = CellStore::RowBuilder;

// How many rows the grid keeps together in one chunk of its store. Work split
// into ranges of rows that begin and end on a multiple of it reads or writes
// no chunk from two ranges.
inline constexpr int kRowsPerChunk = CellStore::kChunkRows;

// The text of a cell that a block leaves as it is (WriteBlock), told apart
// from every other text, the empty one among them, by Kept.
inline constexpr std::string_view kKeep = CellStore::kKeep;
constexpr bool Kept(std::string_view text) { return CellStore::Kept(text); }

// make(first, last, texts, room): the texts of a block's rows [first, last),
// at most kRowsPerChunk of them, as texts[(r - first) * cols + c] for cell
// (firstCol + c, r); texts comes empty. Their bytes may lie in room,
// roomPerRow bytes a row, which is make's until it returns.
using MakeTexts = CellStore::MakeTexts;

// Fills every row of the grid anew, the parts in parallel: part p fills rows
// [firstRows[p], firstRows[p + 1]) row after row (CellStore::Build); rowBytes,
// if given, is about what a row of each part takes (its text's length and two
// bytes a cell). When a part fails, every row is empty and the failure is
// raised. The rows are repainted once after. whenBuilt, if given, runs once
// the parts are built and must give the grid firstRows.back() rows
// (SetRowCount): the rows are built apart, and should a part or whenBuilt
// fail, the grid is left as it was (but for what whenBuilt did).
void BuildRows(TStringGrid& grid, std::span<const int> firstRows,
               const std::function<void(std::size_t part, RowBuilder& rows)>& fill,
               std::span<const std::size_t> rowBytes = {}, const std::function<void()>& whenBuilt = {});

// Writes a block of cells whose texts make gives a few rows at a time, on
// several threads at once (CellStore::WriteBlock): the same result as SetCells
// in row order with those texts, a cell whose text is kKeep keeping what it
// holds; one repaint after. A block reaching outside the grid raises
// EInvalidGridOperation before anything changes; when make fails or memory
// runs out, every row holds its old cells or its new ones. With a pause, the
// block is written in batches of chunks and pause() runs on the calling
// thread between two of them, the grid then fit to be painted (each row old
// or new); a failure of pause ends the write there, as a failure of make.
void WriteBlock(TStringGrid& grid, int firstCol, int firstRow, int cols, int rows, std::size_t roomPerRow,
                const MakeTexts& make, const std::function<void()>& pause = {});

// The grid's cell store, for the reading below.
const CellStore& StoreOf(const TStringGrid& grid);

// Reads the rows [firstRow, lastRow) of the grid, one after another:
// visit(row, cells) with cells[c] the text of Cells(c, row) for every column
// c (a row's number lasts only as long as the visit). Unlike CellText it
// keeps no position in the store, so several threads may read at once while
// nothing writes the grid. Inline, so that visit is called with no
// indirection per row.
template <class Visit>
void ReadRows(const TStringGrid& grid, int firstRow, int lastRow, Visit&& visit) {
  const CellStore& store = StoreOf(grid);
  firstRow = std::max(firstRow, 0);
  lastRow = std::min(lastRow, store.Rows());
  if (firstRow >= lastRow) return;
  std::vector<std::string_view> cells(static_cast<std::size_t>(store.Cols()));
  store.ForEachRow(firstRow, lastRow, cells, visit);
}

// Puts every cell of `from` into grid, with its row and column counts, fixed
// rows and row heights, at once and without a copy: grid's old cells go to
// `from`, to be freed with it. Both are repainted; grid's columns get their
// default width, to be fitted to the new texts, and its current cell and
// selection are dropped. So a grid can be filled apart, a load into a new
// grid that fails leaving the one on screen as it was.
void TakeRows(TStringGrid& grid, TStringGrid& from);

// For each column, the width of its widest cell text on the grid's Canvas(),
// in the font the canvas holds now, exactly as Canvas().TextWidth would give
// it for each cell; 0 for an all-empty column. Every cell of a column written
// to since the last call (or of every column, after a change of shape, or
// when the canvas holds another font than at the last call) is looked at, in
// one pass over the store (widest.h).
std::vector<int> WidestTextWidths(TStringGrid& grid);

}  // namespace vcl::bulk
