#pragma once
// Reading a row cell after cell: the cursor keeps where the cell found last
// starts, so that reading or writing on along a row, as rows are read and
// written cell after cell, goes on from there instead of walking the row's
// record from its start again. Every write that can move a cell forgets the
// position. The grid reads its cells on one thread only; the threads that
// measure use ForEachCell (chunk.h), which keeps no position.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vcl/cellstore/chunk.h"

namespace vcl::cellstore_detail {

class Cursor {
 public:
  // Where cell col of the row starts (its length), or nullptr when the cell
  // is empty beyond the row's last one.
  const char* Find(const Chunks& chunks, int col, int row) {
    const char* in = nullptr;
    int k = 0;
    if (At(row, col)) {
      if (static_cast<std::size_t>(col) >= found_.count) return nullptr;
      in = found_.cell;
      k = found_.col;
    } else {
      const Chunk* chunk = &chunks[ChunkIndex(row)];
      const std::uint32_t start = chunk->Start(Local(row));
      if (start == kEmpty) return nullptr;
      in = chunk->data + start;
      const std::size_t count = GetVarint(in);
      if (static_cast<std::size_t>(col) >= count) return nullptr;
      if (chunk->Numbered(Local(row))) {
        if (col == 0) return chunk->NumberCell(row, numberFallback_);
        k = 1;
      }
      found_.row = row;
      found_.version = version_;
      found_.count = count;
    }
    for (; k < col; ++k) in += GetVarint(in);
    found_.col = col;
    found_.cell = in;
    return in;
  }

  // Whether a position on the row is known from which cell col is found
  // without walking the record from its start.
  bool At(int row, int col) const { return found_.row == row && found_.version == version_ && found_.col <= col; }
  // Cell col of the row, of count cells, starts at `cell`: the next read or
  // write along the row goes on from there.
  void Keep(int row, int col, std::size_t count, const char* cell) { found_ = Found{version_, row, col, count, cell}; }
  // A write that can move a cell: no position found before is used again.
  void Forget() { ++version_; }
  // After a bulk change: the same, and nothing kept.
  void Reset() {
    ++version_;
    found_ = Found{};
  }

 private:
  // Changes with every write that can move a cell; a position found under an
  // older value is not used.
  std::uint64_t version_ = 1;
  struct Found {
    std::uint64_t version = 0;
    int row = -1;
    int col = 0;
    std::size_t count = 0;       // the row's number of cells
    const char* cell = nullptr;  // where cell col starts
  } found_;
  // A numbered row's cell 0 when there is no memory for its chunk's numbers.
  char numberFallback_[kNumberSlot];
};

}  // namespace vcl::cellstore_detail
