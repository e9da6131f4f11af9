// The grid's cell store on its own, against a plain map: random writes of
// varied lengths, clears, count changes and texts written back from the store
// itself, read back as the grid reads them.

#include "vcl/cellstore/cellstore.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "rtl/parallel.h"
#include "tests/cellstore/store_cases.h"
#include "tests/support/given_block.h"
#include "tests/support/scoped_processors.h"
#include "vcl/system.h"

namespace {

using testing_support::WriteGivenBlock;
using vcl::CellStore;
using namespace cellstore_cases;

// The store against a plain map, through random writes of varied lengths,
// clears and count changes, read back after every step.
TEST(CellStore, StoreKeepsEveryCellThroughRewrites) {
  vcl::CellStore store;
  store.SetCols(10);
  store.SetRows(300);
  std::map<std::pair<int, int>, std::string> expected;
  std::mt19937 random(7);
  const auto text = [&random]() {
    const int kind = static_cast<int>(random() % 10);
    const std::size_t length = kind == 0 ? 0 : kind == 1 ? 200 + random() % 400 : random() % 12;
    std::string s(length, ' ');
    for (char& ch : s) ch = static_cast<char>(1 + random() % 255);
    return s;
  };
  for (int step = 0; step < 20000; ++step) {
    const int col = static_cast<int>(random() % 10);
    const int row = static_cast<int>(random() % 300);
    const int what = static_cast<int>(random() % 100);
    if (what == 0) {
      store.ClearRow(row);
      for (int c = 0; c < 10; ++c) expected.erase({c, row});
    } else if (what < 10) {
      const std::string s = text();
      const int at = Add(store, row, s);
      ASSERT_EQ(at, FirstEmpty(expected, row));
      if (at >= 0) expected[{at, row}] = s.empty() ? " " : s;
    } else {
      const std::string s = text();
      store.Set(col, row, s);
      expected[{col, row}] = s;
    }
    // Read back along the row at once, cell after cell as readers go.
    for (int c = static_cast<int>(random() % 10); c < 10; ++c) {
      const auto it = expected.find({c, row});
      ASSERT_EQ(store.Cell(c, row), it == expected.end() ? "" : it->second) << step << ": " << c << "," << row;
    }
  }
  store.SetCols(6);
  store.SetRows(250);
  store.SetCols(10);
  store.SetRows(300);
  for (int row = 0; row < 300; ++row) {
    for (int col = 0; col < 10; ++col) {
      const auto it = expected.find({col, row});
      const std::string want = col < 6 && row < 250 && it != expected.end() ? it->second : "";
      ASSERT_EQ(store.Cell(col, row), want) << col << "," << row;
    }
  }
}

// Reading along a row after each kind of write to it, as the loader and the
// firing code do: every read sees the write before it.
TEST(CellStore, ReadsAlongARowSeeEveryWriteToIt) {
  vcl::CellStore store;
  store.SetCols(10);
  store.SetRows(200);
  const std::vector<std::pair<std::function<void()>, std::vector<std::string>>> steps = {
      {[&] { Add(store, 2, "a"); }, {"a"}},
      {[&] { Add(store, 2, "bb"); }, {"a", "bb"}},               // the row being filled
      {[&] { store.Set(0, 3, "x"); }, {"a", "bb"}},              // a row behind it
      {[&] { store.Set(0, 2, "aa"); }, {"aa", "bb"}},            // longer: the row moves
      {[&] { store.Set(0, 100, "elsewhere"); }, {"aa", "bb"}},   // another chunk: this one squeezed
      {[&] { Add(store, 2, "c"); }, {"aa", "bb", "c"}},          // the chunk's last record
      {[&] { store.Set(3, 2, "d"); }, {"aa", "bb", "c", "d"}},   // on past its end
      {[&] { store.Set(1, 2, "BB"); }, {"aa", "BB", "c", "d"}},  // same length, in place
      {[&] { store.Set(1, 2, "b"); }, {"aa", "b", "c", "d"}},    // shorter: the row moves
      {[&] { store.Set(5, 2, "f"); }, {"aa", "b", "c", "d", "", "f"}},
      {[&] { store.Set(5, 2, ""); }, {"aa", "b", "c", "d"}},  // the last cell emptied
      {[&] { store.SetCols(2); }, {"aa", "b"}},
      {[&] { store.SetCols(10); }, {"aa", "b"}},
      {[&] { store.ClearRow(2); }, {}},
      {[&] { store.Set(3, 2, "d"); }, {"", "", "", "d"}},
      {[&] {
         store.SetRows(2);
         store.SetRows(200);
       },
       {}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    (void)store.Cell(1, 2);  // a position found before the write
    steps[i].first();
    std::vector<std::string> want = steps[i].second;
    want.resize(10);
    // On from the position read before the write, then from the row's start.
    for (const int col : {1, 2, 3, 4, 5, 6, 7, 8, 9, 0})
      EXPECT_EQ(store.Cell(col, 2), want[static_cast<std::size_t>(col)]) << i << ": " << col;
  }
}

// A text read from the grid without a copy and written back into it may
// point into the very buffer that the write grows, moves or squeezes.
// Guards against: a cell text read from the grid and written back garbled when the write moves its buffer.
TEST(CellStore, WritingItsOwnTextsBackKeepsThem) {
  vcl::CellStore store;
  store.SetCols(10);
  store.SetRows(200);
  std::map<std::pair<int, int>, std::string> expected;
  for (int row = 0; row < 200; ++row)
    for (int col = 0; col < 7; ++col) {
      const std::string s = std::to_string(row * 10 + col) + std::string(static_cast<std::size_t>(row % 5), 'x');
      store.Set(col, row, s);
      expected[{col, row}] = s;
    }
  std::mt19937 random(11);
  for (int step = 0; step < 50000; ++step) {
    const int fromRow = static_cast<int>(random() % 200);
    const int fromCol = static_cast<int>(random() % 10);
    // Mostly the same or the next row, so that both lie in one chunk.
    const int row = std::min(199, fromRow + static_cast<int>(random() % 3));
    const std::string want(store.Cell(fromCol, fromRow));
    if (random() % 8 == 0) {
      const int at = Add(store, row, store.Cell(fromCol, fromRow));
      ASSERT_EQ(at, FirstEmpty(expected, row));
      if (at >= 0) expected[{at, row}] = want.empty() ? " " : want;
    } else {
      const int col = static_cast<int>(random() % 10);
      store.Set(col, row, store.Cell(fromCol, fromRow));
      expected[{col, row}] = want;
    }
  }
  for (int row = 0; row < 200; ++row)
    for (int col = 0; col < 10; ++col) {
      const std::string& want = expected[{col, row}];
      ASSERT_EQ(store.Cell(col, row), want) << col << "," << row;
    }
}

// Building in parts, however the parts fall on the chunks (empty, inside one
// chunk, across several), gives what writing the same cells one by one gives;
// the built store then takes every kind of write.
TEST(CellStore, BuildGivesWhatWritingCellByCellGives) {
  std::mt19937 random(3);
  for (int round = 0; round < 30; ++round) {
    const int rows = 1 + static_cast<int>(random() % 700);
    const int cols = round % 5 == 0 ? 150 : 10;  // 150: counts of two bytes
    std::vector<std::vector<std::string>> cells(static_cast<std::size_t>(rows));
    for (auto& row : cells) {
      row.resize(random() % 4 == 0 ? 0 : random() % (cols + 1));
      for (auto& text : row) text = RandomText(random);
    }
    // In every other round most rows start with their row number, which the
    // builder is told of rather than handed (RowBuilder::NumberCell).
    std::vector<bool> numbered(static_cast<std::size_t>(rows));
    for (int row = 0; row < rows; ++row) {
      if (round % 2 == 0 || random() % 5 == 0) continue;
      numbered[static_cast<std::size_t>(row)] = true;
      auto& texts = cells[static_cast<std::size_t>(row)];
      if (texts.empty()) texts.resize(1);
      texts[0] = std::to_string(row);
    }
    CellStore expected;
    expected.SetCols(cols);
    expected.SetRows(rows);
    for (int row = 0; row < rows; ++row)
      for (std::size_t col = 0; col < cells[static_cast<std::size_t>(row)].size(); ++col)
        expected.Set(static_cast<int>(col), row, cells[static_cast<std::size_t>(row)][col]);

    CellStore store;
    store.SetCols(cols);
    store.SetRows(rows);
    store.Set(1, 0, "stale");  // whatever was there goes
    std::vector<int> firstRows = {0};
    while (firstRows.back() < rows)
      firstRows.push_back(std::min(rows, firstRows.back() + static_cast<int>(random() % 150)));
    // Room set aside for the chunks, too little, plenty, or none.
    std::vector<std::size_t> rowBytes;
    if (round % 3 != 0)
      for (std::size_t part = 0; part + 1 < firstRows.size(); ++part) rowBytes.push_back(random() % 200);
    store.Build(
        firstRows,
        [&](std::size_t part, CellStore::RowBuilder& builder) {
          for (int row = firstRows[part]; row < firstRows[part + 1]; ++row) {
            const auto& texts = cells[static_cast<std::size_t>(row)];
            for (std::size_t col = 0; col < texts.size(); ++col) {
              if (col == 0 && numbered[static_cast<std::size_t>(row)]) {
                builder.NumberCell();
              } else {
                builder.Cell(texts[col]);
              }
            }
            builder.EndRow();
          }
        },
        rowBytes);
    ExpectSame(store, expected);
    for (int step = 0; step < 300; ++step) {
      const int row = static_cast<int>(random() % rows);
      const int col = static_cast<int>(random() % cols);
      const std::string text = RandomText(random);
      if (step % 50 == 0) {
        // A block, reaching column 0 or not, over rows some of which keep
        // their numbers out of their records: given, or made as written.
        const int firstCol = step % 100 == 0 ? 0 : col;
        const int blockCols = 1 + static_cast<int>(random() % static_cast<unsigned>(cols - firstCol));
        const int blockRows = 1 + static_cast<int>(random() % static_cast<unsigned>(rows - row));
        // Some cells kept, cell 0 of numbered rows among them.
        std::vector<std::string> owned;
        for (int k = 0; k < blockCols * blockRows; ++k)
          owned.push_back(k % 3 == 0 ? "" : k % 4 == 1 ? kKeepText : RandomText(random));
        const std::vector<std::string_view> texts = BlockTexts(owned);
        if (step == 100 || step == 150) {
          std::size_t room = 1;  // the longest row's texts
          for (int r = 0; r < blockRows; ++r) {
            std::size_t length = 0;
            for (int c = 0; c < blockCols; ++c) length += owned[static_cast<std::size_t>(r * blockCols + c)].size();
            room = std::max(room, length);
          }
          store.WriteBlock(firstCol, row, blockCols, blockRows, room, MakeFrom(owned, row, blockCols));
        } else {
          WriteGivenBlock(store, firstCol, row, blockCols, blockRows, texts);
        }
        for (int r = 0; r < blockRows; ++r)
          for (int c = 0; c < blockCols; ++c)
            if (const std::string& given = owned[static_cast<std::size_t>(r * blockCols + c)]; given != kKeepText)
              expected.Set(firstCol + c, row + r, given);
      } else if (step % 7 == 0) {
        ASSERT_EQ(Add(store, row, text), Add(expected, row, text));
      } else {
        store.Set(col, row, text);
        expected.Set(col, row, text);
      }
    }
    ExpectSame(store, expected);
  }
}

// A part that fails leaves every row empty and the store as usable as ever;
// a part that stops early leaves its other rows empty.
// Guards against: a failed build leaving half-built rows behind or the store unusable.
TEST(CellStore, BuildThatFailsLeavesEmptyRows) {
  // With room set aside for the parts (their slabs) and without.
  for (const std::vector<std::size_t>& rowBytes : {std::vector<std::size_t>{}, std::vector<std::size_t>{3, 3, 3}}) {
    SCOPED_TRACE(rowBytes.size());
    CellStore store;
    store.SetCols(4);
    store.SetRows(300);
    store.Set(2, 250, "old");
    const std::vector<int> firstRows = {0, 100, 200, 300};
    EXPECT_THROW(store.Build(
                     firstRows,
                     [&](std::size_t part, CellStore::RowBuilder& builder) {
                       for (int row = firstRows[part]; row < firstRows[part + 1]; ++row) {
                         if (part == 1 && row == 150) throw vcl::EOutOfMemory();
                         builder.Cell("x");
                         builder.EndRow();
                       }
                     },
                     rowBytes),
                 vcl::EOutOfMemory);
    EXPECT_EQ(CellStore::SlabBytes(), 0u);
    EXPECT_EQ(store.Rows(), 300);
    for (int row = 0; row < 300; ++row) EXPECT_EQ(store.Cell(0, row), "") << row;
    EXPECT_EQ(store.Cell(2, 250), "");
    store.Set(3, 299, "after");
    EXPECT_EQ(store.Cell(3, 299), "after");

    store.Build(firstRows, [&](std::size_t part, CellStore::RowBuilder& builder) {
      builder.Cell("first of part " + std::to_string(part));
      builder.EndRow();
    });
    EXPECT_EQ(store.Cell(0, 100), "first of part 1");
    EXPECT_EQ(store.Cell(0, 101), "");
    EXPECT_EQ(store.Cell(3, 299), "");
  }
}

// With whenBuilt the rows are built apart: whenBuilt runs once they all are,
// still seeing the old rows, and grows the store; the rows built then replace
// the old ones. A part or whenBuilt that fails leaves the store as it was,
// and whenBuilt never runs twice.
// Guards against: a failed build changing the store, or its completion step run twice.
TEST(CellStore, BuildApartReplacesTheRowsOnceBuilt) {
  const std::vector<int> firstRows = {0, 100, 200, 300};
  const auto fill = [&](std::size_t, CellStore::RowBuilder& builder) {
    for (int row = 0; row < 100; ++row) {
      builder.NumberCell();
      builder.Cell("x");
      builder.EndRow();
    }
  };
  const auto fresh = [] {
    auto store = std::make_unique<CellStore>();
    store->SetCols(3);
    store->SetRows(2);
    store->Set(1, 1, "old");
    return store;
  };
  {
    auto store = fresh();
    std::string seen;
    store->Build(firstRows, fill, std::vector<std::size_t>(3, 8), [&] {
      seen = store->Cell(1, 1);
      store->SetRows(300);
    });
    EXPECT_EQ(seen, "old");
    EXPECT_EQ(store->Rows(), 300);
    EXPECT_EQ(store->Cell(0, 1), "1");
    EXPECT_EQ(store->Cell(1, 1), "x");
    EXPECT_EQ(store->Cell(0, 299), "299");
  }
  {
    auto store = fresh();
    int calls = 0;
    EXPECT_THROW(store->Build(firstRows, fill, {},
                              [&] {
                                ++calls;
                                throw vcl::EOutOfMemory();
                              }),
                 vcl::EOutOfMemory);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(store->Rows(), 2);
    EXPECT_EQ(store->Cell(1, 1), "old");
  }
  {
    auto store = fresh();
    bool called = false;
    EXPECT_THROW(store->Build(
                     firstRows,
                     [&](std::size_t part, CellStore::RowBuilder& builder) {
                       if (part == 2) throw vcl::EOutOfMemory();
                       fill(part, builder);
                     },
                     {}, [&] { called = true; }),
                 vcl::EOutOfMemory);
    EXPECT_FALSE(called);
    EXPECT_EQ(store->Rows(), 2);
    EXPECT_EQ(store->Cell(1, 1), "old");
  }
  EXPECT_EQ(CellStore::SlabBytes(), 0u);
}

// The records Build writes share mappings (slabs): each goes back once no
// chunk lies in it, whichever way its chunks go.
// Guards against: the memory of built rows never given back once their chunks are rewritten or cleared.
TEST(CellStore, BuiltRecordsMemoryGoesWithTheirChunks) {
  const int rows = 20000;
  const std::vector<int> firstRows = {0, 5000, 10000, 15000, rows};
  const std::vector<std::size_t> rowBytes(4, 40);
  const auto build = [&](CellStore& store) {
    store.SetCols(4);
    store.SetRows(rows);
    store.Build(
        firstRows,
        [&](std::size_t part, CellStore::RowBuilder& builder) {
          for (int row = firstRows[part]; row < firstRows[part + 1]; ++row) {
            builder.Cell(std::to_string(row));
            builder.Cell("0123456789");
            builder.EndRow();
          }
        },
        rowBytes);
    EXPECT_GT(CellStore::SlabBytes(), 0u);
    EXPECT_EQ(store.Cell(1, rows - 1), "0123456789");
  };
  const std::vector<std::function<void(CellStore&)>> ways = {
      [](CellStore&) {},                           // the store goes
      [](CellStore& store) { store.SetRows(1); },  // the rows go
      [&](CellStore& store) { store.Build(firstRows, [](std::size_t, CellStore::RowBuilder&) {}); },
      [](CellStore& store) {
        // Every row rewritten, each to a record of another length.
        for (int row = 0; row < rows; ++row) store.Set(1, row, "x");
        EXPECT_EQ(store.Cell(1, 7), "x");
      },
      [](CellStore& store) {
        // Every chunk replaced by a block write, twice: the block's chunks
        // lie in slabs of their own, and the first block's go with the second.
        // On one thread, so that both blocks' chunks lie in one writer's slab
        // and take the same pages.
        const testing_support::ScopedProcessors oneThread(1);
        const std::vector<std::string_view> texts(rows, "y");
        WriteGivenBlock(store, 3, 0, 1, rows, texts);
        const std::size_t once = CellStore::SlabBytes();
        WriteGivenBlock(store, 3, 0, 1, rows, texts);
        EXPECT_EQ(CellStore::SlabBytes(), once);
        EXPECT_EQ(store.Cell(3, rows - 1), "y");
        EXPECT_EQ(store.Cell(1, rows - 1), "0123456789");
      },
      [](CellStore& store) {
        // Every chunk replaced by a block made as it is written, twice, the
        // second far smaller: the slabs the old chunks leave are taken again
        // or go back by the end of each write, so that none is left once the
        // rows go.
        const auto writeAll = [&store](int col, std::string_view text) {
          store.WriteBlock(col, 0, 1, rows, 0, [text](int first, int last, std::span<std::string_view> texts, char*) {
            std::fill(texts.begin(), texts.begin() + (last - first), text);
          });
        };
        const std::string wide(300, 'w');
        writeAll(3, wide);
        writeAll(3, "z");
        EXPECT_EQ(store.Cell(3, rows - 1), "z");
        EXPECT_EQ(store.Cell(3, 0), "z");
        EXPECT_EQ(store.Cell(1, rows - 1), "0123456789");
        store.SetRows(1);
        EXPECT_EQ(CellStore::SlabBytes(), 0u);
      },
  };
  for (std::size_t way = 0; way < ways.size(); ++way) {
    SCOPED_TRACE(way);
    {
      CellStore store;
      build(store);
      ways[way](store);
      if (way > 0 && way < 4) {
        EXPECT_EQ(CellStore::SlabBytes(), 0u);
      }
    }
    EXPECT_EQ(CellStore::SlabBytes(), 0u);
  }
}

// A block of given texts, written through WriteBlock, equals the same cells
// written one by one in row order, texts copied from the store's own cells
// (some from the rows the block rewrites), empty ones and kept cells among
// them.
TEST(CellStore, GivenBlockGivesWhatSetGivesInRowOrder) {
  std::mt19937 random(5);
  for (int round = 0; round < 40; ++round) {
    CellStore store, expected;
    for (CellStore* s : {&store, &expected}) {
      s->SetCols(12);
      s->SetRows(500);
    }
    for (int step = 0; step < 3000; ++step) {
      const int row = static_cast<int>(random() % 500);
      const int col = static_cast<int>(random() % 12);
      const std::string text = RandomText(random);
      store.Set(col, row, text);
      expected.Set(col, row, text);
    }
    const int firstCol = static_cast<int>(random() % 12);
    const int cols = static_cast<int>(random() % (13 - firstCol));
    const int firstRow = static_cast<int>(random() % 500);
    const int rows = static_cast<int>(random() % (501 - firstRow));
    std::vector<std::string> owned;
    owned.reserve(static_cast<std::size_t>(rows * cols));
    std::vector<std::string_view> texts;
    for (int i = 0; i < rows * cols; ++i) {
      if (random() % 6 == 0) {
        texts.push_back(CellStore::kKeep);
      } else if (round % 2 == 0 && random() % 3 == 0) {
        // A cell of the store, possibly one the block rewrites (in odd rounds
        // none), copied below before the block is written.
        texts.push_back(store.Cell(static_cast<int>(random() % 12), static_cast<int>(random() % 500)));
      } else {
        owned.push_back(RandomText(random));
        texts.emplace_back(owned.back());
      }
    }
    std::vector<std::string> copies;
    for (const std::string_view text : texts) copies.push_back(CellStore::Kept(text) ? kKeepText : std::string(text));
    WriteGivenBlock(store, firstCol, firstRow, cols, rows, BlockTexts(copies));
    ExpectBlockAsCellByCell(store, expected, firstCol, firstRow, cols, rows, copies);
  }
}

// A block of several megabytes is written in parts of a few chunks on every
// thread: every part lands, with texts of its own or copied from the rows it
// rewrites.
TEST(CellStore, LargeGivenBlockGivesWhatSetGives) {
  constexpr int kRows = 40000;
  for (const bool fromStore : {false, true}) {
    std::mt19937 random(9);
    CellStore store, expected;
    for (CellStore* s : {&store, &expected}) {
      s->SetCols(4);
      s->SetRows(kRows);
    }
    for (int row = 0; row < kRows; ++row) {
      const std::string text = "row " + std::to_string(row) + std::string(random() % 40, 'o');
      store.Set(row % 4, row, text);
      expected.Set(row % 4, row, text);
    }
    std::vector<std::string> owned;
    std::vector<std::string_view> texts;
    owned.reserve(2 * kRows);
    for (int row = 1; row < kRows; ++row)
      for (int col = 1; col < 3; ++col) {
        if (fromStore && row % 5 == 0) {
          texts.push_back(store.Cell(row % 4, (row * 7) % kRows));
        } else {
          owned.push_back(row % 9 == 0 ? std::string()
                                       : std::string(40 + random() % 200, static_cast<char>('a' + col)));
          texts.emplace_back(owned.back());
        }
      }
    const std::vector<std::string> copies(texts.begin(), texts.end());
    WriteGivenBlock(store, 1, 1, 2, kRows - 1, std::vector<std::string_view>(copies.begin(), copies.end()));
    for (int row = 1; row < kRows; ++row)
      for (int col = 1; col < 3; ++col)
        expected.Set(col, row, copies[static_cast<std::size_t>((row - 1) * 2 + col - 1)]);
    ExpectSame(store, expected);
  }
}

}  // namespace
