#pragma once
// The string lists over the grid's rows and columns (Rows and Cols).

#include <functional>
#include <string_view>

#include "vcl/cellstore/cellstore.h"
#include "vcl/stringgrid/stringgrid.h"

namespace vcl {

// A row's cells as a string list:
//   Count          the column count
//   Clear          every cell of the row becomes empty
//   Add(s)         s goes into the first empty cell from column 0 and its column
//                  is the result; "" is stored as " " so that the cell counts as
//                  filled; a full row drops s and gives -1
//   Begin/EndUpdate  the row is redrawn once, when the update ends
class TStringGrid::RowList : public TStrings {
 public:
  RowList(TStringGrid& grid, int row) : grid_(grid), row_(row) {}

  int Row() const { return row_; }
  void Retarget(int row) { row_ = row; }

  int Count() const override { return grid_.ColCount(); }
  AnsiString Strings(int index) const override {
    if (index < 0 || index >= Count()) IndexError(index);
    return grid_.Cells(index, row_);
  }
  void Put(int index, const AnsiString& s) override {
    if (index < 0 || index >= Count()) IndexError(index);
    // A list held in an update may outlive its row when the grid shrinks.
    grid_.CheckRow(row_);
    grid_.store_->Set(index, row_, s);
    Changed();
  }
  int Add(const AnsiString& s) override { return AddView(s); }
  void Clear() override {
    grid_.CheckRow(row_);
    grid_.store_->ClearRow(row_);
    Changed();
  }

 protected:
  int AddView(std::string_view s) override {
    if (s.empty()) s = " ";
    // Inside an update nothing is redrawn, so filling a row is one store step.
    if (UpdateCount() != 0) {
      const int col = grid_.store_->TryAddToFilledRow(row_, s);
      if (col != CellStore::kNotFilling) return col;
    }
    return AddElsewhere(s);
  }

  [[gnu::noinline]] int AddElsewhere(std::string_view s) {
    if (row_ >= grid_.store_->Rows()) grid_.CheckRow(row_);
    const int col = grid_.store_->AddToFirstEmpty(row_, s);
    Changed();
    return col;
  }

  void SetUpdateState(bool updating) override {
    if (!updating) grid_.InvalidateRows(row_, row_);
  }

 private:
  void Changed() {
    if (UpdateCount() == 0) grid_.InvalidateRows(row_, row_);
  }

  TStringGrid& grid_;
  int row_;
};

// A column's cells as a string list: one item per row; Add is refused.
class TStringGrid::ColList : public TStrings {
 public:
  ColList(TStringGrid& grid, int col) : grid_(grid), col_(col) {}

  int Count() const override { return grid_.RowCount(); }
  AnsiString Strings(int index) const override {
    if (index < 0 || index >= Count()) IndexError(index);
    return grid_.Cells(col_, index);
  }
  void Put(int index, const AnsiString& s) override {
    if (index < 0 || index >= Count()) IndexError(index);
    grid_.SetCells(col_, index, s);
  }
  int Add(const AnsiString&) override { return -1; }
  void Clear() override {
    grid_.CheckCell(col_, 0);
    for (int row = 0; row < Count(); ++row) grid_.store_->Set(col_, row, {});
    grid_.InvalidateRows(0, Count() - 1);
  }
  void ForEach(const std::function<void(int, std::string_view)>& visit) const override {
    const int count = Count();
    for (int row = 0; row < count; ++row) visit(row, grid_.store_->Cell(col_, row));
  }

 private:
  TStringGrid& grid_;
  int col_;
};

}  // namespace vcl
