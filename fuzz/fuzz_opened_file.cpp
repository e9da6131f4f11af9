// A file the user opens, read by its quoted fields, on a real grid under the
// offscreen platform. The input is written to a file and loaded as an opened
// file, cut into parts far smaller than the loader's own (their size taken
// from the input's first byte) so that the borders between parts fall inside
// quoted fields, line breaks and doubled quotes. A plain record splitter here,
// one byte after another, says what the grid must hold: as many rows as
// records, a column for each field of the widest one, and, for inputs of a
// few kilobytes, every cell; or, for a broken quote, the refusal naming its
// line, with the grid left as it was. So are refused a file of more records
// than the grid can hold or of more fields than it has columns for, UTF-16
// and UTF-32 files and files that hold a zero byte, naming its line; a UTF-8
// byte order mark at the start is skipped.

#include <QApplication>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datagrid/layout.h"
#include "datagrid/load/parts.h"
#include "datagrid/loader.h"
#include "fuzz/fuzz_check.h"
#include "tests/support/data_grid_form.h"
#include "tests/support/scratch_dir.h"
#include "vcl/forms.h"
#include "vcl/stdctrls.h"
#include "vcl/stringgrid/stringgrid.h"
#include "vcl/system.h"

namespace {

using Form = testing_support::DataGridForm;

Form* g_form = nullptr;
std::string g_file;

// Inputs up to this size have every cell compared.
constexpr std::size_t kCellsCheckedUpTo = 8 << 10;

using Record = std::vector<std::string>;

// The records of text, or the refusal's words ("line N has ...").
struct Reading {
  std::vector<Record> records;
  std::string refusal;
};

bool IsBreak(std::string_view text, std::size_t i) {
  return text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'));
}

// The line that text[at] is on, counting from 1.
std::size_t LineAt(std::string_view text, std::size_t at) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < at; ++i) line += IsBreak(text, i);
  return line;
}

// Splits text into records of fields: a field that begins with a quote runs
// to the quote that closes it, "" inside being one quote, and must end
// there; any other field runs to the next comma or line break, quotes and
// all. A record ends at a line break outside quotes (CR LF, LF or CR); a
// break at the very end starts no further record.
Reading Split(std::string_view text) {
  Reading out;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    Record record;
    for (;;) {
      std::string field;
      if (i < n && text[i] == '"') {
        const std::size_t opened = i++;
        for (;;) {
          if (i == n) {
            out.refusal = "line " + std::to_string(LineAt(text, opened)) + " has a quote that is never closed";
            return out;
          }
          if (text[i] == '"') {
            if (i + 1 < n && text[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            break;
          }
          field += text[i++];
        }
        const std::size_t closing = i++;
        if (i < n && text[i] != ',' && text[i] != '\r' && text[i] != '\n') {
          out.refusal =
              "line " + std::to_string(LineAt(text, closing)) + " has text after the closing quote of a field";
          return out;
        }
      } else {
        while (i < n && text[i] != ',' && text[i] != '\r' && text[i] != '\n') field += text[i++];
      }
      record.push_back(std::move(field));
      if (i < n && text[i] == ',') {
        ++i;
        continue;
      }
      break;
    }
    out.records.push_back(std::move(record));
    if (i < n && text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
    if (i < n) ++i;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static QApplication app(*argc, *argv);
  static Form form;
  g_form = &form;
  g_file = (testing_support::ProcessScratchDirectory("fuzz_opened_file") / "opened.csv").string();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  // Parts of 1 to 64 bytes, or the loader's own size.
  load::SetPartBytes(size == 0 || data[0] >= 0xC0 ? 0 : 1 + data[0] % 64);
  // An odd size gets a grid of few rows, which more records are refused by.
  const int capacity = size % 2 == 1 ? 24 : 1 << 20;

  vcl::TStringGrid& grid = g_form->grid;
  layout::ConfigureDataGrid(grid);
  grid.SetRowCapacity(capacity);
  grid.SetRowCount(2);
  grid.SetCells(3, 1, "before");
  g_form->numRows.SetCaption("before");

  std::string_view body = text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  const bool otherEncoding = text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF") ||
                             text.starts_with(std::string_view("\0\0\xFE\xFF", 4));
  const std::size_t zero = body.find('\0');
  const bool noText = zero == 0;
  const bool zeroByte = zero != std::string_view::npos && zero > 0;
  const Reading reading = Split(body.substr(0, zero));
  const std::size_t records = reading.records.size();
  // A column for each field of the widest record, less the results' when the
  // heading record ends with their headings; more than the grid holds are
  // refused.
  std::size_t widest = 1;
  for (const Record& record : reading.records) widest = std::max(widest, record.size());
  constexpr auto kResults = static_cast<std::size_t>(layout::kResultColumns);
  const bool saved =
      records > 0 && reading.records[0].size() > kResults &&
      std::equal(layout::kResultHeadings.begin(), layout::kResultHeadings.end(), reading.records[0].end() - kResults);
  const std::size_t dataFields = saved ? widest - kResults : widest;
  const bool tooWide = dataFields > static_cast<std::size_t>(layout::kMostDataFields);

  std::optional<std::string> refusal;
  try {
    LoadDataFile(grid, g_form->numRows, g_file, {}, FileKind::kOpened);
  } catch (const vcl::EInvalidGridOperation& e) {
    refusal = e.Message();
    FUZZ_CHECK(!otherEncoding && !noText && !zeroByte && reading.refusal.empty());
    FUZZ_CHECK(records > static_cast<std::size_t>(capacity));
    FUZZ_CHECK(refusal->ends_with(": it has " + std::to_string(records) + " lines, more than the " +
                                  std::to_string(capacity) + " rows the grid can hold"));
  } catch (const vcl::EStreamError& e) {
    refusal = e.Message();
    if (otherEncoding || noText) {
      FUZZ_CHECK(refusal->find(otherEncoding ? ": it is UTF-" : ": it begins with a zero byte") != std::string::npos);
    } else if (zeroByte) {
      FUZZ_CHECK(*refusal == "Cannot load file " + g_file + ": line " + std::to_string(LineAt(body, zero)) +
                                 " holds a zero byte, which text does not");
    } else if (reading.refusal.empty()) {
      FUZZ_CHECK(tooWide && records <= static_cast<std::size_t>(capacity));
      FUZZ_CHECK(*refusal == "Cannot load file " + g_file + ": its widest line has " + std::to_string(widest) +
                                 " fields, more than the " + std::to_string(layout::kMostDataFields) +
                                 " the grid can hold");
    } else {
      if (refusal != "Cannot load file " + g_file + ": " + reading.refusal)
        std::fprintf(stderr, "loader: %s\nsplitter: %s\n", refusal->c_str(), reading.refusal.c_str());
      FUZZ_CHECK(!reading.refusal.empty() && *refusal == "Cannot load file " + g_file + ": " + reading.refusal);
    }
  }
  if (refusal) {
    FUZZ_CHECK(grid.RowCount() == 2 && grid.Cells(3, 1) == "before" && g_form->numRows.Caption() == "before");
    return 0;
  }
  FUZZ_CHECK(!otherEncoding && !noText && !zeroByte && !tooWide && reading.refusal.empty() &&
             records <= static_cast<std::size_t>(capacity));

  // Rows and columns: one row a record, a column for each field of the
  // widest, less the results' when the heading record ends with their
  // headings.
  if (records != static_cast<std::size_t>(std::max(grid.RowCount(), 1)) && records > 0)
    std::fprintf(stderr, "loader: %d rows, splitter: %zu records\n", grid.RowCount(), records);
  FUZZ_CHECK(grid.RowCount() == static_cast<int>(std::max<std::size_t>(records, 1)));
  FUZZ_CHECK(g_form->numRows.Caption() == std::to_string(records > 0 ? records - 1 : 0));
  if (records == 0) return 0;
  const int cols = layout::ColumnsForFields(static_cast<int>(dataFields));
  FUZZ_CHECK(grid.ColCount() == cols);
  if (size > kCellsCheckedUpTo) return 0;

  // Every cell: field k of record r in column k + 1, an empty one as " ",
  // those beyond the grid's columns dropped; column 0 the row number, and
  // the heading row's result columns their headings.
  const int firstResult = layout::FirstResultColumn(cols);
  for (std::size_t r = 0; r < records; ++r) {
    const Record& record = reading.records[r];
    for (int c = 0; c < cols; ++c) {
      std::string expected;
      if (c == 0)
        expected = r == 0 ? std::string(layout::kRowNumberHeading) : std::to_string(r);
      else if (r == 0 && c >= firstResult && c < firstResult + layout::kResultColumns)
        expected = layout::kResultHeadings[static_cast<std::size_t>(c - firstResult)];
      else if (static_cast<std::size_t>(c) <= record.size())
        expected = record[static_cast<std::size_t>(c - 1)].empty() ? " " : record[static_cast<std::size_t>(c - 1)];
      const std::string cell = grid.Cells(c, static_cast<int>(r));
      if (cell != expected)
        std::fprintf(stderr, "cell %d,%zu: loader \"%s\", splitter \"%s\"\n", c, r, cell.c_str(), expected.c_str());
      FUZZ_CHECK(cell == expected);
    }
  }
  return 0;
}
