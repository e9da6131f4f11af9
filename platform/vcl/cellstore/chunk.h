#pragma once
// A chunk: the records (record.h) of 64 rows in one buffer, and where in it
// each row's record starts.
//
// A chunk's buffer is one of its own (malloc) or lies in a slab (slab.h)
// beside other chunks' buffers. Record starts take 16 bits while the chunk
// holds up to 64 KiB, 32 bits (in an array beside the chunk) once it may hold
// more. Records that moved away or went leave dead space behind, counted
// until the chunk is squeezed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <new>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "rtl/sysutils.h"
#include "vcl/cellstore/record.h"
#include "vcl/cellstore/slab.h"
#include "vcl/system.h"

namespace vcl::cellstore_detail {

inline constexpr int kChunkRows = 64;
// The start of a row without a record.
inline constexpr std::uint32_t kEmpty = UINT32_MAX;

// A row's place in its chunk. Rows are never negative here: the grid checks
// them first.
inline int Local(int row) { return static_cast<int>(static_cast<unsigned>(row) % kChunkRows); }
inline std::size_t ChunkIndex(int row) { return static_cast<unsigned>(row) / kChunkRows; }
// The chunks that hold `rows` rows.
inline std::size_t ChunksFor(int rows) { return static_cast<std::size_t>((rows + kChunkRows - 1) / kChunkRows); }

// Memory for the chunk headers, which take about 3 bytes a row: a large array
// lies in a mapping of its own on large pages (but for its last part, so that
// no more is kept than it takes), faulted in on all cores when it is made, so
// that the thread that then fills it in writes to memory already there
// (without faultIn, the caller writes the whole array on all cores itself). A
// small one comes from the heap.
void* AllocateHeaders(std::size_t bytes, bool faultIn = true) noexcept;
void FreeHeaders(void* at, std::size_t bytes) noexcept;

// The bytes a numbered row's cell 0 takes in the chunk's numbers: its length
// and its digits.
inline constexpr std::size_t kNumberSlot = 12;

struct Chunk {
  Chunk() { std::fill(std::begin(narrow), std::end(narrow), kNarrowEmpty); }
  Chunk(Chunk&& other) noexcept
      : size(other.size),
        capacity(other.capacity),
        dead(other.dead),
        data(other.data),
        slab(other.slab),
        numbered(other.numbered),
        numbers(other.numbers),
        wide(other.wide) {
    std::copy(std::begin(other.narrow), std::end(other.narrow), std::begin(narrow));
    other.wide = nullptr;
    other.data = nullptr;
    other.slab = nullptr;
    other.numbered = 0;
    other.numbers = nullptr;
  }
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;
  Chunk& operator=(Chunk&&) = delete;
  ~Chunk() {
    FreeData();
    std::free(numbers);
    std::free(wide);
  }

  // Trades everything with `other`.
  void Swap(Chunk& other) noexcept {
    std::swap(narrow, other.narrow);
    std::swap(size, other.size);
    std::swap(capacity, other.capacity);
    std::swap(dead, other.dead);
    std::swap(data, other.data);
    std::swap(slab, other.slab);
    std::swap(numbered, other.numbered);
    std::swap(numbers, other.numbers);
    std::swap(wide, other.wide);
  }

  // Where the row's record starts, or kEmpty.
  std::uint32_t Start(int local) const {
    if (wide != nullptr) return wide[local];
    return narrow[local] == kNarrowEmpty ? kEmpty : narrow[local];
  }
  // The chunk's capacity must not pass kNarrowLimit unless it is wide.
  void SetStart(int local, std::uint32_t start) {
    if (wide != nullptr) {
      wide[local] = start;
    } else {
      narrow[local] = start == kEmpty ? kNarrowEmpty : static_cast<std::uint16_t>(start);
    }
  }
  // Whether the row's record leaves its number out.
  bool Numbered(int local) const { return (numbered >> local & 1) != 0; }
  // The bytes of the row's record, which it must have.
  std::size_t RecordLength(int local) const {
    return cellstore_detail::RecordLength(data + Start(local), Numbered(local));
  }

  // Gives the chunk room for starts past kNarrowLimit; false when there is no
  // memory for it.
  bool Widen() noexcept;
  // Makes the chunk wide if it is to hold capacity bytes and cannot as it is.
  void WidenFor(std::size_t bytes) {
    if (bytes > kNarrowLimit && wide == nullptr && !Widen()) throw EOutOfMemory();
  }
  // The chunk's buffer goes; data is left null.
  void FreeData() noexcept {
    if (slab != nullptr) {
      ReleaseSlab(slab);
      slab = nullptr;
    } else {
      std::free(data);
    }
    data = nullptr;
  }
  // Gives the chunk a buffer of its own of `bytes` holding its first bytes
  // (as many as fit), out of a slab; false, changing nothing, when there is
  // no memory for it. The capacity is the caller's to set.
  bool Resize(std::size_t bytes) noexcept;
  // A buffer of its own gives back its room past the records.
  void Tighten();
  // Gives the empty chunk a buffer of `bytes`: the next bytes of slab, or
  // without a slab a buffer of its own.
  void TakeBuffer(Slab* from, std::size_t bytes);
  // The chunk's records become those of `by`, which is left empty.
  void TakeRecords(Chunk& by);
  // Squeezes out the dead space: the records, side by side, in a buffer of
  // their own size. False when there was none, or no memory for the buffer
  // (the dead space then stays).
  bool Squeeze();
  // Where the numbered row's cell 0 is, as a record gives a cell: its length
  // and its digits, in the chunk's numbers or, when there is no memory for
  // them, in fallback.
  const char* NumberCell(int row, char (&fallback)[kNumberSlot]) const;

  static constexpr std::uint16_t kNarrowEmpty = UINT16_MAX;
  static constexpr std::size_t kNarrowLimit = UINT16_MAX;

  // Where the rows' records start, in a chunk of up to kNarrowLimit bytes.
  std::uint16_t narrow[kChunkRows];
  std::uint32_t size = 0;
  std::uint32_t capacity = 0;
  std::uint32_t dead = 0;  // bytes of records that moved away or went
  char* data = nullptr;
  Slab* slab = nullptr;  // where data lies, or none: a buffer of its own
  // The rows whose cell 0 is their row number, which their records leave
  // out: such a record is its count (cell 0 counted) and cells 1 on. Any
  // write to the row first writes the number into the record.
  std::uint64_t numbered = 0;
  // Those numbers as NumberCell gives them, in a slot of kNumberSlot bytes a
  // row; made when first asked for, kept as long as the chunk.
  mutable char* numbers = nullptr;
  // Where the rows' records start once the chunk may hold more than
  // kNarrowLimit bytes; narrow is then unused.
  std::uint32_t* wide = nullptr;
};

// A store's chunks, side by side in memory from AllocateHeaders: as a vector
// of them, but for a large count of new chunks, which are made on all cores.
class Chunks {
 public:
  Chunks() = default;
  ~Chunks();
  Chunks(const Chunks&) = delete;
  Chunks& operator=(const Chunks&) = delete;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  Chunk& operator[](std::size_t index) noexcept { return data_[index]; }
  const Chunk& operator[](std::size_t index) const noexcept { return data_[index]; }
  Chunk* data() noexcept { return data_; }
  const Chunk* data() const noexcept { return data_; }
  Chunk& back() noexcept { return data_[size_ - 1]; }
  void swap(Chunks& other) noexcept;
  // Every chunk goes; the room for them stays.
  void clear() noexcept;
  // Room for `count` chunks. Raises std::bad_alloc, changing nothing, when
  // there is no memory for it.
  void reserve(std::size_t count);
  // `count` chunks: those past it go, new ones are empty. Within the room
  // there is it never allocates; otherwise as reserve.
  void resize(std::size_t count);

 private:
  // The chunks moved to new room for `count`, its pages faulted in there
  // unless the caller writes them all at once.
  void Move(std::size_t count, bool faultIn);

  Chunk* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// visit(col, row, text) for every non-empty cell of chunks [firstChunk,
// lastChunk), row by row. A numbered row's cell 0 is visited as a text that
// lasts only as long as the visit.
template <class Visit>
void ForEachCell(const Chunks& chunks, Visit&& visit, std::size_t firstChunk, std::size_t lastChunk) {
  lastChunk = std::min(lastChunk, chunks.size());
  // The numbers of rows left out of their records, as digits: counted on
  // from the row before when it had one, as rows mostly follow each other.
  char number[16];
  std::size_t digits = 0;
  int numberRow = -2;
  for (std::size_t index = firstChunk; index < lastChunk; ++index) {
    const Chunk* chunk = &chunks[index];
    if (chunk->data == nullptr) continue;
    const int firstRow = static_cast<int>(index) * kChunkRows;
    for (int local = 0; local < kChunkRows; ++local) {
      const std::uint32_t start = chunk->Start(local);
      if (start == kEmpty) continue;
      const char* in = chunk->data + start;
      const std::size_t count = GetVarint(in);
      std::size_t k = 0;
      if (chunk->Numbered(local)) {
        const int row = firstRow + local;
        if (row == numberRow + 1 && row > 0) {
          CountOn(number, digits);
        } else {
          digits = RowNumberText(row, number).size();
        }
        numberRow = row;
        visit(0, row, std::string_view(number, digits));
        k = 1;
      }
      for (; k < count; ++k) {
        const std::size_t length = GetVarint(in);
        if (length != 0) visit(static_cast<int>(k), firstRow + local, std::string_view(in, length));
        in += length;
      }
    }
  }
}

// visit(row, cells) for every row of [firstRow, lastRow), one after another,
// with cells[c] the text of the row's cell c for every c below cells.size()
// (empty where the row has none); the chunks must cover the rows. The texts
// last as long as the store's; a numbered row's cell 0 only as long as the
// visit.
template <class Visit>
void ForEachRow(const Chunks& chunks, int firstRow, int lastRow, std::span<std::string_view> cells, Visit&& visit) {
  std::fill(cells.begin(), cells.end(), std::string_view());
  char number[16];
  std::size_t digits = 0;
  int numberRow = -2;
  std::size_t filled = 0;  // cells [0, filled) may hold texts of the row before
  for (int row = firstRow; row < lastRow; ++row) {
    const Chunk& chunk = chunks[ChunkIndex(row)];
    const int local = Local(row);
    const std::uint32_t start = chunk.data == nullptr ? kEmpty : chunk.Start(local);
    std::size_t count = 0;
    if (start != kEmpty) {
      const char* in = chunk.data + start;
      count = std::min(GetVarint(in), cells.size());
      std::size_t k = 0;
      if (chunk.Numbered(local) && count > 0) {
        if (row == numberRow + 1 && row > 0) {
          CountOn(number, digits);
        } else {
          digits = RowNumberText(row, number).size();
        }
        numberRow = row;
        cells[0] = std::string_view(number, digits);
        k = 1;
      }
      for (; k < count; ++k) {
        const std::size_t length = GetVarint(in);
        cells[k] = std::string_view(in, length);
        in += length;
      }
    }
    for (std::size_t k = count; k < filled; ++k) cells[k] = std::string_view();
    filled = count;
    visit(row, std::span<const std::string_view>(cells));
  }
}

}  // namespace vcl::cellstore_detail
