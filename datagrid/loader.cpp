#include "datagrid/loader.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>


#include "datagrid/columnwidths.h"
#include "datagrid/layout.h"
#include "vcl/grids.h"
#include "rtl/classes.h"
#include "rtl/memory.h"
#include "rtl/parallel.h"
#include "vcl/stdctrls.h"

using vcl::AnsiString;
using vcl::TStringGrid;
using vcl::TStringList;
using vcl::TStrings;

namespace {

using layout::kFirstResultColumn;
using layout::kResultHeadings;
// The columns the heading row fills; a narrower grid is loaded line by line.
constexpr int kColumnsFilled = kFirstResultColumn + layout::kResultColumns;

// Whether the line breaks at text[i]: an LF, or a CR that no LF follows (a CR
// LF is one break, at its LF). text[size] is the string's terminating NUL.
inline bool BreaksAt(const char* text, std::size_t i) {
  return text[i] == '\n' || (text[i] == '\r' && text[i + 1] != '\n');
}

// Where the text's lines are cut into parts of roughly equal size, each part
// holding the lines that start inside it.
struct Parts {
  std::vector<std::size_t> begin;  // where each part starts; one more: the text's end
  std::vector<int> firstRows;     // the row of each part's first line; one more: the line count
};

// Lines end at CR LF, LF or CR; a break at the very end starts no further
// line. A line starts at 0 (in a non-empty text) and after every break.
std::size_t CountLinesStartingIn(const char* text, std::size_t size, std::size_t from, std::size_t to) {
  std::size_t count = from == 0 && to > 0 ? 1 : 0;
  // Starts at q in [max(from, 1), to): a break at q - 1.
  const std::size_t first = from == 0 ? 0 : from - 1;
  const std::size_t last = std::min(to, size) == 0 ? 0 : std::min(to, size) - 1;  // breaks before this
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  // Without branches and in byte-wide counts, so that the compiler counts
  // many bytes at a time; a block of 255 bytes cannot overflow its count.
  for (std::size_t i = first; i < last;) {
    const std::size_t stop = std::min(last, i + 255);
    std::uint8_t block = 0;
    for (; i < stop; ++i)
      block = static_cast<std::uint8_t>(block + ((bytes[i] == '\n') | ((bytes[i] == '\r') & (bytes[i + 1] != '\n'))));
    count += block;
  }
  return count;
}

// Every cell of the text's line-by-line fill: row 0 from the heading line,
// row r from line r with its row number. The grid's columns take fields up to
// their count; an empty field is " ".
class RowFiller {
 public:
  RowFiller(std::string_view text, int cols) : text_(text), cols_(cols) {}

  // Fills the rows of the lines starting in [from, to), the first one row `row`.
  void Fill(vcl::CellStore::RowBuilder& rows, std::size_t from, std::size_t to, int row) const {
    const char* const data = text_.data();
    const std::size_t size = text_.size();
    std::size_t at = from;
    if (at > 0 && !BreaksAt(data, at - 1)) {
      while (at < to && !BreaksAt(data, at)) ++at;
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

 private:
  // The fields of a line after its row number, into columns 1 on; gives the
  // line's end.
  const char* Fields(vcl::CellStore::RowBuilder& rows, const char* p, const char* end) const {
    int col = 1;
    const char* field = p;
    for (;; ++p) {
      const char ch = p < end ? *p : '\n';
      if (ch != ',' && ch != '\n' && ch != '\r') continue;
      if (col < cols_) {
        const auto length = static_cast<std::size_t>(p - field);
        rows.Cell(length == 0 ? std::string_view(" ") : std::string_view(field, length));
        ++col;
      }
      if (ch != ',') return std::min(p, end);
      field = p + 1;
    }
  }

  // The heading line: its quotes taken out, its fields in columns 1 on, then
  // "Row #" in column 0 and the results' headings in theirs.
  const char* Heading(vcl::CellStore::RowBuilder& rows, const char* p, const char* end) const {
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
    if (cells.size() < static_cast<std::size_t>(kColumnsFilled)) cells.resize(kColumnsFilled);
    cells[layout::kRowNumberColumn] = layout::kRowNumberHeading;
    for (int k = 0; k < layout::kResultColumns; ++k)
      cells[static_cast<std::size_t>(kFirstResultColumn + k)] = kResultHeadings[static_cast<std::size_t>(k)];
    for (const std::string_view cell : cells) rows.Cell(cell);
    return lineEnd;
  }

  std::string_view text_;
  int cols_;
};

// The rows as the line-by-line path writes them: each line through its row
// list, then the headings and the row numbers. For grids too narrow for the
// headings, where that path fails halfway, and for an empty file.
void LoadLineByLine(TStringGrid& grid, vcl::TLabel& numRows, std::string_view text,
                    const LoadProgress& progress) {
  TStringList lines;
  lines.SetText(text);
  const int n = lines.Count();
  grid.SetRowCount(n);
  numRows.SetCaption(std::to_string(std::max(n - 1, 0)));

  AnsiString line;
  for (int i = 0; i < n; ++i) {
    if (progress && i % LoadProgressLines == 0) progress(i, n);
    // The leading comma puts an empty first field into column 0, so that field
    // k of the line lands in column k.
    line.assign(1, ',');
    line += lines.View(i);
    if (i == 0) std::erase(line, '"');
    SplitDelimited(grid.Rows(i), line, ",");
  }
  if (progress) progress(n, n);

  grid.SetCells(layout::kRowNumberColumn, 0, layout::kRowNumberHeading);
  for (int k = 0; k < layout::kResultColumns; ++k)
    grid.SetCells(kFirstResultColumn + k, 0, kResultHeadings[static_cast<std::size_t>(k)]);
  for (int r = 1; r < n; ++r) grid.SetCells(layout::kRowNumberColumn, r, std::to_string(r));
}

// The byte order mark of UTF-8, which the text starts after.
constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// The encoding that a text's first bytes mark as UTF-16 or UTF-32, or null.
const char* WideEncodingOf(std::string_view start) {
  struct Mark {
    std::string_view bytes;
    const char* encoding;
  };
  static constexpr Mark kMarks[] = {
      {std::string_view("\xFF\xFE\0\0", 4), "UTF-32 (little-endian)"},
      {std::string_view("\0\0\xFE\xFF", 4), "UTF-32 (big-endian)"},
      {"\xFF\xFE", "UTF-16 (little-endian)"},
      {"\xFE\xFF", "UTF-16 (big-endian)"},
  };
  for (const Mark& mark : kMarks)
    if (start.starts_with(mark.bytes)) return mark.encoding;
  return nullptr;
}

// Refuses text that is not single-byte: UTF-16 and UTF-32 by their byte order
// marks. Gives the text without a UTF-8 byte order mark and from its first NUL
// on; a file that holds nothing before a NUL is refused.
std::string_view TextOf(std::string_view all, const AnsiString& fileName) {
  if (const char* encoding = WideEncodingOf(all))
    throw vcl::EStreamError("Cannot load file " + fileName + ": it is " + encoding +
                            " text; save it as UTF-8 or as single-byte text");
  std::string_view result = all;
  if (result.starts_with(kUtf8Mark)) result.remove_prefix(kUtf8Mark.size());
  const std::size_t nul = result.find('\0');
  if (nul == 0)
    throw vcl::EStreamError("Cannot load file " + fileName + ": it begins with a zero byte, so it holds no text");
  return result.substr(0, nul);
}

// Cuts a text of `size` bytes into parts of roughly equal size, on all cores,
// at most kMostPartBytes each.
Parts CutIntoParts(std::size_t size) {
  constexpr std::size_t kPartBytes = std::size_t{1} << 19;
  constexpr std::size_t kMostPartBytes = std::size_t{4} << 20;
  const std::size_t threads = vcl::HardwareThreads();
  const std::size_t partCount =
      std::max(std::clamp<std::size_t>(size / kPartBytes, 1, 8 * threads), (size + kMostPartBytes - 1) / kMostPartBytes);
  Parts parts;
  parts.begin.resize(partCount + 1);
  for (std::size_t p = 0; p <= partCount; ++p) parts.begin[p] = size * p / partCount;
  return parts;
}

// The line count, once the parts' are known; a file the grid cannot hold is
// refused before anything is built or changed.
int CountOfLines(const TStringGrid& grid, const AnsiString& fileName, const std::vector<std::size_t>& counts) {
  std::size_t lines = 0;
  for (const std::size_t count : counts) lines += count;
  if (lines > static_cast<std::size_t>(grid.RowCapacity())) {
    throw vcl::EInvalidGridOperation("Cannot load file " + fileName + ": it has " + std::to_string(lines) +
                                     " lines, more than the " + std::to_string(grid.RowCapacity()) +
                                     " rows the grid can hold");
  }
  return static_cast<int>(lines);
}

// Builds the grid's n rows, part p's counts[p] lines by fill(p, rows) on
// several threads at once; releaseText, once every part is built, lets go of
// what the parts read.
void BuildInParts(TStringGrid& grid, vcl::TLabel& numRows, Parts& parts, const std::vector<std::size_t>& counts,
                  int n, const std::function<void(std::size_t part, vcl::CellStore::RowBuilder& rows)>& fill,
                  const std::function<void()>& releaseText, const LoadProgress& progress) {
  const std::size_t partCount = counts.size();
  // Growing the grid (the view's bookkeeping for every new row) and the
  // label. When the grid holds no more than a chunk of rows, the rows are
  // built apart first and the text goes before the grid grows, so that the
  // text and the view's bookkeeping never take memory at once; the old rows
  // kept beside the new ones until the end cost nothing to speak of. A larger
  // grid grows first and has its rows rebuilt where they are.
  const auto grow = [&] {
    grid.SetRowCount(n);
    // An empty file has no data rows rather than -1 of them.
    numRows.SetCaption(std::to_string(n - 1));
  };
  const bool growAfter = grid.RowCount() <= vcl::CellStore::kChunkRows;
  if (!growAfter) grow();
  parts.firstRows.assign(partCount + 1, 0);
  for (std::size_t p = 0; p < partCount; ++p) parts.firstRows[p + 1] = parts.firstRows[p] + static_cast<int>(counts[p]);
  // A row's record takes about its line's bytes (a length for each comma
  // or break) and its count; its row number is not kept as text.
  std::vector<std::size_t> rowBytes(partCount);
  for (std::size_t p = 0; p < partCount; ++p)
    rowBytes[p] = counts[p] == 0 ? 0 : (parts.begin[p + 1] - parts.begin[p] + counts[p] - 1) / counts[p] + 3;
  // Progress is told on the calling thread alone, between the parts it
  // builds itself, of the lines of all parts built so far.
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> built{0};
  if (progress) progress(0, n);
  grid.BuildRows(
      parts.firstRows,
      [&](std::size_t p, vcl::CellStore::RowBuilder& rows) {
        fill(p, rows);
        const int count = static_cast<int>(counts[p]);
        const int done = built.fetch_add(count, std::memory_order_relaxed) + count;
        if (progress && done < n && std::this_thread::get_id() == caller) progress(done, n);
      },
      rowBytes, growAfter ? std::function<void()>([&] {
        releaseText();
        grow();
      })
                          : std::function<void()>());
  if (progress) progress(n, n);
  releaseText();
}

// The file read in one piece, on several threads at once.
void LoadWhole(TStringGrid& grid, vcl::TLabel& numRows, const AnsiString& fileName, const LoadProgress& progress) {
  // The file's text lives only as long as the rows are built, whatever
  // happens; a NUL follows it.
  vcl::FileText file = vcl::ReadFileText(fileName);
  const std::string_view text = TextOf(file.View(), fileName);

  // The lines are counted first, in parts on all cores.
  Parts parts = CutIntoParts(text.size());
  const std::size_t partCount = parts.begin.size() - 1;
  std::vector<std::size_t> counts(partCount);
  vcl::ParallelFor(
      partCount,
      [&](std::size_t p) {
        counts[p] = CountLinesStartingIn(text.data(), text.size(), parts.begin[p], parts.begin[p + 1]);
      },
      vcl::HardwareThreads());
  const int n = CountOfLines(grid, fileName, counts);
  if (n == 0 || grid.ColCount() < kColumnsFilled) {
    LoadLineByLine(grid, numRows, text, progress);
    return;
  }
  const RowFiller filler(text, grid.ColCount());
  BuildInParts(
      grid, numRows, parts, counts, n,
      [&](std::size_t p, vcl::CellStore::RowBuilder& rows) {
        filler.Fill(rows, parts.begin[p], parts.begin[p + 1], parts.firstRows[p]);
      },
      [&] { file.Release(); }, progress);
}

// What a part reads the file's bytes into, kept from part to part. Mapped
// apart from the heap, so that it goes back to the system when released and
// leaves the allocator's thresholds as they were.
class Piece {
 public:
  char* Room(std::size_t bytes) {
    if (bytes > buffer_.Size()) {
      buffer_.Release();
      buffer_ = vcl::MappedBuffer::Anonymous(bytes);
      if (!buffer_) throw vcl::EOutOfMemory();
    }
    return buffer_.Data();
  }
  void Release() noexcept { buffer_.Release(); }

 private:
  vcl::MappedBuffer buffer_;
};

// The file's bytes changed between the two readings.
struct FileChanged {};

// The file read in pieces, twice: each part reads the bytes of its lines where
// they are counted, and again where they are built, into memory of its own
// that serves part after part. No buffer the size of the file is made, whose
// pages the system would have to find and clear before it is filled, which on
// a virtual machine can cost as much as building the rows.
//
// Gives false when the file is anything but single-byte or UTF-8 text that
// holds no NUL and stays as it was while it is read: a byte order mark of
// UTF-16 or UTF-32, a NUL, a read that fails or comes short, a file that
// grows. It has then changed nothing, unless the file changed after its lines
// were counted: the rows are then left as a failed build leaves them. The
// file is read in one piece next, which raises what is wrong or loads the file
// as it is then.
bool LoadInPieces(TStringGrid& grid, vcl::TLabel& numRows, const AnsiString& fileName, const LoadProgress& progress) {
  const vcl::FilePieces file(fileName);
  // The text starts after a UTF-8 byte order mark.
  char head[4] = {};
  bool failed = false;
  const std::size_t headBytes = file.ReadAt(head, sizeof head, 0, failed);
  if (failed || headBytes < std::min(sizeof head, file.Size())) return false;
  const std::string_view start(head, headBytes);
  if (WideEncodingOf(start) != nullptr) return false;
  const std::size_t base = start.starts_with(kUtf8Mark) ? kUtf8Mark.size() : 0;
  if (file.Size() <= base) return false;
  const std::size_t size = file.Size() - base;

  const std::size_t threads = vcl::HardwareThreads();
  vcl::PerPart<Piece> pieces(threads);
  Parts parts = CutIntoParts(size);
  const std::size_t partCount = parts.begin.size() - 1;
  std::size_t mostPart = 0;
  for (std::size_t p = 0; p < partCount; ++p) mostPart = std::max(mostPart, parts.begin[p + 1] - parts.begin[p]);
  // How far past a part's end its last line is read at first, and then
  // further each time. A part's room holds the part and that much from the
  // first reading on.
  constexpr std::size_t kOver = std::size_t{64} << 10;
  // Text [from, to) into a piece's room; null when the file ends before `to`,
  // cannot be read or holds a NUL there.
  const auto read = [&](Piece& piece, std::size_t from, std::size_t to) -> const char* {
    char* const room = piece.Room(std::max(to - from, mostPart + 1 + kOver));
    bool readFailed = false;
    const std::size_t got = file.ReadAt(room, to - from, base + from, readFailed);
    if (readFailed || got < to - from || std::memchr(room, 0, got) != nullptr) return nullptr;
    return room;
  };
  // The byte before a part's first line tells whether a line starts there.
  const auto before = [](std::size_t begin) { return begin == 0 ? 0 : begin - 1; };

  // The lines are counted first, in parts on all cores.
  std::vector<std::size_t> counts(partCount);
  std::atomic<bool> plain{true};
  vcl::ParallelFor(
      partCount,
      [&](std::size_t p) {
        if (!plain.load(std::memory_order_relaxed)) return;
        const auto piece = pieces.Take();
        const std::size_t from = before(parts.begin[p]), to = parts.begin[p + 1];
        const char* const text = read(*piece, from, to);
        if (text == nullptr) {
          plain = false;
          return;
        }
        counts[p] = CountLinesStartingIn(text, to - from, parts.begin[p] - from, to - from);
      },
      threads);
  if (!plain) return false;
  // A file that grew since it was opened is read in one piece.
  char more = 0;
  if (file.ReadAt(&more, 1, file.Size(), failed) != 0 || failed) return false;
  const int n = CountOfLines(grid, fileName, counts);

  // Each part reads its lines again, from the byte before the first to the
  // break that ends the last one and the byte after it (a CR may be one half
  // of a CR LF), or to the text's end; the lines must be the ones counted.
  const int cols = grid.ColCount();
  try {
    BuildInParts(
        grid, numRows, parts, counts, n,
        [&](std::size_t p, vcl::CellStore::RowBuilder& rows) {
          const auto piece = pieces.Take();
          const std::size_t from = before(parts.begin[p]), to = parts.begin[p + 1];
          std::size_t end = std::min(size, to + kOver);
          const char* text = nullptr;
          for (;;) {
            text = read(*piece, from, end);
            if (text == nullptr) throw FileChanged{};
            const char* const last = std::find_if(text + (to - 1 - from), text + (end - from),
                                                  [](char c) { return c == '\n' || c == '\r'; });
            if (end == size || last + 1 < text + (end - from)) break;
            end = std::min(size, end + std::max(kOver, end - from));
          }
          const std::size_t length = end - from;
          if (CountLinesStartingIn(text, length, parts.begin[p] - from, to - from) != counts[p]) throw FileChanged{};
          RowFiller(std::string_view(text, length), cols).Fill(rows, parts.begin[p] - from, to - from, parts.firstRows[p]);
        },
        [&] { pieces.ForEach([](Piece& piece) { piece.Release(); }); }, progress);
  } catch (const FileChanged&) {
    return false;
  }
  return true;
}

}  // namespace

void LoadDataFile(TStringGrid& grid, vcl::TLabel& numRows, const AnsiString& fileName,
                  const LoadProgress& progress) {
  // A grid too narrow for the headings is loaded line by line, from the whole
  // text.
  if (grid.ColCount() < kColumnsFilled || !LoadInPieces(grid, numRows, fileName, progress))
    LoadWhole(grid, numRows, fileName, progress);
  grid.SetRowHeights(0, 17);
  FitColumnWidths(grid);
}

void SplitDelimited(TStrings& target, const AnsiString& text, const AnsiString& delimiter) {
  // An empty delimiter would never advance.
  if (delimiter.empty()) throw vcl::Exception("The delimiter must not be empty");

  target.BeginUpdate();
  struct EndUpdate {
    TStrings& list;
    ~EndUpdate() { list.EndUpdate(); }
  } endUpdate{target};

  target.Clear();
  const std::size_t d = delimiter.size();
  const std::string_view all(text);
  if (d == 1) {
    // With one byte as delimiter, the appended one is simply the end of text.
    // Fields are short: a plain scan finds their ends sooner than a search call.
    const char* from = all.data();
    const char* const end = from + all.size();
    for (;;) {
      const char* p = std::find(from, end, delimiter[0]);
      target.Add(std::string_view(from, static_cast<std::size_t>(p - from)));
      if (p == end) return;
      from = p + 1;
    }
  }
  // work is consumed from the front; `from` marks how much of it is gone.
  const AnsiString work = text + delimiter;
  std::size_t from = 0;
  while (from < work.size()) {
    const std::size_t p = work.find(delimiter, from);
    if (p == AnsiString::npos) {
      // Only a delimiter that overlaps itself can leave a rest without one
      // (";;" after "a;"): that rest gives one empty field per d - 1 bytes.
      target.Add(AnsiString());
      from += d - 1;
      continue;
    }
    target.Add(work.substr(from, p - from));
    from = p + d;
  }
}
