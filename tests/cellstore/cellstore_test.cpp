// The grid's cell store on its own, against a plain map: random writes of
// varied lengths, clears, count changes and texts written back from the store
// itself, read back as the grid reads them.

#include "vcl/cellstore/cellstore.h"

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vcl::CellStore;

// A row list's Add, as the grid's row list does it: "" goes in as " ", so
// that the cell counts as filled.
int Add(CellStore& store, int row, std::string_view text) {
  return store.AddToFirstEmpty(row, text.empty() ? std::string_view(" ") : text);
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
      {[&] { Add(store, 2, "bb"); }, {"a", "bb"}},                        // the row being filled
      {[&] { store.Set(0, 3, "x"); }, {"a", "bb"}},            // a row behind it
      {[&] { store.Set(0, 2, "aa"); }, {"aa", "bb"}},          // longer: the row moves
      {[&] { store.Set(0, 100, "elsewhere"); }, {"aa", "bb"}},  // another chunk: this one squeezed
      {[&] { Add(store, 2, "c"); }, {"aa", "bb", "c"}},                   // the chunk's last record
      {[&] { store.Set(3, 2, "d"); }, {"aa", "bb", "c", "d"}},  // on past its end
      {[&] { store.Set(1, 2, "BB"); }, {"aa", "BB", "c", "d"}},  // same length, in place
      {[&] { store.Set(1, 2, "b"); }, {"aa", "b", "c", "d"}},    // shorter: the row moves
      {[&] { store.Set(5, 2, "f"); }, {"aa", "b", "c", "d", "", "f"}},
      {[&] { store.Set(5, 2, ""); }, {"aa", "b", "c", "d"}},     // the last cell emptied
      {[&] { store.SetCols(2); }, {"aa", "b"}},
      {[&] { store.SetCols(10); }, {"aa", "b"}},
      {[&] { store.ClearRow(2); }, {}},
      {[&] { store.Set(3, 2, "d"); }, {"", "", "", "d"}},
      {[&] { store.SetRows(2); store.SetRows(200); }, {}},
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

}  // namespace
