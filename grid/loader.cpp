#include "grid/loader.h"

#include <algorithm>
#include <string>
#include <vector>

#include "vcl/grids.h"
#include "vcl/rtl/classes.h"
#include "vcl/stdctrls.h"

using vcl::AnsiString;
using vcl::TStringGrid;
using vcl::TStringList;
using vcl::TStrings;

void LoadDataFile(TStringGrid& grid, vcl::TLabel& numRows, const AnsiString& fileName,
                  const LoadProgress& progress) {
  // The list of lines lives only as long as the loading, whatever happens.
  TStringList lines;
  lines.LoadFromFile(fileName);

  const int n = lines.Count();
  // Refuse what the grid cannot hold before anything is changed.
  if (n > grid.RowCapacity()) {
    throw vcl::EInvalidGridOperation("Cannot load file " + fileName + ": it has " + std::to_string(n) +
                                     " lines, more than the " + std::to_string(grid.RowCapacity()) +
                                     " rows the grid can hold");
  }
  grid.SetRowCount(n);
  // An empty file has no data rows rather than -1 of them.
  numRows.SetCaption(std::to_string(std::max(n - 1, 0)));

  AnsiString line;
  for (int i = 0; i < n; ++i) {
    if (progress && i % LoadProgressLines == 0) progress(i, n);
    // The leading comma puts an empty first field into column 0, so that field
    // k of the line lands in column k.
    line.assign(1, ',');
    line += lines.View(i);
    if (i == 0) std::erase(line, '"');
    SplitDelimited(grid.Rows(i), line, ",");
  }
  if (progress) progress(n, n);

  grid.SetCells(0, 0, "Row #");
  grid.SetCells(7, 0, "Formula output");
  grid.SetCells(8, 0, "Signal");
  grid.SetCells(9, 0, "Equity");
  for (int r = 1; r < n; ++r) grid.SetCells(0, r, std::to_string(r));
  grid.SetRowHeights(0, 17);
  FitColumnWidths(grid);
}

void SplitDelimited(TStrings& target, const AnsiString& text, const AnsiString& delimiter) {
  // An empty delimiter would never advance.
  if (delimiter.empty()) throw vcl::Exception("The delimiter must not be empty");

  target.BeginUpdate();
  struct EndUpdate {
    TStrings& list;
    ~EndUpdate() { list.EndUpdate(); }
  } endUpdate{target};

  target.Clear();
  const std::size_t d = delimiter.size();
  const std::string_view all(text);
  if (d == 1) {
    // With one byte as delimiter, the appended one is simply the end of text.
    // Fields are short: a plain scan finds their ends sooner than a search call.
    const char* from = all.data();
    const char* const end = from + all.size();
    for (;;) {
      const char* p = std::find(from, end, delimiter[0]);
      target.Add(std::string_view(from, static_cast<std::size_t>(p - from)));
      if (p == end) return;
      from = p + 1;
    }
  }
  // work is consumed from the front; `from` marks how much of it is gone.
  const AnsiString work = text + delimiter;
  std::size_t from = 0;
  while (from < work.size()) {
    const std::size_t p = work.find(delimiter, from);
    if (p == AnsiString::npos) {
      // Only a delimiter that overlaps itself can leave a rest without one
      // (";;" after "a;"): that rest gives one empty field per d - 1 bytes.
      target.Add(AnsiString());
      from += d - 1;
      continue;
    }
    target.Add(work.substr(from, p - from));
    from = p + d;
  }
}

void FitColumnWidths(TStringGrid& grid) {
  // widest[c] is the width of the widest text in column c on the grid's canvas;
  // the grid measures every cell of every column for it.
  const std::vector<int> widest = grid.WidestTextWidths();
  for (int c = 0; c < grid.ColCount(); ++c) {
    if (widest[static_cast<std::size_t>(c)] > 0) grid.SetColWidths(c, widest[static_cast<std::size_t>(c)] + 7);
  }
}
