// What a build keeps: the records' slabs no larger than the records, however
// far the estimate of a row's bytes is off, and the rows built apart taken in
// by the store's growth, or given back should the build then fail.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scoped_processors.h"
#include "vcl/cellstore/cellstore.h"
#include "vcl/system.h"

namespace {

using vcl::CellStore;

// Row r's text in column c, of a length that varies from part to part.
std::string Text(int row, int col, int part) {
  return std::to_string(row * 7 + col) +
         std::string(static_cast<std::size_t>(10 + 12 * part + col), static_cast<char>('a' + col));
}

// Guards against: the blocks a build's parts fill kept whole, or blocks none took kept mapped, after the build.
TEST(BuildMemory, SlabsKeepNoMoreThanTheRecords) {
  // Enough rows for blocks of whole large pages and for headers mapped apart
  // from the heap, on two threads; the estimates are more than, about, a
  // third of and over twice what the rows take.
  const testing_support::ScopedProcessors twoThreads(2);
  const std::vector<int> firstRows = {0, 100'000, 210'000, 300'000, 400'000};
  const std::vector<std::size_t> rowBytes = {90, 90, 40, 400};
  CellStore store;
  store.SetCols(4);
  store.SetRows(firstRows.back());
  std::size_t records = 0;  // the records' bytes: a count, and a length and the text of each cell
  for (std::size_t part = 0; part + 1 < firstRows.size(); ++part)
    for (int row = firstRows[part]; row < firstRows[part + 1]; ++row)
      for (int col = 0; col < 3; ++col)
        records += (col == 0 ? 1 : 0) + 1 + Text(row, col, static_cast<int>(part)).size();
  store.Build(
      firstRows,
      [&](std::size_t part, CellStore::RowBuilder& rows) {
        for (int row = firstRows[part]; row < firstRows[part + 1]; ++row) {
          for (int col = 0; col < 3; ++col) rows.Cell(Text(row, col, static_cast<int>(part)));
          rows.EndRow();
        }
      },
      rowBytes);
  for (std::size_t part = 0; part + 1 < firstRows.size(); ++part)
    for (int row = firstRows[part]; row < firstRows[part + 1]; row += 97)
      for (int col = 0; col < 3; ++col) ASSERT_EQ(store.Cell(col, row), Text(row, col, static_cast<int>(part)));
  EXPECT_EQ(store.Cell(2, firstRows.back() - 1), Text(firstRows.back() - 1, 2, 3));
  EXPECT_EQ(store.Cell(3, 5), "");
  // Most records lie in slabs, which keep a page at most of each block left
  // part-filled, and less than a chunk of each block filled.
  EXPECT_GE(CellStore::SlabBytes(), records / 2);
  EXPECT_LE(CellStore::SlabBytes(), records + records / 100 + (std::size_t{64} << 10));
  store.SetRows(1);
  EXPECT_EQ(CellStore::SlabBytes(), 0u);
}

// Guards against: a build whose last step fails after growing the store leaving the rows built, or rows missing.
TEST(BuildMemory, FailingAfterGrowingKeepsTheOldRows) {
  const std::vector<int> firstRows = {0, 3000, 6000};
  CellStore store;
  store.SetCols(2);
  store.SetRows(2);
  store.Set(1, 1, "old");
  const auto fill = [&](std::size_t part, CellStore::RowBuilder& rows) {
    for (int row = firstRows[part]; row < firstRows[part + 1]; ++row) {
      rows.NumberCell();
      rows.Cell("new");
      rows.EndRow();
    }
  };
  EXPECT_THROW(store.Build(firstRows, fill, std::vector<std::size_t>(2, 8),
                           [&] {
                             store.SetRows(6000);
                             throw vcl::EOutOfMemory();
                           }),
               vcl::EOutOfMemory);
  // As the growth left them: the old rows, then empty ones.
  ASSERT_EQ(store.Rows(), 6000);
  EXPECT_EQ(store.Cell(1, 1), "old");
  EXPECT_EQ(store.Cell(0, 1), "");
  EXPECT_EQ(store.Cell(1, 5999), "");
  EXPECT_EQ(CellStore::SlabBytes(), 0u);
  store.Set(1, 5999, "later");
  EXPECT_EQ(store.Cell(1, 5999), "later");
  // Once the store holds as many rows, the rows built replace them after.
  store.Build(firstRows, fill, {}, [&] { store.SetRows(6000); });
  EXPECT_EQ(store.Cell(1, 5999), "new");
  EXPECT_EQ(store.Cell(0, 4000), "4000");
}

}  // namespace
