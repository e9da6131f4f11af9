#pragma once
// What the cell store's tests share: texts made the way callers make them,
// random texts, and the store read back every way the grid reads it, against
// a store that took the same cells one by one.

#include <algorithm>
#include <map>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vcl/cellstore/cellstore.h"

namespace cellstore_cases {

using vcl::CellStore;

// A row list's Add, as the grid's row list does it: "" goes in as " ", so
// that the cell counts as filled.
inline int Add(CellStore& store, int row, std::string_view text) {
  return store.AddToFirstEmpty(row, text.empty() ? std::string_view(" ") : text);
}

// In a table of a block's texts, a cell the block keeps (CellStore::kKeep):
// no random text holds a zero byte.
inline const std::string kKeepText("\0keep", 5);

// The texts of a block as the store takes them, kKeepText as kKeep.
inline std::vector<std::string_view> BlockTexts(const std::vector<std::string>& table) {
  std::vector<std::string_view> texts;
  for (const std::string& text : table) texts.push_back(text == kKeepText ? CellStore::kKeep : std::string_view(text));
  return texts;
}

// Texts for WriteBlock, made from a table the way a caller formats them:
// into the room it is given, a row's texts after one another; kKeepText as
// kKeep.
inline CellStore::MakeTexts MakeFrom(const std::vector<std::string>& table, int firstRow, int cols,
                                     int failAtRow = -1) {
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
inline int FirstEmpty(const std::map<std::pair<int, int>, std::string>& cells, int row) {
  for (int col = 0; col < 10; ++col) {
    const auto it = cells.find({col, row});
    if (it == cells.end() || it->second.empty()) return col;
  }
  return -1;
}

// A random text: mostly short, sometimes empty, sometimes long enough for a
// two-byte length.
inline std::string RandomText(std::mt19937& random) {
  const int kind = static_cast<int>(random() % 10);
  const std::size_t length = kind == 0 ? 0 : kind == 1 ? 120 + random() % 300 : random() % 12;
  std::string s(length, ' ');
  for (char& ch : s) ch = static_cast<char>(1 + random() % 255);
  return s;
}

// Every non-empty cell as ForEachCell visits it.
inline std::vector<std::string> Visited(const CellStore& store) {
  std::vector<std::string> cells;
  store.ForEachCell([&](int col, int row, std::string_view text) {
    cells.push_back(std::to_string(col) + "," + std::to_string(row) + ":" + std::string(text));
  });
  return cells;
}

inline void ExpectSame(const CellStore& store, const CellStore& expected) {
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
inline void ExpectBlockAsCellByCell(CellStore& store, CellStore& expected, int firstCol, int firstRow, int cols,
                                    int rows, const std::vector<std::string>& texts) {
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

}  // namespace cellstore_cases
