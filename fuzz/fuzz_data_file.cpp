// The data file's line and field rules as the loader applies them, on a real
// grid under the offscreen platform. The input is written to a file and loaded
// into the grid; every cell must be what the rules give (lines end at CR LF,
// LF or CR, a NUL ends the text, a break at the end starts no line; fields are
// cut at commas, an empty one shown as " ", quotes taken out of the heading
// line, fields beyond the grid's columns dropped); a file longer than the
// grid's capacity is refused with the grid left as it was. The string list's
// own reading and the splitting at longer delimiters are checked beside it.

#include <QApplication>
#include <QWidget>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/scratch_dir.h"
#include "grid/loader.h"
#include "vcl/forms.h"
#include "vcl/controls.h"
#include "vcl/grids.h"
#include "vcl/rtl/classes.h"
#include "vcl/stdctrls.h"

namespace {

struct Form {
  Form() : grid(&host), numRows(&host) {
    grid.SetColCount(10);
    grid.SetRowCapacity(kCapacity);
  }
  static constexpr int kCapacity = 40;
  vcl::TForm host{nullptr};  // holds the controls; never shown
  vcl::TStringGrid grid;
  vcl::TLabel numRows;
};

Form* g_form = nullptr;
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
  g_form = &form;
  g_file = (ScratchDirectory("fuzz_data_file") / "data.csv").string();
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

  // The loader into the grid.
  vcl::TStringGrid& grid = g_form->grid;
  grid.SetRowCount(2);
  grid.SetCells(3, 1, "before");
  g_form->numRows.SetCaption("before");
  bool refused = false;
  try {
    LoadDataFile(grid, g_form->numRows, g_file);
  } catch (const vcl::EInvalidGridOperation&) {
    refused = true;
  }
  FUZZ_CHECK(refused == (lines.size() > static_cast<std::size_t>(Form::kCapacity)));
  if (refused) {
    FUZZ_CHECK(grid.RowCount() == 2 && grid.Cells(3, 1) == "before" && g_form->numRows.Caption() == "before");
    return 0;
  }
  const int n = static_cast<int>(lines.size());
  FUZZ_CHECK(g_form->numRows.Caption() == std::to_string(n > 0 ? n - 1 : 0));
  FUZZ_CHECK(grid.RowCount() == std::max(n, 1));
  for (int r = 0; r < n; ++r) {
    std::string line = lines[static_cast<std::size_t>(r)];
    if (r == 0) std::erase(line, '"');
    std::vector<std::string> fields = Fields("," + line, ",");
    fields.resize(10);
    if (r == 0) {
      fields[0] = "Row #";
      fields[7] = "Formula output";
      fields[8] = "Signal";
      fields[9] = "Equity";
    } else {
      fields[0] = std::to_string(r);
    }
    const std::size_t pieces = Fields("," + line, ",").size();
    for (int c = 0; c < 10; ++c) {
      std::string expected = fields[static_cast<std::size_t>(c)];
      if (expected.empty() && static_cast<std::size_t>(c) < pieces) expected = " ";
      FUZZ_CHECK(grid.Cells(c, r) == expected);
    }
  }
  return 0;
}
