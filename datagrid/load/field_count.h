#pragma once
// How many fields the widest line of a data file has, for a grid laid out for
// it (layout::ColumnsForFields): the commas of a line, and one. Read in parts
// on all cores, in pieces of each thread's own, before the file is loaded.

#include "rtl/sysutils.h"
#include "vcl/system.h"

namespace load {

// The fields of the file's widest line; 1 for an empty file. A line ends at
// CR or LF. Raises what opening the file raises (EFOpenError); a file that
// cannot be read to its end counts as far as it was read, and its load then
// says what is wrong with it.
int WidestLineFields(const vcl::AnsiString& fileName);

// The data fields of the file for a grid laid out for it: those of its widest
// line, less the result columns when its heading line ends with their
// headings, as a file that this program saved does, so that its results come
// back into the result columns.
int DataFieldsOf(const vcl::AnsiString& fileName);

}  // namespace load
