#pragma once
// The two readings of a data file into the grid, both building its rows in
// parts on all cores.
//
// In pieces, the first choice: the file read twice, part by part, where the
// lines are counted and again where they are built, into small memory of
// each thread's own, so that no buffer the size of the file is made. Whole,
// the fallback: the file read into one buffer, which also raises what is wrong
// with a file the first reading gave up on, and serves the line-by-line path.

#include <cstddef>
#include <functional>

#include "datagrid/loader.h"

namespace vcl {
class TStringGrid;
class TLabel;
}  // namespace vcl

namespace load {

// How a reading in pieces ended: loaded; or given up on, having changed
// nothing, with the file's size when it was opened if it gave up because the
// file changed while it was read.
struct PiecesOutcome {
  bool loaded = false;
  std::size_t changedFromSize = 0;
};

// Reads the file in pieces. Gives up when the file is anything but
// single-byte or UTF-8 text that holds no NUL and stays as it was while it is
// read: a byte order mark of UTF-16 or UTF-32, a NUL, a read that fails or
// comes short, a file that grows, bytes that two readings of a part found
// different, a file whose size or change times moved while it was read. The
// whole reading next loads the file as it is then. Raises what opening the
// file or the line count raise. An opened file (FileKind::kOpened) that
// holds a '"' is given up on too, and has the grid's columns laid out once
// its first reading is done, from the commas it counted.
PiecesOutcome LoadInPieces(vcl::TStringGrid& grid, vcl::TLabel& numRows, const vcl::AnsiString& fileName,
                           const LoadProgress& progress, FileKind kind = FileKind::kStartUp);

// Reads the file whole and builds its rows, or fills them line by line for an
// empty file or a grid too narrow for the headings. Raises every refusal and
// failure of the file, and vcl::EStreamError "... the file changed while it
// was read" for a file written to while it was read or found shorter than
// leastSize bytes (the size an earlier reading found); a refusal, or a build
// that fails, leaves the grid's rows, cells and label as they were. An opened
// file's text that holds a '"' is read by its records
// (datagrid/load/quoted.h), whose refusals it raises before anything changes.
// afterRead, for tests, runs between the reading of the file's bytes and the
// look at whether it changed.
void LoadWhole(vcl::TStringGrid& grid, vcl::TLabel& numRows, const vcl::AnsiString& fileName,
               const LoadProgress& progress, std::size_t leastSize = 0, FileKind kind = FileKind::kStartUp,
               const std::function<void()>& afterRead = {});

}  // namespace load
