#pragma once
// The grid saved as a comma-separated file: the heading row, then every data
// row, one line each ending in LF, the fields of columns 1 on (column 0 holds
// the row numbers that loading makes anew), so that loading the file gives the
// grid's cells again (an empty cell is an empty field, which loads as " ", as
// every empty field does; every row has all its fields). A field holding a comma, a double quote or a line break
// is put in double quotes, its quotes doubled; the result columns' numbers,
// which firing writes in the user's locale, are written with "." whatever
// the locale, as the data fields are.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "rtl/sysutils.h"
#include "vcl/system.h"

namespace vcl {
class TStringGrid;
}

namespace save {

// Told how far a save has got: rowsWritten of the grid's rowCount rows (the
// heading row counted) are written. Called on the saving thread, at the
// start (0), as the rows go out (each time more of them have) and at the end
// (rowCount), before the file goes to the disk and takes its name. A failure
// it raises (the user's Cancel) ends the save as a failed write does: the
// target stays as it was. While the disk takes the file it is told the end
// again every so often, so that a window showing it stays painted; the save
// can no longer be stopped then, and what it raises is let go.
using SaveProgress = std::function<void(int rowsWritten, int rowCount)>;

// Appends text to out as one field.
void AppendField(std::string& out, std::string_view text);

// Appends text to out as one field of a result column: a number written with
// decimalSeparator (one of them, among digits, an optional sign and exponent)
// with "." in its place, any other text as AppendField does.
void AppendResultField(std::string& out, std::string_view text, char decimalSeparator);

// Writes the grid into fileName, whole or not at all (rtl/savefile.h): the
// rows are made into text in parts on all cores from the grid's store, each
// part written into its place in the file as soon as it is made. decimalSeparator is the one the result
// columns were written with. Raises EFCreateError when the file cannot be
// made beside the target and EWriteError when a write fails (a full disk),
// or at once, before any row is written, when the disk has no room for the
// file (SaveFile::Reserve); the target then stays as it was. The grid must not change while it is saved.
void SaveGrid(const vcl::TStringGrid& grid, const vcl::AnsiString& fileName, const SaveProgress& progress = {},
              char decimalSeparator = '.');

// For tests: run just before the file goes to the disk, on the thread that
// commits it; empty to run nothing.
void SetBeforeCommit(std::function<void()> hook);

}  // namespace save
