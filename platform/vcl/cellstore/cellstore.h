#pragma once
// The string grid's cell store: a table of single-byte texts in little memory.
//
// Rows are grouped in chunks of 64 (chunk.h), each one buffer with a record
// per non-empty row (record.h). Single cells are written in place or moved to
// their chunk's end (edits.h); Build fills every row at once, in parallel
// (build.h); WriteBlock rewrites a block's chunks, in parallel
// (block_write.cpp); both lay chunks side by side in slabs (slab.h). Reading
// along a row goes on from the cell read last (cursor.h), and every write
// marks its column (changes.h).
//
// The store knows nothing of drawing: the grid checks indexes before it asks
// (rows and columns given here are inside the store) and repaints what the
// store's writes changed. Running out of memory raises EOutOfMemory.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "rtl/sysutils.h"
#include "vcl/cellstore/build.h"
#include "vcl/cellstore/changes.h"
#include "vcl/cellstore/chunk.h"
#include "vcl/cellstore/cursor.h"
#include "vcl/cellstore/edits.h"
#include "vcl/system.h"

namespace vcl {

class CellStore {
 public:
  static constexpr int kChunkRows = cellstore_detail::kChunkRows;

  CellStore() = default;
  CellStore(const CellStore&) = delete;
  CellStore& operator=(const CellStore&) = delete;

  int Rows() const { return rows_; }
  int Cols() const { return cols_; }
  // Rows cut off lose their cells; rows and columns added are empty.
  void SetRows(int rows);
  // Makes room for `rows` rows, so that SetRows up to that count cannot fail
  // for want of memory; raises EOutOfMemory when there is none.
  void ReserveRows(int rows);
  void SetCols(int cols);

  // The text of a cell, valid until the store next changes.
  std::string_view Cell(int col, int row) const {
    const char* in = cursor_.Find(chunks_, col, row);
    if (in == nullptr) return {};
    const std::size_t length = cellstore_detail::GetVarint(in);
    return {in, length};
  }

  // Cell col of the row takes text; an empty text empties it.
  void Set(int col, int row, std::string_view text);

  // Adds text to the row's next cell in the common case while a row is
  // filled (its record still its chunk's last, no empty cell before its end,
  // a short text that fits): gives the column, or kNotFilling when the case
  // does not hold. Inlined, and makes no calls (edits.h).
  static constexpr int kNotFilling = cellstore_detail::kNotFilling;
  int TryAddToFilledRow(int row, std::string_view text) {
    return edits_.TryAddToFilledRow(cursor_, changes_, cols_, row, text);
  }
  // Adds text to the first empty cell of the row; the column or -1 when full.
  int AddToFirstEmpty(int row, std::string_view text) {
    const int col = TryAddToFilledRow(row, text);
    return col != kNotFilling ? col : AddToFirstEmptyElsewhere(row, text);
  }

  void ClearRow(int row);

  // Which columns may hold other texts than when ClearChanges (or, for one
  // column, ClearChange) was last called: every write marks its column, every
  // change of shape all of them.
  bool ColumnChanged(int col) const { return changes_.Changed(col); }
  void ClearChanges() { changes_.ClearAll(cols_); }
  void ClearChange(int col) { changes_.Clear(col); }
  // Changes with every write (changes.h), so that what was found from the
  // texts can tell whether they are still the same.
  std::uint64_t Revision() const { return changes_.Revision(); }

  // Filling in bulk. Build replaces every row: part p of the work fills rows
  // [firstRows[p], firstRows[p + 1]) through the RowBuilder it is handed,
  // row after row, each row's cells from column 0 on (firstRows starts at 0
  // and ends at Rows()). The parts run in parallel, on as many threads as can
  // be had. When a part fails, every row is left empty and the failure is
  // raised (running out of memory as EOutOfMemory). A build on several threads
  // that runs out of memory is done again on the calling one alone, so fill
  // must give the same rows when called again for a part.
  // rowBytes, if given, is what a row of each part is expected to take (about
  // its text's length plus two bytes a cell): each part's chunks then lie
  // side by side in a slab of that much room a row, and what the parts leave
  // of their slabs goes back at the end.
  // whenBuilt, if given, runs once every part is built and must leave the
  // store with firstRows.back() rows (SetRows): the rows are then built apart
  // and take the old ones' place after it. Should a part or whenBuilt fail,
  // the store is left as it was (but for what whenBuilt did); once whenBuilt
  // has run, nothing is built again. sums, if given weights, is set to the
  // largest sums of the cells built (ColumnSums).
  using RowBuilder = cellstore_detail::RowBuilder;
  void Build(std::span<const int> firstRows, const std::function<void(std::size_t part, RowBuilder& rows)>& fill,
             std::span<const std::size_t> rowBytes = {}, const std::function<void()>& whenBuilt = {},
             const cellstore_detail::ColumnSums& sums = {});

  // A block's text for a cell that keeps what it holds: WriteBlock copies
  // that cell's old text into the row's new record, as it copies the cells
  // beside the block, instead of writing one. It is told apart by where it
  // points (Kept), not by its bytes: it is empty, so code that does not know
  // it takes it for an empty text, and no text made anywhere else is ever
  // taken for it.
  static constexpr char kKeepMark[1] = {};
  static constexpr std::string_view kKeep{kKeepMark, 0};
  static constexpr bool Kept(std::string_view text) { return text.data() == kKeepMark; }

  // Writes a block whose texts are made as it is written, on several threads
  // at once: make(first, last, texts, room) gives the texts of the block's
  // rows [first, last), at most kChunkRows of them, as texts[(r - first) *
  // cols + c] for cell (firstCol + c, r); texts comes empty. A text kKeep
  // leaves its cell as it is, at the cost of copying it, as the cells beside
  // the block are copied. Their bytes may lie in room, roomPerRow bytes a
  // row, which is make's until it returns. make must not write the store; it
  // may read the rows it makes with CellApart. Rows take their new cells a
  // chunk at a time: when make fails or memory runs out (EOutOfMemory), every
  // row holds either its old cells or its new ones, and the failure is
  // raised. The block must lie inside the store. With a pause, the chunks
  // are written in batches, and pause() runs on the calling thread between
  // two of them (rtl::ParallelForInBatches), every chunk then holding its old
  // records or its new ones, to be read as at any other time; a failure of
  // pause ends the write there, as a failure of make does.
  using MakeTexts = std::function<void(int first, int last, std::span<std::string_view> texts, char* room)>;
  void WriteBlock(int firstCol, int firstRow, int cols, int rows, std::size_t roomPerRow, const MakeTexts& make,
                  const std::function<void()>& pause = {});

  // The text of a cell as Cell gives it, but found from the row's start,
  // keeping no position: several threads may read at once while nothing
  // writes the row's chunk (WriteBlock's make, for the rows it is making). A
  // row's number left out of its record is written into `number`; the text
  // is valid as long as Cell's would be, and `number`.
  std::string_view CellApart(int col, int row, char (&number)[16]) const;

  // The bytes mapped for the records Build and WriteBlock wrote, in all
  // stores; each mapping goes once no chunk lies in it.
  static std::size_t SlabBytes();

  // visit(col, row, text) for every non-empty cell, row by row; optionally
  // only for the rows of chunks [firstChunk, lastChunk). A row's number that
  // Build left unwritten (RowBuilder::NumberCell) is visited as a text that
  // lasts only as long as the visit.
  std::size_t ChunkCount() const { return chunks_.size(); }
  template <class Visit>
  void ForEachCell(Visit&& visit, std::size_t firstChunk = 0, std::size_t lastChunk = SIZE_MAX) const {
    cellstore_detail::ForEachCell(chunks_, std::forward<Visit>(visit), firstChunk, lastChunk);
  }

  // visit(row, cells) for every row of [firstRow, lastRow) (inside the
  // store), one after another, cells[c] the text of cell c for every c below
  // cells.size(), empty where the row has none. cells is the caller's room.
  // It keeps no position: several threads may read at once while nothing
  // writes the store. A row's number that Build left unwritten lasts only as
  // long as the visit.
  template <class Visit>
  void ForEachRow(int firstRow, int lastRow, std::span<std::string_view> cells, Visit&& visit) const {
    cellstore_detail::ForEachRow(chunks_, firstRow, lastRow, cells, std::forward<Visit>(visit));
  }

 private:
  // Out of line, so that the quick case inlined in the callers stays small.
  int AddToFirstEmptyElsewhere(int row, std::string_view text);
  // After a bulk change every position found before is stale.
  void AfterBulk();
  // While SetRows has taken in the rows built apart, the chunks that held the
  // old rows are traded with the first of the rows built (`old` holds those),
  // and traded back once the build is done.
  void LendOldRows(cellstore_detail::Chunks& old) noexcept;
  // Undoes a SetRows that took in the rows built apart, when the build then
  // fails: `old` holds the first of the rows built.
  void TakeBackOldRows(cellstore_detail::Chunks& old) noexcept;

  // The chunk headers lie side by side, apart from the record buffers, so
  // that buffers filled one after another lie side by side too: the one being
  // filled grows in place, and the gaps that moved buffers leave merge and get
  // reused.
  cellstore_detail::Chunks chunks_;
  // While a build's whenBuilt runs: the rows built apart, which SetRows to
  // their count takes in at once rather than making empty chunks for them
  // only to throw those away.
  cellstore_detail::Chunks* built_ = nullptr;
  int builtRows_ = 0;
  bool tookBuilt_ = false;
  int rows_ = 0;
  int cols_ = 0;
  cellstore_detail::ChangeMarks changes_;
  mutable cellstore_detail::Cursor cursor_;
  cellstore_detail::Edits edits_{chunks_};
};

}  // namespace vcl
