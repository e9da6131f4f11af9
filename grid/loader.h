#pragma once
// The data grid's routines: read the data file into the grid, cut a line into
// fields, and size the columns to their contents. They work on the grid and the
// row-count label that the main form hands in.

#include <functional>

#include "vcl/rtl/sysutils.h"

namespace vcl {
class TStrings;
class TStringGrid;
class TLabel;
}  // namespace vcl

// Told how far a load has got: linesRead of the file's lineCount lines are in
// the grid. Called once the file is read (0 lines), every LoadProgressLines
// lines, and once all are in (lineCount) before the columns are fitted.
using LoadProgress = std::function<void(int linesRead, int lineCount)>;
inline constexpr int LoadProgressLines = 1 << 16;

// Fills grid from the comma-separated file fileName (one grid row per line,
// row 0 the headings), shows the number of data rows in numRows and fits the
// columns. Raises vcl::EFOpenError "Cannot open file <fileName>" when the file
// cannot be opened, and refuses a file with more lines than the grid can hold
// before anything changes. progress, when given, follows the load.
void LoadDataFile(vcl::TStringGrid& grid, vcl::TLabel& numRows, const vcl::AnsiString& fileName,
                  const LoadProgress& progress = {});

// Cuts text at every occurrence of delimiter (non-empty) and adds the pieces to
// target, inside one update of target, which is cleared first.
void SplitDelimited(vcl::TStrings& target, const vcl::AnsiString& text,
                    const vcl::AnsiString& delimiter);

// Sets each column of grid to its widest cell text plus 7 pixels, measured on
// the grid's canvas; a column whose cells are all empty keeps its width.
void FitColumnWidths(vcl::TStringGrid& grid);
