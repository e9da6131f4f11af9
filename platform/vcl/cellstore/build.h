#pragma once
// The parallel build: every row written anew, the parts of the rows on
// threads of their own, each writing its rows' records one after another
// straight into its chunks through a RowBuilder.
//
// A part's chunks lie side by side in slabs when the caller says how much a
// row takes (one mapping on large pages, cut into blocks that the running
// parts take as they fill them, each faulted in by the thread that fills it);
// a chunk that outgrows the room it was given, and every chunk without one,
// takes a buffer of its own.
// The chunks that a part shares with the parts beside it are built apart and
// joined after. CellStore::Build (build.cpp) drives it, and does a build that
// ran out of memory on several threads again on the calling one.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "vcl/cellstore/chunk.h"
#include "vcl/cellstore/record.h"
#include "vcl/cellstore/slab.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vcl::cellstore_detail {

// The memory a build's records go to: one mapping cut into blocks, each a
// slab that parts take whole as they need room. Blocks are whole large pages
// once the rows fill enough of them, so that a block is given back whole or
// not at all and its large pages stay whole.
class SlabBlocks {
 public:
  // Room for what rows [0, firstRows.back()) are expected to take, rowBytes
  // a row of each part, on up to `threads` threads; none without an estimate
  // or memory for it.
  SlabBlocks(std::span<const int> firstRows, std::span<const std::size_t> rowBytes, std::size_t threads);
  // Unmaps the blocks that were never taken.
  ~SlabBlocks();
  SlabBlocks(const SlabBlocks&) = delete;
  SlabBlocks& operator=(const SlabBlocks&) = delete;

  std::size_t BlockBytes() const { return blockBytes_; }  // 0: no room at all
  // The next block, a slab held once by the caller; none when all are taken.
  Slab* Take() noexcept;

 private:
  char* base_ = nullptr;
  std::size_t blockBytes_ = 0;
  std::size_t blocks_ = 0;
  std::atomic<std::size_t> next_{0};
};

// The block a running part fills, handed from part to part on the same
// thread, so that only the blocks the last parts were filling are left
// part-filled.
struct SlabRoom {
  SlabBlocks* blocks = nullptr;
  Slab* slab = nullptr;  // held

  // A slab with at least `bytes` free: the one being filled, or else the
  // next block; none when no block is left or a block cannot hold that much.
  Slab* Fit(std::size_t bytes) noexcept;
  // Gives back the pages of the slab past the room taken, and lets go of it.
  void End() noexcept;
};

class RowBuilder;
// What fills part p of a build: its rows, through the RowBuilder it is handed.
using FillRows = std::function<void(std::size_t part, RowBuilder& rows)>;

// What a build may add up as it writes the cells, while their bytes are at
// hand: for each of the first largest.size() columns, the largest sum of
// weight[byte] over the bytes of a cell's text (a row's number cell is not
// written, so not summed). Without weights, nothing is.
struct ColumnSums {
  const std::int64_t* weight = nullptr;  // 256 of them, one a byte value
  std::span<std::int64_t> largest;       // set by the build
};

// Builds rows [0, firstRows.back()) into `chunks`, which it sizes to hold
// them: part p fills rows [firstRows[p], firstRows[p + 1]), the parts on up
// to `threads` threads at once; rowBytes, if given, is what a row of each part
// is expected to take. What the parts leave of their slabs goes back before
// it returns. When a part fails, chunks is left empty and the failure raised.
void BuildChunks(Chunks& chunks, std::span<const int> firstRows, const FillRows& fill,
                 std::span<const std::size_t> rowBytes, std::size_t threads, const ColumnSums& sums = {});

// Writes rows one after another into the chunks a part of a build owns.
class RowBuilder {
 public:
  // The row's next cell; an empty text leaves the cell empty. At most Cols()
  // cells a row.
  void Cell(std::string_view text) {
    if (weight_ != nullptr && count_ < columns_) largest_[count_] = std::max(largest_[count_], Sum(text));
    Put(text);
  }
  // As Cell, where the 16 bytes from text's start may be read whatever its
  // length: its sum is then found without a look-up for each digit.
  void CellInPaddedText(std::string_view text) {
    if (weight_ != nullptr && count_ < columns_) {
      const std::int64_t sum = evenDigits_ && text.size() <= 16 ? DigitsSum(text) : Sum(text);
      largest_[count_] = std::max(largest_[count_], sum);
    }
    Put(text);
  }
  // The row's first cell (column 0) is its row number: the record leaves it
  // out, and reading gives it as the row's number in decimal digits.
  void NumberCell() {
    if (count_ != 0) throw std::logic_error("A row's number is its first cell");
    if (weight_ != nullptr && columns_ != 0) {
      // Mostly the row after the last numbered one, ending in other than 9.
      char& last = number_[numberDigits_ == 0 ? 0 : numberDigits_ - 1];
      if (numberDigits_ != 0 && row_ == numberRow_ + 1 && last != '9') {
        numberSum_ += weight_[static_cast<unsigned char>(last + 1)] - weight_[static_cast<unsigned char>(last)];
        ++last;
        numberRow_ = row_;
        largest_[0] = std::max(largest_[0], numberSum_);
      } else {
        SumNumber();
      }
    }
    numbered_ = true;
    ++count_;
    filled_ = count_;
    filledEnd_ = size_;
  }
  // The row is done: the next cell starts the next row.
  void EndRow() {
    // Mostly a row with a few cells, followed in its chunk by the next one,
    // for which there is room: its record ends here, without a call.
    if (chunk_ != nullptr && filled_ != 0 && filled_ < 0x80 && capacity_ > filledEnd_ && row_ + 1 < endRow_ &&
        Local(row_ + 1) != 0) {
      const int local = Local(row_);
      size_ = filledEnd_;
      data_[recordStart_] = static_cast<char>(filled_);
      chunk_->SetStart(local, static_cast<std::uint32_t>(recordStart_));
      if (numbered_) chunk_->numbered |= std::uint64_t{1} << local;
      numbered_ = false;
      ++row_;
      recordStart_ = size_;
      data_[size_++] = 0;
      count_ = filled_ = 0;
      return;
    }
    EndRowApart();
  }

 private:
  friend void BuildChunks(Chunks& chunks, std::span<const int> firstRows, const FillRows& fill,
                          std::span<const std::size_t> rowBytes, std::size_t threads, const ColumnSums& sums);
  using Shared = std::vector<std::pair<std::size_t, Chunk>>;  // (index, rows) of chunks shared with other parts
  // room, if given, is where the part's own chunks go while they fit, a row
  // expected to take rowBytes.
  RowBuilder(Chunks& chunks, int rows, int firstRow, int endRow, SlabRoom* room, std::size_t rowBytes);
  ~RowBuilder();
  RowBuilder(const RowBuilder&) = delete;
  RowBuilder& operator=(const RowBuilder&) = delete;

  // The cell's text written as the row's next cell.
  void Put(std::string_view text) {
    if (capacity_ - size_ < 10 + text.size()) Grow(10 + text.size());
    char* out = data_ + size_;
    if (text.size() < 0x80) {
      *out++ = static_cast<char>(text.size());
    } else {
      out = PutLongLength(out, text.size());
    }
    out = PutText(out, text);
    size_ = static_cast<std::size_t>(out - data_);
    ++count_;
    if (!text.empty()) {
      filled_ = count_;
      filledEnd_ = size_;
    }
  }
  std::int64_t Sum(std::string_view text) const {
    std::int64_t sum = 0;
    for (const char ch : text) sum += weight_[static_cast<unsigned char>(ch)];
    return sum;
  }
  // Sum's result for a text of at most 16 bytes, where all ten digits weigh
  // digitWeight_ and 16 bytes from the text's start may be read.
  std::int64_t DigitsSum(std::string_view text) const {
#if defined(__SSE2__)
    // The bytes that are not digits, found 16 at a time: each weighs what it
    // does less a digit's weight, which every byte of the text is counted at.
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data()));
    const __m128i fromZero = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
    const __m128i digits = _mm_cmpeq_epi8(_mm_min_epu8(fromZero, _mm_set1_epi8(9)), fromZero);
    auto others = ~static_cast<unsigned>(_mm_movemask_epi8(digits)) & ((1u << text.size()) - 1);
    std::int64_t sum = static_cast<std::int64_t>(text.size()) * digitWeight_;
    for (; others != 0; others &= others - 1)
      sum +=
          weight_[static_cast<unsigned char>(text[static_cast<std::size_t>(std::countr_zero(others))])] - digitWeight_;
    return sum;
#else
    return Sum(text);
#endif
  }
  // EndRow where the row ends its chunk, holds no text or many cells, or
  // its chunk needs room.
  void EndRowApart();
  static char* PutLongLength(char* out, std::size_t length);
  // Adds the row's number, as its cell reads, to column 0's sums.
  void SumNumber();
  void Grow(std::size_t more);
  void StartChunk();
  void FinishChunk();
  // The part is done: rows it left unfilled stay empty. Gives its pieces of
  // the chunks it shares.
  Shared Finish();

  Chunks& chunks_;          // the chunks being built
  const int rows_;          // how many rows they hold
  int row_;                 // the row being written
  const int endRow_;        // the first row after the part's rows
  Chunk* chunk_ = nullptr;  // where the chunk's rows go
  SlabRoom* room_;          // where the part's own chunks go, while they fit
  Shared shared_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t recordStart_ = 0;
  std::size_t count_ = 0;                 // cells in the row so far
  std::size_t filled_ = 0;                // cells up to the last non-empty one
  std::size_t filledEnd_ = 0;             // where that one ends
  bool numbered_ = false;                 // cell 0 is the row's number
  const std::int64_t* weight_ = nullptr;  // ColumnSums::weight, or none
  std::int64_t* largest_ = nullptr;       // the part's largest sums, columns_ of them
  std::size_t columns_ = 0;
  bool evenDigits_ = false;  // all ten digits weigh digitWeight_
  std::int64_t digitWeight_ = 0;
  char number_[16] = {};          // the last numbered row's number, its digits
  std::size_t numberDigits_ = 0;  // 0: none yet
  int numberRow_ = 0;
  std::int64_t numberSum_ = 0;   // its sum
  std::size_t lastSize_ = 4096;  // the size the chunk before reached
};

}  // namespace vcl::cellstore_detail
