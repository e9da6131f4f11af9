// The cell store's block writes on their own: blocks whose texts are made as
// they are written, against the same cells written one by one, with kept
// cells, failures and many threads.

#include "vcl/cellstore/cellstore.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "rtl/memory.h"
#include "rtl/parallel.h"
#include "rtl/touched_memory.h"
#include "tests/cellstore/store_cases.h"
#include "tests/support/given_block.h"
#include "tests/support/scoped_processors.h"
#include "vcl/system.h"

namespace {

using testing_support::WriteGivenBlock;
using vcl::CellStore;
using namespace cellstore_cases;

// A block whose texts are made as it is written equals the same cells written
// one by one in row order, leaving out the cells it keeps: random stores and
// blocks, and a block of more rows than one batch takes, over cells before,
// under and after it.
TEST(CellStore, WriteBlockGivesWhatSetGivesInRowOrder) {
  std::mt19937 random(11);
  for (int round = 0; round < 41; ++round) {
    const int rowCount = round == 40 ? 70000 : 500;
    CellStore store, expected;
    for (CellStore* s : {&store, &expected}) {
      s->SetCols(12);
      s->SetRows(rowCount);
    }
    for (int step = 0; step < (round == 40 ? 200000 : 3000); ++step) {
      const int row = static_cast<int>(random() % rowCount);
      const int col = static_cast<int>(random() % 12);
      const std::string text = RandomText(random);
      store.Set(col, row, text);
      expected.Set(col, row, text);
    }
    const int firstCol = round == 40 ? 7 : static_cast<int>(random() % 12);
    const int cols = round == 40 ? 3 : static_cast<int>(random() % (13 - firstCol));
    const int firstRow = round == 40 ? 1 : static_cast<int>(random() % rowCount);
    const int rows = round == 40 ? rowCount - 1 : static_cast<int>(random() % (rowCount + 1 - firstRow));
    std::vector<std::string> table;
    for (int i = 0; i < rows * cols; ++i) {
      const auto kind = random() % 8;
      table.push_back(kind < 2 ? std::string() : kind == 2 ? kKeepText : RandomText(random).substr(0, 40));
    }
    store.WriteBlock(firstCol, firstRow, cols, rows, 12 * 40, MakeFrom(table, firstRow, cols));
    ExpectBlockAsCellByCell(store, expected, firstCol, firstRow, cols, rows, table);
  }
}

// The records of a chunk lie in the order of their rows, in another order,
// with a row between them that has none, or in row order around the dead
// space of records that moved: a block over the columns after them (most rows' records end
// before it, one reaches under it) takes each old record whole, wherever it
// ends, in a chunk the block fills and in one it covers only in part.
// Guards against: a record's end taken from where the next row's record
// starts in a chunk whose records do not follow each other that way.
TEST(CellStore, BlockTakesOldRecordsWholeHoweverTheyLie) {
  enum class Layout { kRowOrder, kReverse, kEmptyRowBetween, kMovedRecord };
  for (const Layout layout : {Layout::kRowOrder, Layout::kReverse, Layout::kEmptyRowBetween, Layout::kMovedRecord}) {
    SCOPED_TRACE(static_cast<int>(layout));
    constexpr int kRows = 2 * CellStore::kChunkRows;
    CellStore store, expected;
    for (CellStore* s : {&store, &expected}) {
      s->SetCols(8);
      s->SetRows(kRows);
      for (int i = 0; i < kRows; ++i) {
        const int row = layout == Layout::kReverse ? kRows - 1 - i : i;
        if (layout == Layout::kEmptyRowBetween && row % 3 == 1) continue;
        for (int col = 0; col < (row % 7 == 0 ? 6 : 4); ++col)
          s->Set(col, row, std::string(static_cast<std::size_t>(1 + (row + col) % 9), static_cast<char>('a' + col)));
      }
      // The first chunk's last rows rewritten in order, each moving to the
      // chunk's end: in the order of their rows still, after dead space.
      if (layout == Layout::kMovedRecord)
        for (int row = 40; row < CellStore::kChunkRows; ++row) s->Set(1, row, "a longer text than before");
    }
    const int firstRow = 10;
    const int rows = kRows - 20;
    std::vector<std::string> table;
    for (int i = 0; i < rows * 3; ++i) table.push_back(i % 5 == 0 ? kKeepText : "new" + std::to_string(i));
    store.WriteBlock(5, firstRow, 3, rows, 3 * 8, MakeFrom(table, firstRow, 3));
    ExpectBlockAsCellByCell(store, expected, 5, firstRow, 3, rows, table);
  }
}

// When the texts of a row cannot be made, the failure is raised and every
// row holds all its old cells or all its new ones; the store goes on working.
// Guards against: a failed block write leaving rows with some old cells and some new.
TEST(CellStore, WriteBlockThatFailsLeavesEveryRowOldOrNew) {
  constexpr int kRows = 70000;
  for (const int failAt : {1, 30000, kRows - 1}) {
    CellStore store;
    store.SetCols(4);
    store.SetRows(kRows);
    for (int row = 0; row < kRows; ++row) store.Set(0, row, "old " + std::to_string(row));
    std::vector<std::string> table;
    for (int row = 1; row < kRows; ++row) {
      table.push_back("new " + std::to_string(row));
      table.push_back("n");
    }
    EXPECT_THROW(store.WriteBlock(0, 1, 2, kRows - 1, 16, MakeFrom(table, 1, 2, failAt)), std::runtime_error);
    for (int row = 1; row < kRows; ++row) {
      const bool written = store.Cell(0, row) == "new " + std::to_string(row);
      ASSERT_TRUE(written || store.Cell(0, row) == "old " + std::to_string(row)) << row;
      ASSERT_EQ(store.Cell(1, row), written ? "n" : "") << row;
    }
    EXPECT_EQ(store.Cell(0, failAt), "old " + std::to_string(failAt));
    store.Set(1, failAt, "later");
    EXPECT_EQ(store.Cell(1, failAt), "later");
  }
}

// A kept cell holds what it held, whatever else its row's new record
// takes: written before and after it, its row's last non-empty cell or
// empty, in a row that had no record, and a row's number left out of its
// record (cell 0 kept by a block that starts there).
TEST(CellStore, BlockKeepsTheCellsItIsToldTo) {
  for (const bool made : {false, true}) {
    SCOPED_TRACE(made);
    CellStore store;
    store.SetCols(5);
    store.SetRows(3 * CellStore::kChunkRows);
    const std::vector<int> firstRows = {0, 3 * CellStore::kChunkRows};
    store.Build(firstRows, [](std::size_t, CellStore::RowBuilder& rows) {
      for (int row = 0; row < 3 * CellStore::kChunkRows; ++row) {
        if (row % 5 == 4) {
          rows.EndRow();  // no record
          continue;
        }
        rows.NumberCell();
        rows.Cell("a" + std::to_string(row));
        rows.Cell(row % 3 == 0 ? "" : "kept" + std::to_string(row));
        if (row % 2 == 0) rows.Cell("b" + std::to_string(row));
        rows.EndRow();
      }
    });
    // Rows 1 to 130: cell 0 kept or written, cell 1 written (empty in some
    // rows), cell 2 kept, cell 3 written or kept.
    const int firstRow = 1, rows = 130;
    std::vector<std::string> table;
    for (int row = firstRow; row < firstRow + rows; ++row) {
      table.push_back(row % 7 == 0 ? "n" + std::to_string(row) : kKeepText);
      table.push_back(row % 4 == 0 ? "" : "new" + std::to_string(row));
      table.push_back(kKeepText);
      table.push_back(row % 3 == 1 ? "c" : kKeepText);
    }
    if (made) {
      store.WriteBlock(0, firstRow, 4, rows, 16, MakeFrom(table, firstRow, 4));
    } else {
      WriteGivenBlock(store, 0, firstRow, 4, rows, BlockTexts(table));
    }
    for (int row = 0; row < store.Rows(); ++row) {
      SCOPED_TRACE(row);
      const bool recorded = row % 5 != 4;
      const bool inBlock = row >= firstRow && row < firstRow + rows;
      const std::string number = recorded ? std::to_string(row) : "";
      const std::string kept = !recorded || row % 3 == 0 ? "" : "kept" + std::to_string(row);
      const std::string oldLast = recorded && row % 2 == 0 ? "b" + std::to_string(row) : "";
      if (!inBlock) {
        EXPECT_EQ(store.Cell(0, row), number);
        EXPECT_EQ(store.Cell(1, row), recorded ? "a" + std::to_string(row) : "");
        EXPECT_EQ(store.Cell(2, row), kept);
        EXPECT_EQ(store.Cell(3, row), oldLast);
        continue;
      }
      EXPECT_EQ(store.Cell(0, row), row % 7 == 0 ? "n" + std::to_string(row) : number);
      EXPECT_EQ(store.Cell(1, row), row % 4 == 0 ? "" : "new" + std::to_string(row));
      EXPECT_EQ(store.Cell(2, row), kept);
      EXPECT_EQ(store.Cell(3, row), row % 3 == 1 ? "c" : oldLast);
      EXPECT_EQ(store.Cell(4, row), "");
      char digits[16];
      EXPECT_EQ(store.CellApart(2, row, digits), kept);
      EXPECT_EQ(store.CellApart(0, row, digits), store.Cell(0, row));
    }
    // Every cell kept: the rows stay as they were, those without a record too.
    const std::vector<std::string> before = Visited(store);
    const std::vector<std::string> keepAll(static_cast<std::size_t>(5 * store.Rows()), kKeepText);
    if (made) {
      store.WriteBlock(0, 0, 5, store.Rows(), 1, MakeFrom(keepAll, 0, 5));
    } else {
      WriteGivenBlock(store, 0, 0, 5, store.Rows(), BlockTexts(keepAll));
    }
    EXPECT_EQ(Visited(store), before);
  }
}

// Firing's block over many rows, made on as many threads as the machine has,
// on a few, or on the calling one alone: the signal column kept where the
// signal is neither 1 nor -1, the equity column kept in every row (a run
// without an "Open" column) or in none. Each chunk is rebuilt from its old
// records and the texts; the first and last chunks hold rows outside the block.
// With written memory handed on (as firing's arrays hand theirs on), the new
// records take it, whatever it holds.
// Guards against: records in handed-on memory read as if it were zeroed like a new mapping.
class BlockKeepingOnThreads : public ::testing::TestWithParam<std::tuple<int, bool, bool>> {};

TEST_P(BlockKeepingOnThreads, GivesWhatSetGivesWithTheKeptCellsLeftOut) {
  const auto [threads, keepEquity, handedOn] = GetParam();
  constexpr int kRows = 75'001;
  CellStore store, expected;
  for (CellStore* s : {&store, &expected}) {
    s->SetCols(10);
    s->SetRows(kRows);
  }
  for (int row = 0; row < kRows; ++row) {
    const std::string n = std::to_string(row);
    for (CellStore* s : {&store, &expected}) {
      s->Set(0, row, n);
      s->Set(5, row, n + ".5");
      if (row % 4 != 0) s->Set(8, row, row % 4 == 1 ? "keep8." + n : "Long");  // a field, or a result
      if (row % 3 != 0) s->Set(9, row, "keep9." + n);
    }
  }
  const int firstRow = 1, rows = kRows - 2;
  std::vector<std::string> table;
  for (int row = firstRow; row < firstRow + rows; ++row) {
    table.push_back(row % 5 == 0 ? "*" : std::to_string(row) + ".25");
    table.push_back(row % 3 == 0 ? "Short" : row % 3 == 1 ? "Long" : kKeepText);
    table.push_back(keepEquity ? kKeepText : "-" + std::to_string(row));
  }
  {
    const std::size_t all = vcl::HardwareThreads();
    const testing_support::ScopedProcessors limit(threads);
    ASSERT_EQ(vcl::HardwareThreads(), threads == 0 ? all : std::min<std::size_t>(all, threads));
    std::optional<rtl::KeepingTouchedMemory> keeping;
    constexpr std::size_t kHanded = 8 * rtl::kLargePageBytes;
    if (handedOn) {
      keeping.emplace();
      rtl::MappedBuffer written = rtl::MappedBuffer::Anonymous(kHanded, rtl::MappedBuffer::Pages::kLarge);
      ASSERT_TRUE(written);
      std::memset(written.Data(), 0x5A, written.Size());
      rtl::GiveTouched(std::move(written));
    }
    store.WriteBlock(7, firstRow, 3, rows, 24, MakeFrom(table, firstRow, 3));
    if (handedOn) {
      EXPECT_FALSE(rtl::TakeTouched(kHanded));  // some of it was taken
    }
  }
  ExpectBlockAsCellByCell(store, expected, 7, firstRow, 3, rows, table);
}

INSTANTIATE_TEST_SUITE_P(Threads, BlockKeepingOnThreads,
                         ::testing::Combine(::testing::Values(0, 1, 3), ::testing::Bool(), ::testing::Bool()),
                         [](const auto& row) {
                           const int threads = std::get<0>(row.param);
                           return (threads == 0 ? std::string("All") : "Only" + std::to_string(threads)) +
                                  (std::get<1>(row.param) ? "KeepingTheEquity" : "WritingTheEquity") +
                                  (std::get<2>(row.param) ? "InHandedOnMemory" : "");
                         });

}  // namespace
