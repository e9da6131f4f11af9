#include "datagrid/load/quoted.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "datagrid/layout.h"
#include "rtl/parallel.h"

namespace load {
namespace {

bool EndsField(char c) { return c == ',' || c == '\n' || c == '\r'; }

// The field at p: its value, copied into `scratch` when a "" in it stands for
// one quote and a view of the text otherwise, and where it ends, at the comma
// or line break after it or at the text's end. The text is one that
// ScanRecords passed.
const char* NextField(const char* p, const char* end, std::string& scratch, std::string_view& value) {
  if (p == end || *p != '"') {
    const char* q = p;
    while (q < end && !EndsField(*q)) ++q;
    value = std::string_view(p, static_cast<std::size_t>(q - p));
    return q;
  }
  const char* const start = ++p;
  const auto quote = [end](const char* from) {
    const void* q = std::memchr(from, '"', static_cast<std::size_t>(end - from));
    return q == nullptr ? end : static_cast<const char*>(q);
  };
  const char* q = quote(p);
  if (q + 1 >= end || q[1] != '"') {
    value = std::string_view(start, static_cast<std::size_t>(q - start));
    return std::min(q + 1, end);
  }
  scratch.clear();
  for (;;) {
    if (q + 1 < end && q[1] == '"') {
      scratch.append(p, q + 1);
      p = q + 2;
      q = quote(p);
      continue;
    }
    scratch.append(p, q);
    value = scratch;
    return std::min(q + 1, end);
  }
}

// The fields of the record at p, into `fields` from their second on (the first
// stays for the row number's column): an empty one as " ", no more than
// `most` in all. Gives the record's end.
const char* RecordFields(const char* p, const char* end, std::vector<std::string>& fields, std::size_t most) {
  fields.assign(1, " ");
  std::string scratch;
  for (;;) {
    std::string_view value;
    p = NextField(p, end, scratch, value);
    if (fields.size() < most) fields.emplace_back(value.empty() ? std::string_view(" ") : value);
    if (p == end || *p != ',') return p;
    ++p;
  }
}

// Past the line break at p, if there is one.
const char* PastBreak(const char* p, const char* end) {
  if (p == end) return p;
  if (*p == '\r' && p + 1 < end && p[1] == '\n') ++p;
  return p + 1;
}

}  // namespace

bool QuotesOnlyAround(std::string_view line) {
  for (std::size_t from = 0;;) {
    const std::size_t comma = std::min(line.find(',', from), line.size());
    const std::string_view field = line.substr(from, comma - from);
    const std::size_t quotes = static_cast<std::size_t>(std::count(field.begin(), field.end(), '"'));
    if (quotes != 0 && (quotes != 2 || field.size() < 2 || field.front() != '"' || field.back() != '"')) return false;
    if (comma == line.size()) return true;
    from = comma + 1;
  }
}

namespace {

// What the records of a stretch of the text hold.
struct Stretch {
  std::size_t records = 0;
  std::size_t widest = 1;
  char quoted = 0;
};

// Scans the records of text[from, to), from a record's start, as
// ScanInOrder does: false when one of them is broken or runs past `to`.
bool ScanStretch(const char* data, std::size_t size, std::size_t from, std::size_t to, Stretch& out) {
  std::size_t at = from;
  while (at < to) {
    ++out.records;
    std::size_t fields = 1;
    for (;;) {
      if (at < size && data[at] == '"') {
        out.quoted = 1;
        for (++at;;) {
          const void* q = std::memchr(data + at, '"', size - at);
          if (q == nullptr) return false;
          at = static_cast<std::size_t>(static_cast<const char*>(q) - data) + 1;
          if (at < size && data[at] == '"') {
            ++at;
            continue;
          }
          break;
        }
        if (at < size && !EndsField(data[at])) return false;
      } else {
        for (; at < size && !EndsField(data[at]); ++at)
          if (data[at] == '"') out.quoted = 1;
      }
      if (at == size || data[at] != ',') break;
      ++fields;
      ++at;
    }
    out.widest = std::max(out.widest, fields);
    if (at < size) at = static_cast<std::size_t>(PastBreak(data + at, data + size) - data);
  }
  return at == to;
}

}  // namespace

// The records one after another from the text's start, which also names the
// line of a broken one.
Records ScanInOrder(std::string_view text, const vcl::AnsiString& fileName) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  const std::vector<std::size_t> targets = CutIntoParts(size).begin;
  const std::size_t lastTarget = targets.size() - 1;
  const auto fail = [&](std::size_t line, const char* what) {
    throw vcl::EStreamError("Cannot load file " + fileName + ": line " + std::to_string(line) + " " + what);
  };
  // The line breaks in [from, to), for the line that an error names.
  const auto breaks = [&](std::size_t from, std::size_t to) {
    std::size_t count = 0;
    for (std::size_t i = from; i < to; ++i) count += data[i] == '\n' || (data[i] == '\r' && data[i + 1] != '\n');
    return count;
  };

  Records out;
  std::size_t target = 1, line = 1, at = 0, widest = 1;
  while (at < size) {
    // A record starts here; a part starts with the first record at or past
    // its place.
    if (out.counts.empty() || (target < lastTarget && at >= targets[target])) {
      out.parts.begin.push_back(at);
      out.counts.push_back(0);
      out.quoted.push_back(0);
      while (target < lastTarget && targets[target] <= at) ++target;
    }
    const std::size_t record = at;
    ++out.counts.back();
    std::size_t fields = 1;
    for (;;) {
      if (at < size && data[at] == '"') {
        out.quoted.back() = 1;
        const std::size_t opened = line;
        for (++at;;) {
          const void* q = std::memchr(data + at, '"', size - at);
          if (q == nullptr) fail(opened, "has a quote that is never closed");
          const auto closing = static_cast<std::size_t>(static_cast<const char*>(q) - data);
          line += breaks(at, closing);
          at = closing + 1;
          if (at < size && data[at] == '"') {
            ++at;
            continue;
          }
          break;
        }
        if (at < size && !EndsField(data[at])) fail(line, "has text after the closing quote of a field");
      } else {
        for (; at < size && !EndsField(data[at]); ++at)
          if (data[at] == '"') out.quoted.back() = 1;
      }
      if (at == size || data[at] != ',') break;
      ++fields;
      ++at;
    }
    widest = std::max(widest, fields);
    if (record == 0) RecordFields(data, data + size, out.headings, std::string::npos);
    if (at < size) {
      at = static_cast<std::size_t>(PastBreak(data + at, data + size) - data);
      ++line;
    }
  }
  if (out.counts.empty()) {
    out.parts.begin.push_back(0);
    out.counts.push_back(0);
    out.quoted.push_back(0);
  }
  out.parts.begin.push_back(size);
  if (!out.headings.empty()) out.headings.erase(out.headings.begin());
  out.widest = widest > 1'000'000 ? 1'000'000 : static_cast<int>(widest);
  return out;
}

int DataFieldsOfRecords(const Records& records) {
  const std::vector<std::string>& headings = records.headings;
  constexpr auto kResults = static_cast<std::size_t>(layout::kResultColumns);
  const bool saved = headings.size() > kResults && std::equal(layout::kResultHeadings.begin(),
                                                              layout::kResultHeadings.end(), headings.end() - kResults);
  return saved ? records.widest - layout::kResultColumns : records.widest;
}

Records ScanRecords(std::string_view text, const vcl::AnsiString& fileName) {
  // On all cores: a part's first record starts after the first line break
  // in it that an even count of quotes before it leaves outside quotes.
  // That holds where every quote belongs to a quoted field; each part's
  // records are then scanned from there, and must end where the next part's
  // begin. Where they do not (a quote inside an unquoted field, a broken
  // field) the text is scanned again in order, which says what is wrong.
  const char* const data = text.data();
  const std::size_t size = text.size();
  const std::vector<std::size_t> targets = CutIntoParts(size).begin;
  const std::size_t partCount = targets.size() - 1;
  const std::size_t threads = vcl::HardwareThreads();
  std::vector<std::size_t> quotes(partCount);
  vcl::ParallelFor(
      partCount,
      [&](std::size_t p) {
        quotes[p] = static_cast<std::size_t>(std::count(data + targets[p], data + targets[p + 1], '"'));
      },
      threads);
  std::vector<std::size_t> starts(partCount + 1, size);
  starts[0] = 0;
  std::vector<char> odd(partCount, 0);
  for (std::size_t p = 1; p < partCount; ++p) odd[p] = static_cast<char>((odd[p - 1] + quotes[p - 1]) % 2);
  vcl::ParallelFor(
      partCount - 1,
      [&](std::size_t q) {
        const std::size_t p = q + 1;
        bool inside = odd[p] != 0;
        for (std::size_t i = targets[p]; i < targets[p + 1]; ++i) {
          if (data[i] == '"') {
            inside = !inside;
          } else if (!inside && (data[i] == '\n' || data[i] == '\r')) {
            starts[p] = static_cast<std::size_t>(PastBreak(data + i, data + size) - data);
            return;
          }
        }
      },
      threads);
  // A part that no record starts in goes to the one before it.
  for (std::size_t p = partCount - 1; p >= 1; --p) starts[p] = std::min(starts[p], starts[p + 1]);
  std::vector<Stretch> stretches(partCount);
  std::atomic<bool> fits{true};
  vcl::ParallelFor(
      partCount,
      [&](std::size_t p) {
        if (fits.load(std::memory_order_relaxed) && !ScanStretch(data, size, starts[p], starts[p + 1], stretches[p]))
          fits.store(false, std::memory_order_relaxed);
      },
      threads);
  if (!fits.load()) return ScanInOrder(text, fileName);

  Records out;
  std::size_t widest = 1;
  for (std::size_t p = 0; p < partCount; ++p) {
    if (stretches[p].records == 0 && p > 0) continue;
    out.parts.begin.push_back(starts[p]);
    out.counts.push_back(stretches[p].records);
    out.quoted.push_back(stretches[p].quoted);
    widest = std::max(widest, stretches[p].widest);
  }
  out.parts.begin.push_back(size);
  if (size > 0) {
    RecordFields(data, data + size, out.headings, std::string::npos);
    out.headings.erase(out.headings.begin());
  }
  out.widest = widest > 1'000'000 ? 1'000'000 : static_cast<int>(widest);
  return out;
}

void QuotedRowFiller::Fill(vcl::bulk::RowBuilder& rows, std::size_t from, std::size_t to, int row) const {
  const char* const data = text_.data();
  const char* const end = data + text_.size();
  const char* const stop = data + to;
  std::string scratch;
  std::vector<std::string> headings;
  for (const char* p = data + from; p < stop; ++row) {
    if (row == 0) {
      // The heading's fields, then "Row #" in column 0 and the results'
      // headings in theirs.
      p = RecordFields(p, end, headings, static_cast<std::size_t>(cols_));
      const int firstResult = layout::FirstResultColumn(cols_);
      headings.resize(std::max(headings.size(), static_cast<std::size_t>(firstResult + layout::kResultColumns)));
      headings[layout::kRowNumberColumn] = layout::kRowNumberHeading;
      for (int k = 0; k < layout::kResultColumns; ++k)
        headings[static_cast<std::size_t>(firstResult + k)] = layout::kResultHeadings[static_cast<std::size_t>(k)];
      for (const std::string& cell : headings) rows.Cell(cell);
    } else {
      rows.NumberCell();
      for (int col = 1;; ++p) {
        std::string_view value;
        p = NextField(p, end, scratch, value);
        if (col < cols_) {
          rows.Cell(value.empty() ? std::string_view(" ") : value);
          ++col;
        }
        if (p == end || *p != ',') break;
      }
    }
    rows.EndRow();
    p = PastBreak(p, end);
  }
}

}  // namespace load
