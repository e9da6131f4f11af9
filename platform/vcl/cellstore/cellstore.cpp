#include "vcl/cellstore/cellstore.h"

#include <algorithm>
#include <new>

#include "rtl/sysutils.h"
#include "vcl/cellstore/slab.h"
#include "vcl/system.h"

// The store's shape, and what reads apart from the cursor. Single-cell
// writes are in edits.cpp, Build in build.cpp, WriteBlock in block_write.cpp.

namespace vcl {

using cellstore_detail::Chunk;
using cellstore_detail::ChunkIndex;
using cellstore_detail::ChunksFor;
using cellstore_detail::kEmpty;
using cellstore_detail::Local;

void CellStore::SetRows(int rows) {
  cursor_.Forget();
  edits_.ForgetFill();
  changes_.MarkAll(cols_);
  if (built_ != nullptr && rows == builtRows_ && rows > rows_) {
    // The rows built go in now, but for those in the old rows' chunks, which
    // read as before until the build is done (LendOldRows).
    chunks_.swap(*built_);
    LendOldRows(*built_);
    edits_.ForgetChunks();
    cursor_.Reset();
    tookBuilt_ = true;
    built_ = nullptr;
    rows_ = rows;
    return;
  }
  chunks_.resize(ChunksFor(rows));
  if (rows < rows_ && rows % kChunkRows != 0) {
    Chunk& chunk = chunks_.back();
    for (int local = rows % kChunkRows; local < kChunkRows; ++local) edits_.Drop(chunk, local);
  }
  rows_ = rows;
}

void CellStore::LendOldRows(cellstore_detail::Chunks& old) noexcept {
  for (std::size_t index = 0; index < old.size(); ++index) chunks_[index].Swap(old[index]);
}

void CellStore::ReserveRows(int rows) {
  // The rows being built are there already.
  if (built_ != nullptr && rows == builtRows_ && rows > rows_) return;
  try {
    chunks_.reserve(ChunksFor(rows));
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  }
}

void CellStore::SetCols(int cols) {
  cursor_.Forget();
  edits_.ForgetFill();
  // Marked before the texts change, so that a failure halfway leaves no
  // changed column unmarked.
  changes_.MarkAll(std::max(cols, cols_));
  if (cols < cols_) {
    for (int row = 0; row < rows_; ++row) {
      Chunk& chunk = chunks_[ChunkIndex(row)];
      if (chunk.Start(Local(row)) == kEmpty) continue;
      edits_.Cut(chunk, Local(row), cols);
    }
  }
  cols_ = cols;
  changes_.MarkAll(cols_);
}

void CellStore::ClearRow(int row) {
  cursor_.Forget();
  Chunk& chunk = chunks_[ChunkIndex(row)];
  if (chunk.Start(Local(row)) == kEmpty) return;  // nothing to clear
  changes_.MarkAll(cols_);
  edits_.Drop(chunk, Local(row));
}

std::string_view CellStore::CellApart(int col, int row, char (&number)[16]) const {
  using cellstore_detail::GetVarint;
  const Chunk& chunk = chunks_[ChunkIndex(row)];
  const std::uint32_t start = chunk.Start(Local(row));
  if (start == kEmpty) return {};
  const char* in = chunk.data + start;
  const std::size_t count = GetVarint(in);
  if (static_cast<std::size_t>(col) >= count) return {};
  int k = 0;
  if (chunk.Numbered(Local(row))) {
    if (col == 0) return cellstore_detail::RowNumberText(row, number);
    k = 1;
  }
  for (; k < col; ++k) in += GetVarint(in);
  const std::size_t length = GetVarint(in);
  return {in, length};
}

std::size_t CellStore::SlabBytes() { return cellstore_detail::SlabBytes(); }

void CellStore::AfterBulk() {
  cursor_.Reset();
  edits_.ForgetFill();
}

}  // namespace vcl
