/*
 * Converts between row numbers and pixel positions by binary search over the rows given their own
 * size. Set sorts and keeps those rows, and Index derives from them the running surplus that
 * Position and RowAt add to row times common size. Set and SetCount both end in Index, so lookups
 * match the current count.
 */
#include "vcl/stringgrid/rowspans.h"

#include <algorithm>

namespace vcl {

void RowSpans::Set(int count, int size, std::vector<std::pair<int, int>> others) {
  size_ = std::max(size, 1);
  std::sort(others.begin(), others.end());
  all_.clear();
  for (const auto& [row, rowSize] : others) {
    if (row < 0) continue;
    // Pairs sort by size within a row, so of (2, 20) and (2, 30) the 30 stays.
    if (!all_.empty() && all_.back().row == row) {
      all_.back().size = std::max(rowSize, 1);
    } else {
      all_.push_back({row, std::max(rowSize, 1), 0});
    }
  }
  count_ = std::max(count, 0);
  Index();
}

void RowSpans::SetCount(int count) {
  count_ = std::max(count, 0);
  Index();
}

void RowSpans::Index() {
  others_.clear();
  std::int64_t extra = 0;
  for (const Other& other : all_) {
    // Rows past the count stay in all_, so a later, larger count brings their sizes back.
    if (other.row >= count_) break;
    others_.push_back({other.row, other.size, extra});
    extra += other.size - size_;
  }
}

int RowSpans::Size(int row) const {
  const auto it =
      std::lower_bound(others_.begin(), others_.end(), row, [](const Other& other, int r) { return other.row < r; });
  return it != others_.end() && it->row == row ? it->size : size_;
}

std::int64_t RowSpans::Position(int row) const {
  row = std::clamp(row, 0, count_);
  const auto it =
      std::lower_bound(others_.begin(), others_.end(), row, [](const Other& other, int r) { return other.row < r; });
  std::int64_t extra = 0;
  if (it != others_.begin()) {
    const Other& before = *(it - 1);
    // With size 17 and row 2 at 30, Position(3) is 51 + 13 = 64.
    extra = before.extra + before.size - size_;
  }
  return std::int64_t{row} * size_ + extra;
}

int RowSpans::RowAt(std::int64_t y) const {
  if (y < 0 || y >= Length()) return -1;
  // The last row of its own size that starts at or above y.
  const auto it = std::upper_bound(others_.begin(), others_.end(), y, [this](std::int64_t at, const Other& other) {
    // Sizes of at least 1 make the tops strictly increase, as this search needs.
    return at < std::int64_t{other.row} * size_ + other.extra;
  });
  if (it == others_.begin()) return static_cast<int>(y / size_);
  const Other& before = *(it - 1);
  const std::int64_t top = std::int64_t{before.row} * size_ + before.extra;
  if (y < top + before.size) return before.row;
  return before.row + 1 + static_cast<int>((y - top - before.size) / size_);
}

}  // namespace vcl
