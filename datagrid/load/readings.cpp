#include "datagrid/load/readings.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "datagrid/layout.h"
#include "datagrid/load/field_count.h"
#include "datagrid/load/line_by_line.h"
#include "datagrid/load/parts.h"
#include "datagrid/load/quoted.h"
#include "datagrid/load/row_filler.h"
#include "datagrid/load/text_checks.h"
#include "rtl/classes.h"
#include "rtl/files.h"
#include "rtl/memory.h"
#include "rtl/parallel.h"
#include "vcl/stdctrls.h"
#include "vcl/stringgrid/bulk.h"
#include "vcl/stringgrid/stringgrid.h"
#include "vcl/system.h"

namespace load {
namespace {

// Builds the grid's n rows, part p's counts[p] lines by fill(p, rows) on
// several threads at once; releaseText, once every part is built, lets go of
// what the parts read. allBuilt, if given, runs once every part is built and
// before the rows take the grid's: what it raises leaves the grid as it was.
void BuildInParts(vcl::TStringGrid& grid, vcl::TLabel& numRows, Parts& parts, const std::vector<std::size_t>& counts,
                  int n, const std::function<void(std::size_t part, vcl::bulk::RowBuilder& rows)>& fill,
                  const std::function<void()>& releaseText, const LoadProgress& progress,
                  const std::function<void()>& allBuilt = {}) {
  const std::size_t partCount = counts.size();
  // Growing the grid (the view's bookkeeping for every new row) and the
  // label. The rows are built apart first and the text goes before the grid
  // grows, so that the text and the view's bookkeeping never take memory at
  // once. The old rows stay beside the new ones until the end: a part that
  // fails, or finds the file changed, leaves the grid, its rows, cells and
  // label, as they were.
  const auto grow = [&] {
    grid.SetRowCount(n);
    // An empty file has no data rows rather than -1 of them.
    numRows.SetCaption(std::to_string(n - 1));
  };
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
  vcl::bulk::BuildRows(
      grid, parts.firstRows,
      [&](std::size_t p, vcl::bulk::RowBuilder& rows) {
        fill(p, rows);
        const int count = static_cast<int>(counts[p]);
        const int done = built.fetch_add(count, std::memory_order_relaxed) + count;
        if (progress && done < n && std::this_thread::get_id() == caller) progress(done, n);
      },
      rowBytes,
      [&] {
        if (allBuilt) allBuilt();
        releaseText();
        grow();
      });
  if (progress) progress(n, n);
  releaseText();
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
  // The room grown to at least `bytes`, keeping what it holds; it may move.
  char* Grown(std::size_t bytes) {
    if (!buffer_.Grow(bytes)) throw vcl::EOutOfMemory();
    return buffer_.Data();
  }
  void Release() noexcept { buffer_.Release(); }
  // Lets go of a room grown beyond `bytes` (for a long line), which the next
  // reading of that line may make in another piece.
  void ReleaseBeyond(std::size_t bytes) noexcept {
    if (buffer_.Size() > bytes) buffer_.Release();
  }

 private:
  vcl::MappedBuffer buffer_;
};

// An opened file's grid: a column for each of its `dataFields`, of a widest
// line of `widest` fields. A file of more data fields than the grid can show
// is refused before anything changes: the fields beyond would be dropped
// without a word, and lost for good when the results are saved.
void LayOutColumns(vcl::TStringGrid& grid, const vcl::AnsiString& fileName, int widest, int dataFields) {
  if (dataFields > layout::kMostDataFields)
    throw vcl::EStreamError("Cannot load file " + fileName + ": its widest line has " + std::to_string(widest) +
                            " fields, more than the " + std::to_string(layout::kMostDataFields) + " the grid can hold");
  grid.SetColCount(layout::ColumnsForFields(dataFields));
}

// LayOutColumns for a file cut into the stretches `commas` counted, whose
// text starts with `start`.
void LayOut(vcl::TStringGrid& grid, const vcl::AnsiString& fileName, const std::vector<PartCommas>& commas,
            std::string_view start) {
  const int widest = WidestOf(commas);
  LayOutColumns(grid, fileName, widest, DataFieldsFor(widest, start));
}

// An opened file's text that holds quotes, built by its records: the parts
// that hold no quote line by line as any other text, the others field by
// field.
void LoadRecords(vcl::TStringGrid& grid, vcl::TLabel& numRows, const vcl::AnsiString& fileName, std::string_view text,
                 const std::function<void()>& releaseText, const LoadProgress& progress) {
  Records records = ScanRecords(text, fileName);
  const int n = CheckedLineCount(grid, fileName, records.counts);
  LayOutColumns(grid, fileName, records.widest, DataFieldsOfRecords(records));
  const RowFiller lines(text, grid.ColCount());
  const QuotedRowFiller quoted(text, grid.ColCount());
  const Parts& parts = records.parts;
  BuildInParts(
      grid, numRows, records.parts, records.counts, n,
      [&](std::size_t p, vcl::bulk::RowBuilder& rows) {
        if (records.quoted[p] != 0)
          quoted.Fill(rows, parts.begin[p], parts.begin[p + 1], parts.firstRows[p]);
        else
          lines.Fill(rows, parts.begin[p], parts.begin[p + 1], parts.firstRows[p]);
      },
      releaseText, progress);
}

}  // namespace

// The file read in one piece, on several threads at once.
void LoadWhole(vcl::TStringGrid& grid, vcl::TLabel& numRows, const vcl::AnsiString& fileName,
               const LoadProgress& progress, std::size_t leastSize, FileKind kind,
               const std::function<void()>& afterRead) {
  // The file's text lives only as long as the rows are built, whatever
  // happens; a NUL follows it.
  vcl::FileText file = vcl::ReadFileOnAllCores(fileName, afterRead);
  // A file written to while it was read may be part one version and part
  // another; one shorter than an earlier reading found it may end in a line
  // cut short.
  if (file.Changed() || file.OpenedSize() < leastSize)
    throw vcl::EStreamError("Cannot load file " + fileName + ": the file changed while it was read");
  const bool opened = kind == FileKind::kOpened;
  const std::string_view text = opened ? OpenedTextOf(file.View(), fileName) : TextOf(file.View(), fileName);
  const std::size_t headingEnd = std::min(text.find_first_of("\r\n"), text.size());
  if (opened &&
      (!QuotesOnlyAround(text.substr(0, headingEnd)) || text.find('"', headingEnd) != std::string_view::npos)) {
    LoadRecords(
        grid, numRows, fileName, text, [&] { file.Release(); }, progress);
    return;
  }

  // The lines are counted first, in parts on all cores, and an opened file's
  // commas.
  Parts parts = CutIntoParts(text.size());
  const std::size_t partCount = parts.begin.size() - 1;
  std::vector<std::size_t> counts(partCount);
  std::vector<PartCommas> commas(opened ? partCount : 0);
  vcl::ParallelFor(
      partCount,
      [&](std::size_t p) {
        counts[p] = CountLinesStartingIn(text.data(), text.size(), parts.begin[p], parts.begin[p + 1]);
        if (opened) commas[p] = CommasOf(text.data() + parts.begin[p], parts.begin[p + 1] - parts.begin[p]);
      },
      vcl::HardwareThreads());
  const int n = CheckedLineCount(grid, fileName, counts);
  if (opened) LayOut(grid, fileName, commas, text);
  if (n == 0 || grid.ColCount() < layout::kDataGridColumns) {
    LoadLineByLine(grid, numRows, text, progress);
    return;
  }
  const RowFiller filler(text, grid.ColCount());
  BuildInParts(
      grid, numRows, parts, counts, n,
      [&](std::size_t p, vcl::bulk::RowBuilder& rows) {
        filler.Fill(rows, parts.begin[p], parts.begin[p + 1], parts.firstRows[p]);
      },
      [&] { file.Release(); }, progress);
}

// The file read in pieces, twice: each part reads the bytes of its lines where
// they are counted, and again where they are built, into memory of its own
// that serves part after part. No buffer the size of the file is made, whose
// pages the system would have to find and clear before it is filled, which on
// a virtual machine can cost as much as building the rows.
//
// Both readings of a part read the same stretch of the file, from the byte
// before its first line to past the break that ends its last one, and sum its
// bytes: the rows are built only from bytes that the second reading found as
// the first did. As every part's first reading is done before any part's
// second, a file written to once while it is read differs between the two
// readings of some part, whichever part was read when.
PiecesOutcome LoadInPieces(vcl::TStringGrid& grid, vcl::TLabel& numRows, const vcl::AnsiString& fileName,
                           const LoadProgress& progress, FileKind kind) {
  const vcl::FilePieces file(fileName);
  const PiecesOutcome gaveUp{false, 0}, changed{false, file.Size()};
  // The text starts after a UTF-8 byte order mark.
  char head[4] = {};
  bool failed = false;
  const std::size_t headBytes = file.ReadAt(head, sizeof head, 0, failed);
  if (failed) return gaveUp;
  if (headBytes < std::min(sizeof head, file.Size())) return changed;
  const std::string_view start(head, headBytes);
  if (WideEncodingOf(start) != nullptr) return gaveUp;
  const std::size_t base = start.starts_with(kUtf8Mark) ? kUtf8Mark.size() : 0;
  if (file.Size() <= base) return gaveUp;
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
  constexpr std::size_t kFirstOver = std::size_t{4} << 10;
  constexpr std::size_t kOver = std::size_t{64} << 10;
  // The byte before a part's first line tells whether a line starts there.
  const auto before = [](std::size_t begin) { return begin == 0 ? 0 : begin - 1; };
  // What a reading of a part found wrong with the file.
  // An opened file with quotes is read whole, by its records.
  enum class Fault { kNone, kNotPlain, kChanged, kQuoted };
  struct Stretch {
    const char* text = nullptr;
    std::size_t length = 0;
  };
  // Part p's stretch into a piece's room: from the byte before its first
  // line to the break that ends its last one and the byte after it (a CR may
  // be one half of a CR LF), or to the text's end. A part that no line starts
  // in, inside a line longer than the part, reads no further than at first:
  // only the part that holds the line's start reads the line whole.
  const auto readPart = [&](Piece& piece, std::size_t p, Fault& fault) -> Stretch {
    const std::size_t from = before(parts.begin[p]), to = parts.begin[p + 1];
    std::size_t end = std::min(size, to + kFirstOver);
    // The stretch's first `had` bytes are in the room already: each further
    // reading reads on from there into the room grown, keeping them.
    char* room = piece.Room(std::max(end - from, mostPart + 1 + kOver));
    for (std::size_t had = 0;;) {
      if (had > 0) room = piece.Grown(end - from + 1);
      bool readFailed = false;
      const std::size_t got = file.ReadAt(room + had, end - from - had, base + from + had, readFailed);
      if (readFailed || std::memchr(room + had, 0, got) != nullptr) {
        fault = Fault::kNotPlain;
        return {};
      }
      if (got < end - from - had) {
        fault = Fault::kChanged;
        return {};
      }
      const auto isBreak = [](char c) { return c == '\n' || c == '\r'; };
      // A line starts in [begin, to) only after a break in [from, to - 1).
      if (had == 0 && parts.begin[p] != 0 && std::none_of(room, room + (to - 1 - from), isBreak))
        return {room, end - from};
      // No break before the last byte of what was read before: a break there
      // may be the CR of a CR LF.
      const std::size_t look = std::max(to - 1 - from, had == 0 ? 0 : had - 1);
      const char* const last = std::find_if(room + look, room + (end - from), isBreak);
      if (end == size || last + 1 < room + (end - from)) return {room, end - from};
      had = end - from;
      end = std::min(size, end + std::max(kOver, end - from));
    }
  };

  // The lines are counted first, in parts on all cores, and each part's
  // bytes summed; an opened file's commas are counted from each part's own
  // bytes, and its heading line kept.
  const bool opened = kind == FileKind::kOpened;
  std::vector<PartCommas> commas(opened ? partCount : 0);
  std::string heading;
  std::vector<std::size_t> counts(partCount);
  std::vector<std::size_t> lengths(partCount);
  std::vector<std::uint64_t> sums(partCount);
  std::atomic<int> fault{static_cast<int>(Fault::kNone)};
  const auto faulted = [&] { return static_cast<Fault>(fault.load(std::memory_order_relaxed)); };
  const auto outcome = [&](Fault f) { return f == Fault::kChanged ? changed : gaveUp; };
  vcl::ParallelFor(
      partCount,
      [&](std::size_t p) {
        if (faulted() != Fault::kNone) return;
        const auto piece = pieces.Take();
        Fault mine = Fault::kNone;
        const Stretch stretch = readPart(*piece, p, mine);
        if (mine != Fault::kNone) {
          int none = static_cast<int>(Fault::kNone);
          fault.compare_exchange_strong(none, static_cast<int>(mine));
          return;
        }
        const std::size_t from = before(parts.begin[p]);
        if (opened) {
          // A quote beyond the heading, or one in it that is more than a
          // pair around a field, takes the reading by records.
          const char* const own = stretch.text + (parts.begin[p] - from);
          const std::size_t ownLength = parts.begin[p + 1] - parts.begin[p];
          std::size_t plainFrom = 0;
          if (p == 0) {
            const std::string_view all(stretch.text, stretch.length);
            heading = all.substr(0, std::min(all.find_first_of("\r\n"), all.size()));
            plainFrom = QuotesOnlyAround(heading) ? std::min(heading.size(), ownLength) : 0;
          }
          if (std::memchr(own + plainFrom, '"', ownLength - plainFrom) != nullptr) {
            int none = static_cast<int>(Fault::kNone);
            fault.compare_exchange_strong(none, static_cast<int>(Fault::kQuoted));
            return;
          }
          commas[p] = CommasOf(own, ownLength);
        }
        counts[p] =
            CountLinesStartingIn(stretch.text, stretch.length, parts.begin[p] - from, parts.begin[p + 1] - from);
        lengths[p] = stretch.length;
        sums[p] = Checksum(stretch.text, stretch.length);
      },
      threads);
  if (faulted() != Fault::kNone) return outcome(faulted());
  const std::size_t partRoom = vcl::PageRound(mostPart + 1 + kOver);
  pieces.ForEach([&](Piece& piece) { piece.ReleaseBeyond(partRoom); });
  // A file that grew since it was opened is read in one piece.
  char more = 0;
  if (file.ReadAt(&more, 1, file.Size(), failed) != 0 || failed) return changed;
  const int n = CheckedLineCount(grid, fileName, counts);
  if (opened) LayOut(grid, fileName, commas, heading);

  // Each part reads its stretch again and builds its rows from it, once it
  // holds the bytes it held at the first reading.
  const int cols = grid.ColCount();
  try {
    BuildInParts(
        grid, numRows, parts, counts, n,
        [&](std::size_t p, vcl::bulk::RowBuilder& rows) {
          const auto piece = pieces.Take();
          Fault mine = Fault::kNone;
          const Stretch stretch = readPart(*piece, p, mine);
          if (mine != Fault::kNone) throw mine;
          if (stretch.length != lengths[p] || Checksum(stretch.text, stretch.length) != sums[p]) throw Fault::kChanged;
          const std::size_t from = before(parts.begin[p]);
          RowFiller(std::string_view(stretch.text, stretch.length), cols)
              .Fill(rows, parts.begin[p] - from, parts.begin[p + 1] - from, parts.firstRows[p]);
        },
        [&] { pieces.ForEach([](Piece& piece) { piece.Release(); }); }, progress,
        [&] {
          // Written to, by its stamp, while it was read: its bytes are not
          // known to be of one version.
          if (!file.Unchanged()) throw Fault::kChanged;
        });
  } catch (const Fault f) {
    return outcome(f);
  }
  return {true, 0};
}

}  // namespace load
