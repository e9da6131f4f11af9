#include "datagrid/loader.h"

#include <algorithm>
#include <string_view>

#include "datagrid/columnwidths.h"
#include "datagrid/layout.h"
#include "datagrid/load/readings.h"
#include "rtl/classes.h"
#include "vcl/stringgrid/stringgrid.h"
#include "vcl/system.h"

using vcl::AnsiString;
using vcl::TStringGrid;
using vcl::TStrings;

void LoadDataFile(TStringGrid& grid, vcl::TLabel& numRows, const AnsiString& fileName, const LoadProgress& progress,
                  FileKind kind) {
  // A grid too narrow for the headings is loaded line by line, from the whole
  // text; so is a file that the reading in pieces gives up on. An opened file
  // lays out the grid's columns itself.
  load::PiecesOutcome pieces;
  if (kind == FileKind::kOpened || grid.ColCount() >= layout::kDataGridColumns)
    pieces = load::LoadInPieces(grid, numRows, fileName, progress, kind);
  if (!pieces.loaded) load::LoadWhole(grid, numRows, fileName, progress, pieces.changedFromSize, kind);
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
