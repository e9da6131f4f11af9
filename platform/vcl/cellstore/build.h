#pragma once
// The parallel build: every row written anew, the parts of the rows on
// threads of their own, each writing its rows' records one after another
// straight into its chunks through a RowBuilder.
//
// A part's chunks lie side by side in a slab of its own when the caller says
// how much a row takes (one mapping on large pages, cut into a slab a part,
// filled by the thread that builds the part); a chunk that outgrows what is
// left of its slab, and every chunk without one, takes a buffer of its own.
// The chunks that a part shares with the parts beside it are built apart and
// joined after. CellStore::Build (build.cpp) drives it, and does a build that
// ran out of memory on several threads again on the calling one.

#include <algorithm>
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

namespace vcl::cellstore_detail {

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
void BuildChunks(std::vector<Chunk>& chunks, std::span<const int> firstRows, const FillRows& fill,
                 std::span<const std::size_t> rowBytes, std::size_t threads, const ColumnSums& sums = {});

// Writes rows one after another into the chunks a part of a build owns.
class RowBuilder {
 public:
  // The row's next cell; an empty text leaves the cell empty. At most Cols()
  // cells a row.
  void Cell(std::string_view text) {
    if (capacity_ - size_ < 10 + text.size()) Grow(10 + text.size());
    if (weight_ != nullptr && count_ < columns_) {
      std::int64_t sum = 0;
      for (const char ch : text) sum += weight_[static_cast<unsigned char>(ch)];
      largest_[count_] = std::max(largest_[count_], sum);
    }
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
  void EndRow();

 private:
  friend void BuildChunks(std::vector<Chunk>& chunks, std::span<const int> firstRows, const FillRows& fill,
                          std::span<const std::size_t> rowBytes, std::size_t threads, const ColumnSums& sums);
  using Shared = std::vector<std::pair<std::size_t, Chunk>>;  // (index, rows) of chunks shared with other parts
  RowBuilder(std::vector<Chunk>& chunks, int rows, int firstRow, int endRow, Slab* slab);
  ~RowBuilder();
  RowBuilder(const RowBuilder&) = delete;
  RowBuilder& operator=(const RowBuilder&) = delete;

  static char* PutLongLength(char* out, std::size_t length);
  // Adds the row's number, as its cell reads, to column 0's sums.
  void SumNumber();
  void Grow(std::size_t more);
  void StartChunk();
  void FinishChunk();
  // The part is done: rows it left unfilled stay empty. Gives its pieces of
  // the chunks it shares.
  Shared Finish();

  std::vector<Chunk>& chunks_;  // the chunks being built
  const int rows_;              // how many rows they hold
  int row_;                     // the row being written
  const int endRow_;            // the first row after the part's rows
  Chunk* chunk_ = nullptr;      // where the chunk's rows go
  Slab* slab_;                  // where the part's own chunks go, while they fit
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
  char number_[16] = {};          // the last numbered row's number, its digits
  std::size_t numberDigits_ = 0;  // 0: none yet
  int numberRow_ = 0;
  std::int64_t numberSum_ = 0;   // its sum
  std::size_t lastSize_ = 4096;  // the size the chunk before reached
};

}  // namespace vcl::cellstore_detail
