#pragma once
// How many fields the widest line of a data file has, for a grid laid out for
// it (layout::ColumnsForFields): the commas of a line, and one. Counted in
// parts: by WidestLineFields, which reads the file on all cores in pieces of
// each thread's own, or part by part from bytes a load has read already
// (CommasOf, WidestOf).

#include <cstddef>
#include <string_view>
#include <vector>

#include "rtl/sysutils.h"
#include "vcl/system.h"

namespace load {

// What a stretch of the file says about its lines' commas: those before its
// first line break (the end of a line begun before it), the most of any line
// wholly inside it, and those after its last break (the start of a line that
// goes on); without a break the stretch is all one piece of a line.
struct PartCommas {
  std::size_t head = 0;
  std::size_t most = 0;
  std::size_t tail = 0;
  bool broken = false;
};

// The commas of bytes [data, data + size), a line ending at each CR or LF.
PartCommas CommasOf(const char* data, std::size_t size);

// The fields of the widest line of a file cut, in this order and without gap
// or overlap, into the stretches `parts` counted; 1 for an empty file; at most
// a million.
int WidestOf(const std::vector<PartCommas>& parts);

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

// DataFieldsOf for a file whose widest line has `widest` fields and whose
// text (after a byte order mark) begins with `start`, its heading line whole
// or its first 64 kilobytes.
int DataFieldsFor(int widest, std::string_view start);

}  // namespace load
