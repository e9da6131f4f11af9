#pragma once
// The rows of a data file's lines as the store takes them, field after field:
// row 0 from the heading line, its quotes taken out and the fixed headings in
// their columns; row r from line r, with its row number. The grid's columns
// take fields up to their count; an empty field is " ".

#include <cstddef>
#include <string_view>

#include "vcl/stringgrid/bulk.h"

namespace load {

class RowFiller {
 public:
  // text: the lines, whole, that the rows are filled from; cols: the grid's
  // column count, at least that of the data grid.
  RowFiller(std::string_view text, int cols) : text_(text), cols_(cols) {}

  // Fills the rows of the lines starting in [from, to), the first one row `row`.
  void Fill(vcl::bulk::RowBuilder& rows, std::size_t from, std::size_t to, int row) const;

 private:
  // The fields of a line after its row number, into columns 1 on; gives the
  // line's end.
  const char* Fields(vcl::bulk::RowBuilder& rows, const char* p, const char* end) const;
  // The heading line: its quotes taken out, its fields in columns 1 on, then
  // "Row #" in column 0 and the results' headings in theirs.
  const char* Heading(vcl::bulk::RowBuilder& rows, const char* p, const char* end) const;

  std::string_view text_;
  int cols_;
};

}  // namespace load
