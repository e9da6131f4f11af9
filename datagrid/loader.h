#pragma once
// The data grid's routines: read the data file into the grid and cut a line
// into fields. They work on the grid and the row-count label that the main
// form hands in; the columns are laid out in datagrid/layout.h and fitted by
// datagrid/columnwidths.h.

#include <functional>

#include "rtl/sysutils.h"
#include "vcl/system.h"

namespace rtl {
class TStrings;
}  // namespace rtl

namespace vcl {
class TStringGrid;
class TLabel;
}  // namespace vcl

// Told how far a load has got: linesRead of the file's lineCount lines are in
// the grid. Called on the loading thread once the lines are counted (0 lines),
// as the rows are built (every LoadProgressLines lines where they are built
// one by one, after each part of the file where they are built in parts), and
// once all are in (lineCount) before the columns are fitted. A failure it
// raises (the user's Cancel) ends the load there as any other failure does:
// what the grid holds then is as after a failure, so a load that may be
// cancelled goes into a grid of its own or puts the grid back itself.
using LoadProgress = std::function<void(int linesRead, int lineCount)>;
inline constexpr int LoadProgressLines = 1 << 16;

// How a data file's fields are read.
enum class FileKind {
  // The data file that the program starts with, and its reload: a field ends
  // at every comma, the quotes are taken out of the heading line alone, and
  // the grid keeps its columns.
  kStartUp,
  // A file the user opens: a field in double quotes holds commas, line breaks
  // and "" for a quote, and a row is a record, which may run over lines; a
  // quote never closed, or text after a closing quote, is refused naming the
  // line. The grid gets a column for each data field of the widest record
  // (layout::ColumnsForFields, as load::DataFieldsOf counts them), counted
  // as the file is read.
  kOpened,
};

// Fills grid from the comma-separated file fileName (one grid row per line,
// row 0 the headings), shows the number of data rows in numRows and fits the
// columns. Raises vcl::EFOpenError "Cannot open file <fileName>" when the file
// cannot be opened; refuses, before anything changes, a file with more lines
// than the grid can hold (counted before anything is built), a UTF-16 or
// UTF-32 file (by its byte order mark) and a file that begins with a zero
// byte. A UTF-8 byte order mark at the start is skipped. The rows are built on
// all cores and are exactly what filling them line by line through
// SplitDelimited gives; on running out of memory (EOutOfMemory) the grid
// holds the file's row count and label and empty rows. progress, when given,
// follows the load. kind says how the fields are read.
void LoadDataFile(vcl::TStringGrid& grid, vcl::TLabel& numRows, const vcl::AnsiString& fileName,
                  const LoadProgress& progress = {}, FileKind kind = FileKind::kStartUp);

// Cuts text at every occurrence of delimiter (non-empty) and adds the pieces to
// target, inside one update of target, which is cleared first.
void SplitDelimited(vcl::TStrings& target, const vcl::AnsiString& text, const vcl::AnsiString& delimiter);
