// The data file's line and field rules as the loader applies them, on a real
// grid under the offscreen platform. The input is written to a file and loaded
// into the grid; every cell must be what the rules give (lines end at CR LF,
// LF or CR, a NUL ends the text, a break at the end starts no line; fields are
// cut at commas, an empty one shown as " ", quotes taken out of the heading
// line, fields beyond the grid's columns dropped); a file longer than the
// grid's capacity is refused with the grid left as it was. The string list's
// own reading and the splitting at longer delimiters are checked beside it.
// The grid must also equal, in every cell, height and width, one filled line
// by line through SplitDelimited on the row lists. Files in UTF-16 or UTF-32
// (by their byte order marks) and files that begin with a zero byte are
// refused; a UTF-8 byte order mark at the start is skipped.

#include <QApplication>
#include <QWidget>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "datagrid/layout.h"
#include "datagrid/loader.h"
#include "fuzz/fuzz_check.h"
#include "rtl/classes.h"
#include "tests/support/data_grid_form.h"
#include "tests/support/expected_load.h"
#include "tests/support/scratch_dir.h"
#include "vcl/controls.h"
#include "vcl/forms.h"
#include "vcl/stdctrls.h"
#include "vcl/stringgrid/stringgrid.h"
#include "vcl/system.h"

namespace {

struct Form : testing_support::DataGridForm {
  Form() { grid.SetRowCapacity(kCapacity); }
  static constexpr int kCapacity = 40;
};

Form* g_form = nullptr;
Form* g_expected = nullptr;
std::string g_file;

std::vector<std::string> Lines(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = from;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    lines.emplace_back(text.substr(from, end - from));
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    from = end + 1;
  }
  return lines;
}

std::vector<std::string> Fields(const std::string& text, const std::string& delimiter) {
  std::vector<std::string> fields;
  std::size_t from = 0;
  for (;;) {
    const std::size_t p = text.find(delimiter, from);
    fields.push_back(text.substr(from, p == std::string::npos ? std::string::npos : p - from));
    if (p == std::string::npos) return fields;
    from = p + delimiter.size();
  }
}

// Whether a proper prefix of the delimiter is also its suffix, so that
// occurrences can overlap and cutting is not simply the inverse of joining.
bool SelfOverlapping(const std::string& d) {
  for (std::size_t k = 1; k < d.size(); ++k)
    if (d.compare(0, k, d, d.size() - k, k) == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static QApplication app(*argc, *argv);
  static Form form;
  static Form expected;
  g_form = &form;
  g_expected = &expected;
  g_file = (testing_support::ProcessScratchDirectory("fuzz_data_file") / "data.csv").string();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = Lines(text);

  // The string list, from text and from the file.
  vcl::TStringList list;
  list.SetText(text);
  FUZZ_CHECK(list.Count() == static_cast<int>(lines.size()));
  for (int i = 0; i < list.Count(); ++i) FUZZ_CHECK(list.View(i) == lines[static_cast<std::size_t>(i)]);
  {
    std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  vcl::TStringList fromFile;
  fromFile.LoadFromFile(g_file);
  FUZZ_CHECK(fromFile.Count() == list.Count());
  for (int i = 0; i < list.Count(); ++i) FUZZ_CHECK(fromFile.View(i) == list.View(i));

  // Splitting at a delimiter taken from the input's first bytes.
  if (size >= 2) {
    const std::size_t length = 1 + data[0] % 3;
    if (size > length) {
      const std::string delimiter(text.substr(1, length));
      const std::string rest(text.substr(1 + length));
      vcl::TStringList pieces;
      pieces.Add("stale");
      SplitDelimited(pieces, rest, delimiter);
      FUZZ_CHECK(pieces.UpdateCount() == 0 && pieces.Count() >= 1);
      if (!SelfOverlapping(delimiter)) {
        const std::vector<std::string> expected = Fields(rest, delimiter);
        FUZZ_CHECK(pieces.Count() == static_cast<int>(expected.size()));
        for (int i = 0; i < pieces.Count(); ++i) FUZZ_CHECK(pieces.View(i) == expected[static_cast<std::size_t>(i)]);
      }
    }
  }

  // The loader into the grid, against the grid the file rules describe, both
  // from the same state.
  vcl::TStringGrid& grid = g_form->grid;
  for (Form* form : {g_form, g_expected}) {
    form->grid.SetRowCount(2);
    form->grid.SetCells(3, 1, "before");
    form->numRows.SetCaption("before");
  }
  std::string_view body = text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  const bool otherEncoding = text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF") ||
                             text.starts_with(std::string_view("\0\0\xFE\xFF", 4));
  const bool noText = !body.empty() && body[0] == '\0';
  const std::vector<std::string> bodyLines = Lines(body);
  bool refused = false;
  try {
    LoadDataFile(grid, g_form->numRows, g_file);
  } catch (const vcl::EInvalidGridOperation& e) {
    FUZZ_CHECK(e.Message().find(": it has " + std::to_string(bodyLines.size()) + " lines, more than the 40 rows") !=
               std::string::npos);
    refused = true;
  } catch (const vcl::EStreamError& e) {
    FUZZ_CHECK(e.Message().find(otherEncoding ? ": it is UTF-" : ": it begins with a zero byte") != std::string::npos);
    refused = true;
  }
  FUZZ_CHECK(refused == (otherEncoding || noText || bodyLines.size() > static_cast<std::size_t>(Form::kCapacity)));
  if (refused) {
    FUZZ_CHECK(grid.RowCount() == 2 && grid.Cells(3, 1) == "before" && g_form->numRows.Caption() == "before");
    return 0;
  }
  expected_load::Fill(g_expected->grid, g_expected->numRows, body);
  const std::string difference =
      expected_load::Difference(grid, g_form->numRows, g_expected->grid, g_expected->numRows);
  if (!difference.empty()) std::fprintf(stderr, "%s\n", difference.c_str());
  FUZZ_CHECK(difference.empty());

  // And the rules themselves, spelled out once more.
  const int n = static_cast<int>(bodyLines.size());
  FUZZ_CHECK(g_form->numRows.Caption() == std::to_string(n > 0 ? n - 1 : 0));
  FUZZ_CHECK(grid.RowCount() == std::max(n, 1));
  for (int r = 0; r < n; ++r) {
    std::string line = bodyLines[static_cast<std::size_t>(r)];
    if (r == 0) std::erase(line, '"');
    std::vector<std::string> fields = Fields("," + line, ",");
    fields.resize(layout::kDataGridColumns);
    if (r == 0) {
      fields[layout::kRowNumberColumn] = layout::kRowNumberHeading;
      for (int k = 0; k < layout::kResultColumns; ++k)
        fields[static_cast<std::size_t>(layout::kFirstResultColumn + k)] =
            layout::kResultHeadings[static_cast<std::size_t>(k)];
    } else {
      fields[layout::kRowNumberColumn] = std::to_string(r);
    }
    const std::size_t pieces = Fields("," + line, ",").size();
    for (int c = 0; c < layout::kDataGridColumns; ++c) {
      std::string expected = fields[static_cast<std::size_t>(c)];
      if (expected.empty() && static_cast<std::size_t>(c) < pieces) expected = " ";
      FUZZ_CHECK(grid.Cells(c, r) == expected);
    }
  }
  return 0;
}
