// The widest text of every column: a quick pass that adds up each text's
// advances where no pair of characters strays from their sum, and otherwise a
// pass that bounds each text's width and measures only the texts that could be
// a column's widest; and the widths kept while a block is written.

#include "vcl/stringgrid/widest.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <new>
#include <span>
#include <string_view>
#include <thread>
#include <utility>

#include "rtl/ansistrings.h"
#include "rtl/parallel.h"
#include "vcl/stringgrid/canvas.h"
#include "vcl/stringgrid/measure.h"

namespace vcl {

namespace {

// The table's sum over a text's characters as a cell shows them under UTF-8:
// those of a valid UTF-8 text are the decoded ones (the table holds U+0000 to
// U+00FF; a text with any other character gives `beyond`, the mark of a text
// that is measured exactly); any other text is read byte for byte.
std::int64_t Utf8AdvanceSum(std::string_view text, const std::array<std::int64_t, 256>& advance, std::int64_t beyond) {
  std::int64_t sum = 0;
  if (IsAscii(text) || !IsValidUtf8(text)) {
    for (const char ch : text) sum += advance[static_cast<unsigned char>(ch)];
    return sum;
  }
  for (const char16_t c : AnsiToWide(text, TAnsiCharSet::Utf8)) {
    if (c > 0xFF) return beyond;
    sum += advance[c];
  }
  return sum;
}

// Marks the table's entries for the characters of a text, read as a cell shows it.
void MarkCharacters(std::string_view text, std::array<bool, 256>& marks, bool utf8) {
  if (utf8 && !IsAscii(text) && IsValidUtf8(text)) {
    for (const char16_t c : AnsiToWide(text, TAnsiCharSet::Utf8))
      if (c <= 0xFF) marks[c] = true;
    return;
  }
  for (const char ch : text) marks[static_cast<unsigned char>(ch)] = true;
}

// A text's sum in the quick pass, at or above kUnchecked when it is marked.
// Like every width here, it is that of the part of the text that can show.
// Nearly every text shows whole, so only a longer one costs the call that
// finds its shown part.
std::int64_t QuickSum(std::string_view text, const std::array<std::int64_t, 256>& advance) {
  std::int64_t sum = 0;
  for (const char ch : text.size() <= kShownCharacters ? text : ShownPart(text))
    sum += advance[static_cast<unsigned char>(ch)];
  return sum;
}

// A large grid has its font's pairs of printable ASCII measured at once, so
// that the quick pass finds its widths in one go (or a build adds them up as
// it writes the cells); a small one (the start-up's) measures only the pairs
// of the characters it holds, found by the scans of Find, which costs less
// than measuring all of them.
constexpr int kMeasureAllPairsFrom = 65536;

int QuickWidth(std::int64_t sum) { return static_cast<int>((sum + 32) >> 6); }

// The advances of the quick pass, which applies where no pair of characters
// strays from the sum of their advances: a text's width is then its sum,
// rounded. Under UTF-8 a byte above 0x7F marks its text's sum, as a character
// not yet known in the font or one that depends on its place marks it.
bool QuickAdvances(const FontMeasure& measure, bool utf8, std::array<std::int64_t, 256>& advance) {
  if (measure.PairBound() != 0) return false;
  advance = measure.Advances();
  if (utf8) std::fill(advance.begin() + 0x80, advance.end(), FontMeasure::kUnchecked);
  return true;
}

}  // namespace

std::vector<int> WidestTexts::Find(CellStore& store, const TCanvas& canvas) {
  const int cols = store.Cols();
  FontMeasure& measure = canvas.Measurer();
  // Columns that nothing has written to since the last call, in the same font,
  // keep the widths found then; only the others are measured.
  const bool reuse = font_ == &measure && widest_.size() == static_cast<std::size_t>(cols);
  std::vector<char> wanted(static_cast<std::size_t>(cols));
  bool anyWanted = false;
  for (int col = 0; col < cols; ++col) {
    wanted[static_cast<std::size_t>(col)] = !reuse || store.ColumnChanged(col);
    anyWanted |= wanted[static_cast<std::size_t>(col)] != 0;
  }
  if (!anyWanted) return widest_;

  struct Column {
    int lowest = 0;                         // the largest lower bound so far: the widest is at least this
    int known = 0;                          // the widest of the texts whose width is known
    std::vector<std::pair<int, int>> open;  // (row, upper bound) of texts still in question
    std::size_t pruneAt = 1024;
  };
  // What one scan of a range of rows found; texts that must be measured
  // exactly are measured afterwards, on this thread, as font metrics belong
  // to the GUI thread.
  struct Scan {
    std::vector<Column> columns;
    std::vector<std::pair<int, int>> exact;  // (col, row)
    std::array<bool, 256> fresh{};
    bool unchecked = false;
  };

  // The store is only read here, so large grids are scanned in slices on
  // several threads, each keeping its own findings, merged after.
  const std::size_t chunks = store.ChunkCount();
  constexpr std::size_t kChunksPerSlice = 512;  // 32,768 rows
  const std::size_t threads = HardwareThreads();
  const std::size_t slices = std::clamp<std::size_t>(chunks / kChunksPerSlice, 1, 4 * threads);
  const auto inSlices = [&](auto& perSlice, const auto& scanRange) {
    perSlice.resize(slices);
    try {
      ParallelFor(
          slices, [&](std::size_t i) { scanRange(perSlice[i], chunks * i / slices, chunks * (i + 1) / slices); },
          threads);
    } catch (const std::bad_alloc&) {
      // Threads take memory of their own: the calling one alone may manage.
      perSlice.clear();
      perSlice.resize(1);
      scanRange(perSlice[0], 0, chunks);
    }
  };

  if (store.Rows() >= kMeasureAllPairsFrom) measure.CheckPrintableAscii();

  const bool utf8 = AnsiCharSet() == TAnsiCharSet::Utf8;
  std::vector<int> widest(static_cast<std::size_t>(cols));
  const auto found = [&] {
    widest_ = widest;
    font_ = &measure;
    store.ClearChanges();
    return widest;
  };

  // When no pair of characters strays from the sum of their advances, a
  // text's width is its sum, and the widest of a column is its largest sum:
  // one addition a character and one comparison a cell. A text with a
  // character that is not yet known in the font, or that depends on its
  // place, marks its sum with a high bit, and the general scan below takes
  // over.
  if (std::array<std::int64_t, 256> quick; QuickAdvances(measure, utf8, quick)) {
    std::vector<std::vector<std::int64_t>> largest;
    inSlices(largest, [&](std::vector<std::int64_t>& sums, std::size_t firstChunk, std::size_t lastChunk) {
      sums.assign(static_cast<std::size_t>(cols), 0);
      store.ForEachCell(
          [&](int col, int, std::string_view text) {
            if (!wanted[static_cast<std::size_t>(col)]) return;
            std::int64_t& most = sums[static_cast<std::size_t>(col)];
            most = std::max(most, QuickSum(text, quick));
          },
          firstChunk, lastChunk);
    });
    bool exact = true;
    for (int col = 0; col < cols && exact; ++col) {
      std::int64_t most = 0;
      for (const std::vector<std::int64_t>& sums : largest) most = std::max(most, sums[static_cast<std::size_t>(col)]);
      exact = most < FontMeasure::kUnchecked;
      widest[static_cast<std::size_t>(col)] =
          wanted[static_cast<std::size_t>(col)] ? QuickWidth(most) : widest_[static_cast<std::size_t>(col)];
    }
    if (exact) return found();
  }

  for (int attempt = 0;; ++attempt) {
    const auto& advance = measure.Advances();
    std::array<std::int64_t, 256> scanAdvance = advance;
    if (utf8) std::fill(scanAdvance.begin() + 0x80, scanAdvance.end(), FontMeasure::kUnchecked);
    const std::int64_t pair = measure.PairBound();
    const auto scanRange = [&](Scan& scan, std::size_t firstChunk, std::size_t lastChunk) {
      scan.columns.assign(static_cast<std::size_t>(cols), Column{});
      store.ForEachCell(
          [&](int col, int row, std::string_view whole) {
            if (!wanted[static_cast<std::size_t>(col)]) return;
            const std::string_view text = ShownPart(whole);
            std::int64_t sum = 0;
            for (const char ch : text) sum += scanAdvance[static_cast<unsigned char>(ch)];
            // Under UTF-8 a byte above 0x7F is only a mark to read the text again.
            if (utf8 && sum >= FontMeasure::kUnchecked) sum = Utf8AdvanceSum(text, advance, FontMeasure::kPlaceBound);
            Column& column = scan.columns[static_cast<std::size_t>(col)];
            if (sum >= FontMeasure::kPlaceBound || (sum >= FontMeasure::kUnchecked && attempt > 0)) {
              scan.exact.emplace_back(col, row);
              return;
            }
            if (sum >= FontMeasure::kUnchecked) {
              scan.unchecked = true;
              MarkCharacters(text, scan.fresh, utf8);
              return;
            }
            const std::int64_t stray = pair * static_cast<std::int64_t>(text.size() - 1);
            const int lower = static_cast<int>((sum - stray + 32) >> 6);
            const int upper = static_cast<int>((sum + stray + 32) >> 6);
            column.lowest = std::max(column.lowest, lower);
            if (lower == upper) {
              column.known = std::max(column.known, lower);
            } else if (upper >= column.lowest) {
              column.open.emplace_back(row, upper);
              if (column.open.size() >= column.pruneAt) {
                std::erase_if(column.open, [&](const auto& entry) { return entry.second < column.lowest; });
                column.pruneAt = std::max<std::size_t>(1024, column.open.size() * 2);
              }
            }
          },
          firstChunk, lastChunk);
    };

    std::vector<Scan> scans;
    inSlices(scans, scanRange);

    Scan merged;
    merged.columns.assign(static_cast<std::size_t>(cols), Column{});
    for (Scan& scan : scans) {
      merged.unchecked |= scan.unchecked;
      for (int b = 0; b < 256; ++b)
        merged.fresh[static_cast<std::size_t>(b)] |= scan.fresh[static_cast<std::size_t>(b)];
      for (const auto& [col, row] : scan.exact) {
        Column& column = merged.columns[static_cast<std::size_t>(col)];
        const int width = measure.Exact(store.Cell(col, row));
        column.known = std::max(column.known, width);
        column.lowest = std::max(column.lowest, width);
      }
      for (int col = 0; col < cols; ++col) {
        Column& into = merged.columns[static_cast<std::size_t>(col)];
        Column& from = scan.columns[static_cast<std::size_t>(col)];
        into.lowest = std::max(into.lowest, from.lowest);
        into.known = std::max(into.known, from.known);
        into.open.insert(into.open.end(), from.open.begin(), from.open.end());
      }
    }

    if (merged.unchecked && attempt == 0) {
      // New characters: bring them into the pair bound and look again.
      measure.Check(merged.fresh);
      continue;
    }

    for (int col = 0; col < cols; ++col) {
      if (!wanted[static_cast<std::size_t>(col)]) {
        widest[static_cast<std::size_t>(col)] = widest_[static_cast<std::size_t>(col)];
        continue;
      }
      Column& column = merged.columns[static_cast<std::size_t>(col)];
      int best = column.known;
      for (const auto& [row, upper] : column.open)
        if (upper >= column.lowest && upper > best) best = std::max(best, measure.Exact(store.Cell(col, row)));
      widest[static_cast<std::size_t>(col)] = best;
    }
    return found();
  }
}

// While the rows are built, the quick pass's largest sum of each column is
// added up by the building threads (cellstore_detail::ColumnSums), each cell
// as it is written, row numbers included. With no text marked, those are the
// widths the quick pass would find, and they are kept for the next Find.
//
// A large build has the font's pairs of printable ASCII measured (as Find
// would have them), or else every character the start-up's texts did not hold
// would mark its column's sums. The pairs are measured on the calling thread,
// which font metrics belong to, while the other threads build: the sums are
// added up meanwhile with those characters' advances as the measuring leaves
// them, and kept only if no pair strays from them.
void WidestTexts::Build(CellStore& store, const TCanvas& canvas, std::span<const int> firstRows,
                        const std::function<void(std::size_t part, CellStore::RowBuilder& rows)>& fill,
                        std::span<const std::size_t> rowBytes, const std::function<void()>& whenBuilt) {
  FontMeasure& measure = canvas.Measurer();
  std::array<std::int64_t, 256> quick;
  if (!QuickAdvances(measure, AnsiCharSet() == TAnsiCharSet::Utf8, quick)) {
    store.Build(firstRows, fill, rowBytes, whenBuilt);
    return;
  }
  bool checked = firstRows.back() < kMeasureAllPairsFrom;  // read and written on the calling thread only
  if (!checked)
    for (int b = FontMeasure::kFirstPrintable; b <= FontMeasure::kLastPrintable; ++b)
      quick[static_cast<std::size_t>(b)] &= ~FontMeasure::kUnchecked;
  const std::thread::id caller = std::this_thread::get_id();
  const auto check = [&] {
    if (checked) return;
    checked = true;
    measure.CheckPrintableAscii();
  };
  std::vector<std::int64_t> largest(static_cast<std::size_t>(store.Cols()));
  store.Build(firstRows,
              [&](std::size_t part, CellStore::RowBuilder& rows) {
                if (std::this_thread::get_id() == caller) check();
                fill(part, rows);
              },
              rowBytes, whenBuilt, {quick.data(), largest});
  // The other threads may have built every part.
  check();
  if (measure.PairBound() != 0) return;
  // The sums are of whole texts, and a text longer than can show is measured
  // by its shown part: they hold where no text is that long, which a sum
  // below that of kShownCharacters + 1 of the narrowest character proves.
  const std::int64_t narrowest = *std::min_element(quick.begin(), quick.end());
  const std::int64_t tooLong = narrowest * static_cast<std::int64_t>(kShownCharacters + 1);
  for (const std::int64_t sum : largest)
    if (sum >= FontMeasure::kUnchecked || sum >= tooLong) return;
  widest_.resize(largest.size());
  for (std::size_t col = 0; col < largest.size(); ++col) widest_[col] = QuickWidth(largest[col]);
  font_ = &measure;
  store.ClearChanges();
}

// While a block is written, the quick pass's largest sum of each of its
// columns is kept as its texts are made, on the writing threads; the rows
// outside the block are read after. The columns' widest texts are then known
// without reading the rows of the block again, and a fit after the block
// measures only the columns written to since. A cell that the block keeps
// (CellStore::kKeep) counts with its old text, read on the writing thread
// before its chunk is replaced. Nothing is kept unless the grid's widest texts
// were found before in the same font, or when a text is marked: such columns
// are measured in full by the next fit.
void WidestTexts::WriteBlock(CellStore& store, const TCanvas& canvas, int firstCol, int firstRow, int cols, int rows,
                             std::size_t roomPerRow, const CellStore::MakeTexts& make,
                             const std::function<void()>& pause) {
  std::array<std::int64_t, 256> quick;
  const bool keep = font_ != nullptr && widest_.size() == static_cast<std::size_t>(store.Cols()) &&
                    &canvas.Measurer() == font_ && QuickAdvances(*font_, AnsiCharSet() == TAnsiCharSet::Utf8, quick);
  if (!keep) {
    store.WriteBlock(firstCol, firstRow, cols, rows, roomPerRow, make, pause);
    return;
  }
  std::vector<std::atomic<std::int64_t>> largest(static_cast<std::size_t>(cols));
  store.WriteBlock(
      firstCol, firstRow, cols, rows, roomPerRow,
      [&](int first, int last, std::span<std::string_view> texts, char* room) {
        make(first, last, texts, room);
        // The rows' largest sums a column, gathered here and merged into
        // the block's once. A text that is one of the last two distinct ones
        // in its column (the same bytes, as the words the make gives every
        // row, in no order) adds nothing: one test for both, as which of
        // them comes is mostly past guessing.
        struct Column {
          std::int64_t most = 0;
          std::string_view last, before;
        };
        constexpr int kLocalCols = 8;
        std::array<Column, kLocalCols> local{};
        std::vector<Column> wide(cols > kLocalCols ? static_cast<std::size_t>(cols) : 0);
        Column* const columns = cols <= kLocalCols ? local.data() : wide.data();
        char number[16];
        const std::string_view* text = texts.data();
        for (int row = first; row < last; ++row) {
          for (int col = 0; col < cols; ++col, ++text) {
            Column& column = columns[col];
            if (CellStore::Kept(*text)) {
              column.most = std::max(column.most, QuickSum(store.CellApart(firstCol + col, row, number), quick));
              continue;
            }
            const bool seen = (text->data() == column.last.data()) & (text->size() == column.last.size());
            const bool seenBefore = (text->data() == column.before.data()) & (text->size() == column.before.size());
            if (seen | seenBefore) continue;
            column.before = column.last;
            column.last = *text;
            column.most = std::max(column.most, QuickSum(*text, quick));
          }
        }
        for (int col = 0; col < cols; ++col) {
          std::atomic<std::int64_t>& most = largest[static_cast<std::size_t>(col)];
          const std::int64_t sum = columns[col].most;
          for (std::int64_t now = most.load(std::memory_order_relaxed);
               sum > now && !most.compare_exchange_weak(now, sum, std::memory_order_relaxed);) {
          }
        }
      },
      pause);
  std::vector<std::int64_t> most(static_cast<std::size_t>(cols));
  for (int c = 0; c < cols; ++c) most[static_cast<std::size_t>(c)] = largest[static_cast<std::size_t>(c)].load();
  // The rows outside the block, in the chunks before its first row and after
  // its last one.
  const auto outside = [&](std::size_t firstChunk, std::size_t lastChunk) {
    store.ForEachCell(
        [&](int col, int row, std::string_view text) {
          if (col < firstCol || col >= firstCol + cols || (row >= firstRow && row < firstRow + rows)) return;
          std::int64_t& sum = most[static_cast<std::size_t>(col - firstCol)];
          sum = std::max(sum, QuickSum(text, quick));
        },
        firstChunk, lastChunk);
  };
  constexpr auto kChunkRows = static_cast<std::size_t>(CellStore::kChunkRows);
  const std::size_t firstChunk = static_cast<std::size_t>(firstRow) / kChunkRows;
  const std::size_t lastChunk = static_cast<std::size_t>(firstRow + rows - 1) / kChunkRows;
  outside(0, firstChunk + 1);
  outside(std::max(lastChunk, firstChunk + 1), store.ChunkCount());
  for (const std::int64_t sum : most)
    if (sum >= FontMeasure::kUnchecked) return;
  for (int c = 0; c < cols; ++c) {
    widest_[static_cast<std::size_t>(firstCol + c)] = QuickWidth(most[static_cast<std::size_t>(c)]);
    store.ClearChange(firstCol + c);
  }
}

}  // namespace vcl
