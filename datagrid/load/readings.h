#pragma once
// The two readings of a data file into the grid, both building its rows in
// parts on all cores.
//
// In pieces, the first choice: the file read twice, part by part, where the
// lines are counted and again where they are built, into small memory of
// each thread's own, so that no buffer the size of the file is made. Whole,
// the fallback: the file read into one buffer, which also raises what is wrong
// with a file the first reading gave up on, and serves the line-by-line path.

#include "datagrid/loader.h"

namespace vcl {
class TStringGrid;
class TLabel;
}  // namespace vcl

namespace load {

// Reads the file in pieces. Gives false when the file is anything but
// single-byte or UTF-8 text that holds no NUL and stays as it was while it is
// read: a byte order mark of UTF-16 or UTF-32, a NUL, a read that fails or
// comes short, a file that grows. It has then changed nothing, unless the
// file changed after its lines were counted: the rows are then left as a
// failed build leaves them, and the whole reading next loads the file as it
// is then. Raises what opening the file or the line count raise.
bool LoadInPieces(vcl::TStringGrid& grid, vcl::TLabel& numRows, const vcl::AnsiString& fileName,
                  const LoadProgress& progress);

// Reads the file whole and builds its rows, or fills them line by line for an
// empty file or a grid too narrow for the headings. Raises every refusal and
// failure of the file.
void LoadWhole(vcl::TStringGrid& grid, vcl::TLabel& numRows, const vcl::AnsiString& fileName,
               const LoadProgress& progress);

}  // namespace load
