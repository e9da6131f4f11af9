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
#include "tests/support/given_block.h"
#include "tests/support/scoped_processors.h"
#include "vcl/system.h"

namespace {

using testing_support::WriteGivenBlock;
using vcl::CellStore;

// A row list's Add, as the grid's row list does it: "" goes in as " ", so
// that the cell counts as filled.
int Add(CellStore& store, int row, std::string_view text) {
  return store.AddToFirstEmpty(row, text.empty() ? std::string_view(" ") : text);
}

// In a table of a block's texts, a cell the block keeps (CellStore::kKeep):
// no random text holds a zero byte.
const std::string kKeepText("\0keep", 5);

// The texts of a block as the store takes them, kKeepText as kKeep.
std::vector<std::string_view> BlockTexts(const std::vector<std::string>& table) {
  std::vector<std::string_view> texts;
  for (const std::string& text : table) texts.push_back(text == kKeepText ? CellStore::kKeep : std::string_view(text));
  return texts;
}

// Texts for WriteBlock, made from a table the way a caller formats them:
// into the room it is given, a row's texts after one another; kKeepText as
// kKeep.
CellStore::MakeTexts MakeFrom(const std::vector<std::string>& table, int firstRow, int cols, int failAtRow = -1) {
  return [&table, firstRow, cols, failAtRow](int first, int last, std::span<std::string_view> texts, char* room) {
    for (int row = first; row < last; ++row) {
      if (row == failAtRow) throw std::runtime_error("no text for row " + std::to_string(row));
      for (int c = 0; c < cols; ++c) {
        const std::string& text = table[static_cast<std::size_t>((row - firstRow) * cols + c)];
        std::string_view& made = texts[static_cast<std::size_t>((row - first) * cols + c)];
        if (text == kKeepText) {
          made = CellStore::kKeep;
          continue;
        }
        std::copy(text.begin(), text.end(), room);
        made = std::string_view(room, text.size());
        room += text.size();
      }
    }
  };
}

// Where a row list's Add should go by the map the random tests keep: the
// first of the row's ten cells that holds no text, or -1.
int FirstEmpty(const std::map<std::pair<int, int>, std::string>& cells, int row) {
  for (int col = 0; col < 10; ++col) {
    const auto it = cells.find({col, row});
    if (it == cells.end() || it->second.empty()) return col;
  }
  return -1;
}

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

// A random text: mostly short, sometimes empty, sometimes long enough for a
// two-byte length.
std::string RandomText(std::mt19937& random) {
  const int kind = static_cast<int>(random() % 10);
  const std::size_t length = kind == 0 ? 0 : kind == 1 ? 120 + random() % 300 : random() % 12;
  std::string s(length, ' ');
  for (char& ch : s) ch = static_cast<char>(1 + random() % 255);
  return s;
}

// Every non-empty cell as ForEachCell visits it.
std::vector<std::string> Visited(const CellStore& store) {
  std::vector<std::string> cells;
  store.ForEachCell([&](int col, int row, std::string_view text) {
    cells.push_back(std::to_string(col) + "," + std::to_string(row) + ":" + std::string(text));
  });
  return cells;
}

void ExpectSame(const CellStore& store, const CellStore& expected) {
  ASSERT_EQ(store.Rows(), expected.Rows());
  ASSERT_EQ(store.Cols(), expected.Cols());
  for (int row = 0; row < store.Rows(); ++row)
    for (int col = 0; col < store.Cols(); ++col)
      ASSERT_EQ(store.Cell(col, row), expected.Cell(col, row)) << col << "," << row;
  ASSERT_EQ(Visited(store), Visited(expected));
  // Row by row, from the first row and from one inside the store, numbered
  // rows counted on from where the reading starts.
  std::vector<std::string_view> cells(static_cast<std::size_t>(store.Cols()));
  for (const int from : {0, store.Rows() / 3}) {
    int next = from;
    std::string mismatch;
    store.ForEachRow(from, store.Rows(), cells, [&](int row, std::span<const std::string_view> got) {
      if (row != next++) mismatch += "row " + std::to_string(row) + " out of order; ";
      for (int col = 0; col < store.Cols() && mismatch.empty(); ++col)
        if (got[static_cast<std::size_t>(col)] != expected.Cell(col, row))
          mismatch = "cell " + std::to_string(col) + "," + std::to_string(row);
    });
    ASSERT_EQ(mismatch, "");
    ASSERT_EQ(next, store.Rows());
  }
}

// After `store` took a block of texts (row after row), `expected` takes them
// cell by cell, but for those the block keeps (kKeepText): both must hold the
// same, and go on doing so after a write and an add on the block's first row.
void ExpectBlockAsCellByCell(CellStore& store, CellStore& expected, int firstCol, int firstRow, int cols, int rows,
                             const std::vector<std::string>& texts) {
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      if (const std::string& text = texts[static_cast<std::size_t>(r * cols + c)]; text != kKeepText)
        expected.Set(firstCol + c, firstRow + r, text);
  ExpectSame(store, expected);
  store.Set(0, firstRow, "after");
  expected.Set(0, firstRow, "after");
  ASSERT_EQ(Add(store, firstRow, "x"), Add(expected, firstRow, "x"));
  ExpectSame(store, expected);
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

namespace {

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
class BlockKeepingOnThreads : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(BlockKeepingOnThreads, GivesWhatSetGivesWithTheKeptCellsLeftOut) {
  const auto [threads, keepEquity] = GetParam();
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
    store.WriteBlock(7, firstRow, 3, rows, 24, MakeFrom(table, firstRow, 3));
  }
  ExpectBlockAsCellByCell(store, expected, 7, firstRow, 3, rows, table);
}

INSTANTIATE_TEST_SUITE_P(Threads, BlockKeepingOnThreads,
                         ::testing::Combine(::testing::Values(0, 1, 3), ::testing::Bool()), [](const auto& row) {
                           const int threads = std::get<0>(row.param);
                           return (threads == 0 ? std::string("All") : "Only" + std::to_string(threads)) +
                                  (std::get<1>(row.param) ? "KeepingTheEquity" : "WritingTheEquity");
                         });

}  // namespace
