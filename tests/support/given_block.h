#pragma once
// A block of texts given all at once, for the tests and benchmarks that have
// them so: written through WriteBlock, which takes a block's texts as they are
// made, by the store (vcl::CellStore) or the grid (vcl::TStringGrid, through
// vcl::bulk::WriteBlock) alike.
// Header-only and without Qt.

#include <algorithm>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace testing_support {

// The texts of a block given all at once, made as a block write asks for
// them: cell (firstCol + c, firstRow + r) gets texts[r * cols + c], or keeps
// its text where that is vcl::CellStore::kKeep. texts of another number than
// rows * cols raise std::invalid_argument at once. The texts must not lie in
// the target, whose chunks are replaced while others are still being written:
// copy any read from it first.
inline auto GivenTexts(std::span<const std::string_view> texts, int firstRow, int cols, int rows) {
  if (texts.size() != static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows))
    throw std::invalid_argument("A block of " + std::to_string(rows) + " rows of " + std::to_string(cols) +
                                " cells takes " + std::to_string(static_cast<std::size_t>(cols) * rows) +
                                " texts, not " + std::to_string(texts.size()));
  return [texts, firstRow, cols](int first, int last, std::span<std::string_view> made, char*) {
    const auto from = texts.begin() + static_cast<std::ptrdiff_t>(first - firstRow) * cols;
    std::copy(from, from + static_cast<std::ptrdiff_t>(last - first) * cols, made.begin());
  };
}

// Writes such a block into a store (vcl::CellStore::WriteBlock): the same
// result as writing the cells one by one in row order, leaving out the kept
// ones. A grid takes it through vcl::bulk::WriteBlock(grid, ..., GivenTexts(...)).
template <class Store>
void WriteGivenBlock(Store& store, int firstCol, int firstRow, int cols, int rows,
                     std::span<const std::string_view> texts) {
  store.WriteBlock(firstCol, firstRow, cols, rows, 0, GivenTexts(texts, firstRow, cols, rows));
}

}  // namespace testing_support
