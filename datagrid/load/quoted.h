#pragma once
// Fields in double quotes, as a file the user opens may hold them: a field
// that begins with '"' runs to its closing quote, "" inside it is one quote,
// and the commas and line breaks inside it are the field's own. Any other
// field is cut at the next comma or line break, byte for byte. A record may
// so run over several lines: the text is scanned for where its records
// begin, cut into parts there, and each part's rows are then filled apart.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "datagrid/load/parts.h"
#include "rtl/sysutils.h"
#include "vcl/stringgrid/bulk.h"
#include "vcl/system.h"

namespace load {

// Whether the heading line `line` (without its break) reads the same by
// quoted fields as by the start-up rules: each of its fields either holds no
// quote or is one pair of them around text that holds none, so that taking
// its quotes out reads it. Such a heading, as the example's, leaves a text
// that holds no other quote on the paths of plain lines.
bool QuotesOnlyAround(std::string_view line);

// Where the records of a text begin, in parts of roughly equal size.
struct Records {
  Parts parts;                        // begin: each part's first record, then the text's end
  std::vector<std::size_t> counts;    // the records that begin in each part
  std::vector<char> quoted;           // whether a part holds a '"'; one that does not has a record a line
  int widest = 1;                     // the fields of the widest record
  std::vector<std::string> headings;  // the fields of the first record, their quotes taken out
};

// Scans text for its records, in parts on all cores where the count of
// quotes before a part's first line break tells whether it is inside quotes,
// else in order (ScanInOrder). Raises vcl::EStreamError naming fileName and
// the line for a quote that is never closed and for text between a closing
// quote and the next comma or line break, before anything is built.
Records ScanRecords(std::string_view text, const vcl::AnsiString& fileName);

// ScanRecords one record after another from the text's start, on one core.
Records ScanInOrder(std::string_view text, const vcl::AnsiString& fileName);

// The data fields of the records for a grid laid out for them, as
// DataFieldsOf counts those of lines: the widest record's, less the result
// columns when the heading record ends with their headings.
int DataFieldsOfRecords(const Records& records);

// The rows of records as the store takes them, as RowFiller fills those of
// lines: row 0 from the heading record with the fixed headings in their
// columns, row r from record r with its row number; an empty field, quoted or
// not, is " ".
class QuotedRowFiller {
 public:
  // text: checked by ScanRecords; cols: the grid's column count, at least
  // that of the data grid.
  QuotedRowFiller(std::string_view text, int cols) : text_(text), cols_(cols) {}

  // Fills the rows of the records starting in [from, to), from a record's
  // start, the first one row `row`.
  void Fill(vcl::bulk::RowBuilder& rows, std::size_t from, std::size_t to, int row) const;

 private:
  std::string_view text_;
  int cols_;
};

}  // namespace load
