#pragma once
// Where the rows of a grid view lie, in pixels from the top of the first: every
// row has one size but a few, so a position is a multiplication and a sum over
// the few, and nothing is kept per row.

#include <cstdint>
#include <utility>
#include <vector>

namespace vcl {

class RowSpans {
 public:
  // `size` is every row's size but those in `others`: (row, size) pairs,
  // any order, rows at or past `count` ignored. Sizes below 1 count as 1.
  void Set(int count, int size, std::vector<std::pair<int, int>> others);
  void SetCount(int count);

  int Count() const { return count_; }
  int Size(int row) const;
  // The row's top; Position(Count()) is Length().
  std::int64_t Position(int row) const;
  std::int64_t Length() const { return Position(count_); }
  // The row that holds position y, or -1 outside [0, Length()).
  int RowAt(std::int64_t y) const;

 private:
  struct Other {
    int row;
    int size;
    std::int64_t extra;  // what the rows in `others_` before this one add to the common size
  };
  void Index();

  int count_ = 0;
  int size_ = 1;
  std::vector<Other> all_;     // every row of its own size given, sorted
  std::vector<Other> others_;  // those of them below count_
};

}  // namespace vcl
