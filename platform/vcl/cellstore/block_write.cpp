// The block write (CellStore::WriteBlock): every chunk the block touches is
// built anew, once, from its old records and the block's texts, and takes the
// old one's place; the chunks are written on many threads at once.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "rtl/memory.h"
#include "rtl/parallel.h"
#include "rtl/sysutils.h"
#include "vcl/cellstore/cellstore.h"
#include "vcl/cellstore/chunk.h"
#include "vcl/cellstore/record.h"
#include "vcl/cellstore/slab.h"
#include "vcl/system.h"

namespace vcl {

namespace {

using cellstore_detail::Chunk;
using cellstore_detail::GetVarint;
using cellstore_detail::kChunkRows;
using cellstore_detail::KeepingSlabs;
using cellstore_detail::kEmpty;
using cellstore_detail::KeptOrNewSlab;
using cellstore_detail::kLeastKeptSlab;
using cellstore_detail::kSlabHeader;
using cellstore_detail::PutText;
using cellstore_detail::PutVarint;
using cellstore_detail::ReleaseSlab;
using cellstore_detail::ReleaseUnused;
using cellstore_detail::RowNumberText;
using cellstore_detail::Slab;
using cellstore_detail::VarintSize;

// What a block write makes of a chunk: the rows [from, to) of old (chunk
// rows; the chunk's first row is the store's row base) take the block's
// cells, `cols` texts a row from texts, but where a text is kKeep; the
// others stay. BlockChunkSize gives the new records' size; FillBlockChunk
// writes them into chunk's buffer of exactly that size.
std::size_t BlockChunkSize(const Chunk& old, int base, int from, int to, int firstCol, int cols,
                           const std::string_view* texts) {
  const std::size_t colEnd = static_cast<std::size_t>(firstCol) + cols;
  std::size_t size = 0;
  for (int local = 0; local < kChunkRows; ++local) {
    const std::uint32_t start = old.Start(local);
    if (local < from || local >= to) {
      if (start != kEmpty) size += old.RecordLength(local);
      continue;
    }
    const char* in = old.data + (start == kEmpty ? 0 : start);
    const std::size_t oldCount = start == kEmpty ? 0 : GetVarint(in);
    // A row's number left out of its record stays out unless the block
    // writes cell 0.
    const std::string_view* row = texts + static_cast<std::size_t>(local - from) * cols;
    const bool numbered = start != kEmpty && old.Numbered(local);
    const bool keepNumbered = numbered && (firstCol > 0 || CellStore::Kept(row[0]));
    char number[16];
    const std::string_view numberText = numbered ? RowNumberText(base + local, number) : std::string_view();
    // The cells up to the last one with a text, each with its length.
    std::size_t length = 0, kept = 0, count = 0;
    for (std::size_t k = 0; k < std::max(oldCount, colEnd); ++k) {
      std::size_t cell = 0;
      if (k == 0 && numbered) {
        cell = numberText.size();
      } else if (k < oldCount) {
        cell = GetVarint(in);
        in += cell;
      }
      if (k >= static_cast<std::size_t>(firstCol) && k < colEnd && !CellStore::Kept(row[k - firstCol]))
        cell = row[k - firstCol].size();
      if (k > 0 || !keepNumbered) length += VarintSize(cell) + cell;
      if (cell != 0) {
        kept = length;
        count = k + 1;
      }
    }
    if (count != 0) size += VarintSize(count) + kept;
  }
  return size;
}

// Copies a run of whole cells of an old record, mostly a few dozen bytes: up
// to 64 of them with fixed-size moves that overlap rather than through a
// call.
inline char* PutRun(char* out, const char* in, std::size_t n) {
  if (n <= 16) return PutText(out, std::string_view(in, n));
  if (n <= 32) {
    std::memcpy(out, in, 16);
    std::memcpy(out + n - 16, in + n - 16, 16);
  } else if (n <= 64) {
    std::memcpy(out, in, 32);
    std::memcpy(out + n - 32, in + n - 32, 32);
  } else {
    std::memcpy(out, in, n);
  }
  return out + n;
}

// Writes into chunk at byte `at` the record of the old chunk's row `local`
// with cells [firstCol, firstCol + cols) taken from texts (the old ones
// where a text is kKeep), and gives where it ends; nothing for a row left
// with no cells. oldEnd is where the old record ends, when that is known
// (RecordEnds), or null.
std::size_t WriteBlockRecord(const Chunk& old, int local, int firstCol, int cols, const std::string_view* texts,
                             Chunk& chunk, std::size_t at, const char* oldEnd) {
  const std::size_t colEnd = static_cast<std::size_t>(firstCol) + cols;
  const std::uint32_t start = old.Start(local);
  // The old record in three runs of cells: before the block's columns, under
  // them, after them. The runs before and after are copied as they are; the
  // row's count is its last non-empty cell's. A numbered row's cell 0 is in
  // no run's bytes, and stays out unless the block writes it.
  const char* in = start == kEmpty ? nullptr : old.data + start;
  const std::size_t oldCount = in == nullptr ? 0 : GetVarint(in);
  const bool numbered = in != nullptr && old.Numbered(local);
  const bool keepNumbered = numbered && (firstCol > 0 || CellStore::Kept(texts[0]));
  std::size_t count = 0;
  const auto skip = [&](std::size_t firstCell, std::size_t endCell, const char*& end) {
    for (std::size_t k = firstCell; k < std::min(endCell, oldCount); ++k) {
      if (k == 0 && numbered) {
        count = 1;  // a row's number is never empty
        continue;
      }
      const std::size_t length = GetVarint(in);
      in += length;
      if (length != 0) {
        count = k + 1;
        end = in;
      }
    }
  };
  const char* const before = in;
  const char* beforeEnd = in;  // the end of the last non-empty cell before the block
  if (oldEnd != nullptr && oldCount <= static_cast<std::size_t>(firstCol)) {
    // The whole old record lies before the block, and its last cell is not
    // empty: its cells are the run, without a walk over them.
    count = oldCount;
    beforeEnd = oldEnd;
  } else {
    skip(0, static_cast<std::size_t>(firstCol), beforeEnd);
  }
  const std::size_t countBefore = count;
  // The old cell under the block at k, read on from `cell`: where the block
  // gives kKeep, it stays. A numbered row's cell 0 has no bytes and is never
  // empty.
  const auto oldCell = [&](std::size_t k, const char*& cell) {
    if (k >= oldCount || (k == 0 && numbered)) return std::string_view();
    const std::size_t length = GetVarint(cell);
    cell += length;
    return std::string_view(cell - length, length);
  };
  const char* const under = in;
  for (std::size_t k = static_cast<std::size_t>(firstCol); k < colEnd; ++k) {
    const std::string_view oldText = oldCell(k, in);
    const std::string_view text = texts[k - firstCol];
    if (CellStore::Kept(text) ? !oldText.empty() || (k == 0 && numbered) : !text.empty()) count = k + 1;
  }
  const char* const after = in;
  const char* afterEnd = in;
  skip(colEnd, oldCount, afterEnd);
  if (count == 0) return at;

  char* const data = chunk.data;
  char* out = data + at;
  chunk.SetStart(local, static_cast<std::uint32_t>(at));
  if (keepNumbered) chunk.numbered |= std::uint64_t{1} << local;
  PutVarint(out, count);
  out = PutRun(out, before, static_cast<std::size_t>(beforeEnd - before));
  if (count > static_cast<std::size_t>(firstCol)) {
    // Empty cells from the last non-empty one before the block up to it.
    for (std::size_t k = countBefore; k < static_cast<std::size_t>(firstCol); ++k) *out++ = 0;
    const char* cell = under;
    for (std::size_t k = static_cast<std::size_t>(firstCol); k < std::min(colEnd, count); ++k) {
      const std::string_view oldText = oldCell(k, cell);
      if (k == 0 && keepNumbered) continue;  // the number stays out of the record
      const std::string_view text = CellStore::Kept(texts[k - firstCol]) ? oldText : texts[k - firstCol];
      PutVarint(out, text.size());
      out = PutText(out, text);
    }
    if (count > colEnd) out = PutRun(out, after, static_cast<std::size_t>(afterEnd - after));
  }
  return static_cast<std::size_t>(out - data);
}

// At least the size BlockChunkSize gives, found from the old chunk's size
// and the texts' lengths alone, without a walk over the old records: every
// byte of a new record is a byte of its old record, a byte of a text, or one
// of a few per cell and row (a count or length, an empty cell up to the
// block, a row's number written out).
std::size_t BlockChunkBound(const Chunk& old, int from, int to, int firstCol, int cols, const std::string_view* texts) {
  const auto rows = static_cast<std::size_t>(to - from);
  std::size_t bytes = old.size + rows * (cellstore_detail::kMaxVarint + static_cast<std::size_t>(firstCol) + 16 +
                                         static_cast<std::size_t>(cols) * cellstore_detail::kMaxVarint);
  for (std::size_t i = 0; i < rows * static_cast<std::size_t>(cols); ++i) bytes += texts[i].size();
  return bytes;
}

// Where each record of the chunk ends, found from the starts alone, when its
// records lie side by side in the order of their rows from byte 0 with no
// dead space: each then ends where the next one starts, and the last at the
// chunk's size (as Chunk::Squeeze takes them, the dead space being counted
// exactly). False for any other chunk, whose records are walked.
bool RecordEnds(const Chunk& old, std::uint32_t (&ends)[kChunkRows]) {
  if (old.dead != 0) return false;
  std::uint32_t next = old.size;
  for (int local = kChunkRows - 1; local >= 0; --local) {
    const std::uint32_t start = old.Start(local);
    if (start == kEmpty) continue;
    if (start >= next) return false;
    ends[local] = next;
    next = start;
  }
  return next == 0 || next == old.size;
}

// Writes the new records into chunk's buffer, which has room for at least
// their size, and gives that size.
std::size_t FillBlockChunk(const Chunk& old, int from, int to, int firstCol, int cols, const std::string_view* texts,
                           Chunk& chunk) {
  char* const data = chunk.data;
  std::uint32_t ends[kChunkRows];
  const bool tiled = RecordEnds(old, ends);
  std::size_t at = 0;
  for (int local = 0; local < kChunkRows; ++local) {
    const std::uint32_t start = old.Start(local);
    if (local < from || local >= to) {
      if (start == kEmpty) continue;
      const std::size_t length = tiled ? ends[local] - start : old.RecordLength(local);
      chunk.SetStart(local, static_cast<std::uint32_t>(at));
      chunk.numbered |= old.numbered & (std::uint64_t{1} << local);
      std::memcpy(data + at, old.data + start, length);
      at += length;
      continue;
    }
    const char* const oldEnd = tiled && start != kEmpty ? old.data + ends[local] : nullptr;
    at = WriteBlockRecord(old, local, firstCol, cols, texts + static_cast<std::size_t>(local - from) * cols, chunk, at,
                          oldEnd);
  }
  return at;
}

}  // namespace

void CellStore::WriteBlock(int firstCol, int firstRow, int cols, int rows, std::size_t roomPerRow,
                           const MakeTexts& make, const std::function<void()>& pause) {
  if (firstCol < 0 || firstRow < 0 || cols < 0 || rows < 0 || firstCol + cols > cols_ || firstRow + rows > rows_)
    throw std::logic_error("A block must lie inside the store");
  if (cols == 0 || rows == 0) return;
  const std::size_t firstChunk = static_cast<std::size_t>(firstRow) / kChunkRows;
  const std::size_t endChunk = (static_cast<std::size_t>(firstRow) + rows + kChunkRows - 1) / kChunkRows;
  // Whatever happens, the chunks written so far are the store's.
  struct After {
    CellStore& store;
    int firstCol, cols;
    ~After() {
      store.AfterBulk();
      for (int col = firstCol; col < firstCol + cols; ++col) store.changes_.Mark(col);
    }
  } after{*this, firstCol, cols};

  // Parts of a few chunks each, on as many threads as can be had, in one
  // go. A part makes a chunk's texts, finds its new size, builds it from the
  // old one and the texts, and puts it in the old one's place, one chunk after
  // another, so that the old records and the texts are still in the
  // processor's caches when they are copied. The new chunks take their room
  // from slabs of the writer that builds them, each writer's own, so that no
  // thread waits on another between chunks and each faults in the pages it
  // fills. A writer's slab is one large page: what the writers leave unused
  // of their last ones stays small beside the block.
  constexpr std::size_t kPartChunks = 16;
  constexpr std::size_t kWriterSlabBytes = kLargePageBytes - kSlabHeader;
  const std::size_t chunkTexts = static_cast<std::size_t>(kChunkRows) * cols;
  const std::size_t chunkRoom = kChunkRows * roomPerRow;
  const std::size_t threads = HardwareThreads();
  // What a part writes with.
  struct Writer {
    std::vector<std::string_view> texts;
    std::unique_ptr<char[]> room;
    Slab* slab = nullptr;  // the writer's hold on the slab it takes room from
  };
  PerPart<Writer> writers(threads);
  // The slabs of old chunks are kept for the writers while the block is
  // written.
  const KeepingSlabs keeping;
  // Every writer's slab gives back what no chunk took, and the writer's hold.
  struct Release {
    PerPart<Writer>& writers;
    ~Release() {
      writers.ForEach([](Writer& writer) {
        if (writer.slab != nullptr) ReleaseUnused(writer.slab);
      });
    }
  } release{writers};

  const auto writeChunk = [&](Writer& writer, std::size_t index) {
    const int base = static_cast<int>(index * kChunkRows);
    const int from = std::max(firstRow, base) - base;
    const int to = std::min(firstRow + rows, base + kChunkRows) - base;
    const auto made = std::span(writer.texts.data(), static_cast<std::size_t>(to - from) * cols);
    std::fill(made.begin(), made.end(), std::string_view());
    make(base + from, base + to, made, writer.room.get());
    const Chunk& old = chunks_[index];
    // The chunk takes room for a bound of its size and gives back what its
    // records leave of it; only where the bound passes what a chunk may hold
    // (offsets in a chunk are 32-bit) is the exact size found first.
    std::size_t room = BlockChunkBound(old, from, to, firstCol, cols, made.data());
    if (room > UINT32_MAX) {
      room = BlockChunkSize(old, base, from, to, firstCol, cols, made.data());
      if (room > UINT32_MAX) throw EOutOfMemory();
    }
    Chunk chunk;
    if (room != 0) {
      Slab* slab = writer.slab;
      if (slab == nullptr || slab->size - slab->used < room) {
        if (slab != nullptr) ReleaseSlab(slab);
        // Without the memory for a slab, the chunk takes a buffer of its own.
        slab = writer.slab = KeptOrNewSlab(std::max(kLeastKeptSlab, room), std::max(kWriterSlabBytes, room));
      }
      chunk.TakeBuffer(slab, room);
    }
    const std::size_t size = FillBlockChunk(old, from, to, firstCol, cols, made.data(), chunk);
    // Should the records ever pass the room, stop rather than go on from a
    // buffer written past its end.
    if (size > room) std::abort();
    chunk.size = static_cast<std::uint32_t>(size);
    if (chunk.slab != nullptr) {
      // The chunk's buffer is the last its writer's slab gave: the room past
      // the records goes back to the slab.
      chunk.slab->used -= room - size;
      chunk.capacity = chunk.size;
    }
    if (chunk.size == 0) {
      chunk.FreeData();
      chunk.capacity = 0;
    } else {
      chunk.Tighten();
    }
    chunks_[index].TakeRecords(chunk);
  };

  const std::size_t parts = (endChunk - firstChunk + kPartChunks - 1) / kPartChunks;
  // Between batches the store is read as after a write: the position kept
  // for reading may lie in a chunk replaced since.
  std::function<void()> between;
  if (pause) {
    between = [&] {
      AfterBulk();
      pause();
    };
  }
  try {
    ParallelForInBatches(
        parts,
        [&](std::size_t part) {
          const auto writer = writers.Take();
          if (writer->texts.empty()) {
            writer->texts.resize(chunkTexts);
            writer->room.reset(new char[chunkRoom]);
          }
          const std::size_t begin = firstChunk + part * kPartChunks;
          for (std::size_t index = begin; index < std::min(endChunk, begin + kPartChunks); ++index)
            writeChunk(*writer, index);
        },
        threads, between);
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  }
}

}  // namespace vcl
