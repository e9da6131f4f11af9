#pragma once
// A text cut into parts of lines for several threads: where lines start and
// break, how many start in each part, and the count of them all, checked
// against what the grid can hold.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtl/sysutils.h"
#include "vcl/system.h"

namespace vcl {
class TStringGrid;
}

namespace load {

// Whether the line breaks at text[i]: an LF, or a CR that no LF follows (a CR
// LF is one break, at its LF). text[size] is the string's terminating NUL.
inline bool BreaksAt(const char* text, std::size_t i) {
  return text[i] == '\n' || (text[i] == '\r' && text[i + 1] != '\n');
}

// Where the text's lines are cut into parts of roughly equal size, each part
// holding the lines that start inside it.
struct Parts {
  std::vector<std::size_t> begin;  // where each part starts; one more: the text's end
  std::vector<int> firstRows;      // the row of each part's first line; one more: the line count
};

// The lines that start in [from, to) of text[0, size). Lines end at CR LF, LF
// or CR; a break at the very end starts no further line. A line starts at 0
// (in a non-empty text) and after every break.
std::size_t CountLinesStartingIn(const char* text, std::size_t size, std::size_t from, std::size_t to);

// A checksum of text[0, size), which tells two readings of the same bytes
// apart when they differ: in 64-bit words, each added to a running sum and
// the running sums added up, so that a changed, moved or swapped word changes
// it.
std::uint64_t Checksum(const char* text, std::size_t size);

// Cuts a text of `size` bytes into parts of roughly equal size, as many as
// keep all cores busy and none of them too large; fills Parts::begin.
Parts CutIntoParts(std::size_t size);

// The bytes a part aims at (half a megabyte unless set): a test sets it small
// to cut a small text into many parts, and 0 puts the default back. It must
// not change while a text is loaded.
void SetPartBytes(std::size_t bytes);

// The parts' line counts added up. Raises vcl::EInvalidGridOperation, naming
// fileName, for more lines than the grid can hold: before anything is built
// or changed.
int CheckedLineCount(const vcl::TStringGrid& grid, const vcl::AnsiString& fileName,
                     const std::vector<std::size_t>& counts);

}  // namespace load
