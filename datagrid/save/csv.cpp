#include "datagrid/save/csv.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <span>
#include <thread>
#include <vector>

#include "datagrid/layout.h"
#include "rtl/parallel.h"
#include "rtl/savefile.h"
#include "vcl/stringgrid/bulk.h"
#include "vcl/stringgrid/stringgrid.h"
#include "vcl/system.h"

namespace save {
namespace {

// How many rows a part makes into text at once: a whole number of the store's
// chunks, enough to make handing out parts cheap, few enough to keep a batch
// of parts (one for each core) in a few tens of megabytes.
constexpr int kPartRows = vcl::bulk::kRowsPerChunk * 128;

bool NeedsQuotes(std::string_view text) {
  for (const char c : text)
    if (c == ',' || c == '"' || c == '\n' || c == '\r') return true;
  return false;
}

// A number as FormatResult writes it with `separator`: an optional sign,
// digits with the separator once among them, an optional exponent.
bool IsResultNumber(std::string_view text, char separator) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  bool digits = false, point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == separator && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!digits || !point) return false;
  if (i == text.size()) return true;
  if (text[i] != 'E' && text[i] != 'e') return false;
  ++i;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

bool IsResultColumn(int col) { return col == layout::kOutputColumn || col == layout::kEquityColumn; }

// Appends row's fields, columns 1 on, and its line break.
void AppendRow(std::string& out, std::span<const std::string_view> cells, char decimalSeparator) {
  for (std::size_t c = 1; c < cells.size(); ++c) {
    if (c > 1) out += ',';
    if (decimalSeparator != '.' && IsResultColumn(static_cast<int>(c)))
      AppendResultField(out, cells[c], decimalSeparator);
    else
      AppendField(out, cells[c]);
  }
  out += '\n';
}

}  // namespace

void AppendField(std::string& out, std::string_view text) {
  if (!NeedsQuotes(text)) {
    out.append(text);
    return;
  }
  out += '"';
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void AppendResultField(std::string& out, std::string_view text, char decimalSeparator) {
  if (decimalSeparator == '.' || !IsResultNumber(text, decimalSeparator)) {
    AppendField(out, text);
    return;
  }
  const std::size_t at = out.size();
  out.append(text);
  std::replace(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), decimalSeparator, '.');
}

void SaveGrid(const vcl::TStringGrid& grid, const vcl::AnsiString& fileName, const SaveProgress& progress,
              char decimalSeparator) {
  vcl::SaveFile file(fileName);
  const int rows = grid.RowCount();
  const std::size_t threads = vcl::HardwareThreads();
  // Two batches of texts: one written on a thread of its own while the
  // parts of the next are made.
  std::vector<std::string> texts[2];
  texts[0].resize(threads);
  texts[1].resize(threads);
  std::thread writer;
  std::exception_ptr writeFailure;
  const auto awaitWriter = [&] {
    if (writer.joinable()) writer.join();
    if (writeFailure) std::rethrow_exception(writeFailure);
  };
  struct Join {
    std::thread& writer;
    ~Join() {
      if (writer.joinable()) writer.join();
    }
  } join{writer};

  if (progress) progress(0, rows);
  for (int batch = 0, from = 0; from < rows; ++batch) {
    std::vector<std::string>& parts = texts[batch % 2];
    const std::size_t count =
        std::min(threads, static_cast<std::size_t>((rows - from + kPartRows - 1) / kPartRows));
    const int first = from;
    vcl::ParallelFor(
        count,
        [&](std::size_t p) {
          std::string& out = parts[p];
          out.clear();
          const int begin = first + static_cast<int>(p) * kPartRows;
          const int end = std::min(rows, begin + kPartRows);
          vcl::bulk::ReadRows(grid, begin, end, [&](int, std::span<const std::string_view> cells) {
            AppendRow(out, cells, decimalSeparator);
          });
        },
        threads);
    from = std::min(rows, first + static_cast<int>(count) * kPartRows);
    awaitWriter();
    if (progress && first > 0) progress(first, rows);
    writer = std::thread([&parts, count, &file, &writeFailure] {
      try {
        for (std::size_t p = 0; p < count; ++p) file.Write(parts[p]);
      } catch (...) {
        writeFailure = std::current_exception();
      }
    });
  }
  awaitWriter();
  if (progress) progress(rows, rows);
  file.Commit();
}

}  // namespace save
