#include "datagrid/load/row_filler.h"

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "datagrid/layout.h"
#include "datagrid/load/parts.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace load {

using layout::kResultHeadings;

namespace {

bool IsBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

void RowFiller::Fill(vcl::bulk::RowBuilder& rows, std::size_t from, std::size_t to, int row) const {
  const char* const data = text_.data();
  const std::size_t size = text_.size();
  // A part that starts inside a line begins after the break that ends it. A
  // CR is one only where no LF follows it, and the text's last byte has none:
  // nothing past the text is read, which need not be a NUL (a part's room).
  const auto breaksAt = [&](std::size_t i) { return i + 1 < size ? BreaksAt(data, i) : IsBreak(data[i]); };
  std::size_t at = from;
  if (at > 0 && !breaksAt(at - 1)) {
    while (at < to && !breaksAt(at)) ++at;
    ++at;
  }
  while (at < to) {
    const char* p = data + at;
    const char* const end = data + size;
    if (row == 0) {
      p = Heading(rows, p, end);
    } else {
      // The row number is the row's own: the store need not keep its text.
      rows.NumberCell();
      p = Fields(rows, p, end);
    }
    rows.EndRow();
    ++row;
    // p is the line's break or the text's end.
    at = static_cast<std::size_t>(p - data) + 1;
    if (p < end && *p == '\r' && p + 1 < end && p[1] == '\n') ++at;
  }
}

const char* RowFiller::Fields(vcl::bulk::RowBuilder& rows, const char* p, const char* end) const {
  int col = 1;
  const char* field = p;
  // A field ends at the first comma, LF or CR: found 16 bytes at a time with
  // vector compares while 16 bytes remain in the text, then byte by byte.
  const auto cell = [&](const char* at) {
    if (col < cols_) {
      const auto length = static_cast<std::size_t>(at - field);
      if (length == 0)
        rows.Cell(" ");
      else if (end - field >= 16)
        rows.CellInPaddedText(std::string_view(field, length));
      else
        rows.Cell(std::string_view(field, length));
      ++col;
    }
    field = at + 1;
  };
#if defined(__SSE2__)
  const __m128i comma = _mm_set1_epi8(','), lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
  for (; end - p >= 16; p += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, comma), _mm_cmpeq_epi8(bytes, lf)), _mm_cmpeq_epi8(bytes, cr))));
    for (; mask != 0; mask &= mask - 1) {
      const char* const at = p + std::countr_zero(mask);
      cell(at);
      if (*at != ',') return at;
    }
  }
#endif
  for (;; ++p) {
    const char ch = p < end ? *p : '\n';
    if (ch != ',' && ch != '\n' && ch != '\r') continue;
    cell(p);
    if (ch != ',') return std::min(p, end);
  }
}

const char* RowFiller::Heading(vcl::bulk::RowBuilder& rows, const char* p, const char* end) const {
  const char* lineEnd = p;
  while (lineEnd < end && *lineEnd != '\n' && *lineEnd != '\r') ++lineEnd;
  std::string line(",");
  line.append(p, lineEnd);
  std::erase(line, '"');
  std::vector<std::string_view> cells;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = line.find(',', from);
    if (static_cast<int>(cells.size()) < cols_) {
      const std::string_view field = std::string_view(line).substr(from, comma - from);
      cells.push_back(field.empty() ? std::string_view(" ") : field);
    }
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  const int firstResult = layout::FirstResultColumn(cols_);
  const auto width = static_cast<std::size_t>(firstResult + layout::kResultColumns);
  if (cells.size() < width) cells.resize(width);
  cells[layout::kRowNumberColumn] = layout::kRowNumberHeading;
  for (int k = 0; k < layout::kResultColumns; ++k)
    cells[static_cast<std::size_t>(firstResult + k)] = kResultHeadings[static_cast<std::size_t>(k)];
  for (const std::string_view cell : cells) rows.Cell(cell);
  return lineEnd;
}
}  // namespace load
