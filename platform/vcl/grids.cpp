#include "vcl/grids.h"

#include <algorithm>
#include <limits>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <thread>

#include <QAbstractTableModel>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QHeaderView>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTableView>

namespace vcl {

namespace {

QString Latin1(std::string_view text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// The font cells are drawn and measured in: as the grid's font asks, without
// kerning or other shaping, so that a text is as wide as its characters' advances
// add up to, wherever it stands.
QFont CellFont(const TFont& font) {
  QFont result = font.ToQFont();
  result.setKerning(false);
  result.setStyleStrategy(QFont::PreferNoShaping);
  return result;
}

void PutVarint(char*& out, std::size_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<char>(value);
}

[[gnu::noinline]] std::size_t GetLongVarint(const char*& in, std::size_t value) {
  int shift = 7;
  for (;;) {
    const auto byte = static_cast<unsigned char>(*in++);
    value |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if (byte < 0x80) return value;
    shift += 7;
  }
}

// Almost every count and length is below 0x80 and takes one byte: that case
// is kept short enough to inline into every walk over the records.
inline std::size_t GetVarint(const char*& in) {
  const auto first = static_cast<unsigned char>(*in++);
  if (first < 0x80) return first;
  return GetLongVarint(in, first & 0x7F);
}

constexpr std::size_t kMaxVarint = 10;

// Copies a cell's text and gives the end of the copy. Cells are mostly a few
// bytes long: those are copied with fixed-size moves that overlap rather than
// through a call.
inline char* PutText(char* out, std::string_view text) {
  const std::size_t n = text.size();
  const char* in = text.data();
  if (n >= 8 && n <= 16) {
    std::memcpy(out, in, 8);
    std::memcpy(out + n - 8, in + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(out, in, 4);
    std::memcpy(out + n - 4, in + n - 4, 4);
  } else if (n > 0 && n < 4) {
    out[0] = in[0];
    out[n / 2] = in[n / 2];
    out[n - 1] = in[n - 1];
  } else if (n > 16) {
    std::memcpy(out, in, n);
  }
  return out + n;
}

}  // namespace

// ---------------------------------------------------------------------------
// The cell store. Rows are grouped in chunks of 64; a chunk is one buffer with
// one record per non-empty row: the number of cells up to the last non-empty
// one, then each cell as its length and its bytes. A row rewritten to a record
// of another length moves to the chunk's end and leaves its old place as dead
// space, so that a rewrite costs its own record, not the records behind it. A
// chunk's dead space is squeezed out once rewriting moves on to another chunk,
// or sooner when it outgrows the live records.
class TStringGrid::Store {
 public:
  static constexpr int kChunkRows = 64;
  static constexpr std::uint32_t kEmpty = UINT32_MAX;

  int Rows() const { return rows_; }
  int Cols() const { return cols_; }

  void SetRows(int rows) {
    ++version_;
    fill_ = Fill{};
    ChangedAll();
    chunks_.resize(static_cast<std::size_t>((rows + kChunkRows - 1) / kChunkRows));
    if (rows < rows_ && rows % kChunkRows != 0) {
      Chunk& chunk = chunks_.back();
      for (int local = rows % kChunkRows; local < kChunkRows; ++local) Drop(chunk, local);
    }
    rows_ = rows;
  }

  void SetCols(int cols) {
    ++version_;
    fill_ = Fill{};
    // Marked before the texts change, so that a failure halfway leaves no
    // changed column unmarked.
    changed_.assign(static_cast<std::size_t>(std::max({cols, cols_, 0})), 1);
    if (cols < cols_) {
      for (int row = 0; row < rows_; ++row) {
        Chunk* chunk = ChunkOf(row);
        if (chunk->start[Local(row)] == kEmpty) continue;
        Decode(*chunk, Local(row));
        if (static_cast<int>(cells_.size()) <= cols) continue;
        cells_.resize(static_cast<std::size_t>(cols));
        Rewrite(*chunk, Local(row));
      }
    }
    cols_ = cols;
    ChangedAll();
  }

  std::string_view Cell(int col, int row) const {
    const char* in = FindCell(col, row);
    if (in == nullptr) return {};
    const std::size_t length = GetVarint(in);
    return {in, length};
  }

  [[gnu::noinline]] void Set(int col, int row, std::string_view text) {
    Changed(col);
    if (!text.empty() && cursor_.row == row && cursor_.version == version_ && cursor_.col <= col) {
      // On along the row from the cell found last. A text of the same length
      // overwrites the old one where it stands: every cell stays where it was.
      if (const char* cell = FindCell(col, row)) {
        const char* in = cell;
        if (GetVarint(in) == text.size()) {
          std::memmove(const_cast<char*>(in), text.data(), text.size());
          return;
        }
      }
    }
    Chunk* chunk = ChunkOf(row);
    const int local = Local(row);
    const std::uint32_t start = chunk->start[local];
    if (start == kEmpty) {
      if (text.empty()) return;
      ++version_;
      // A new record: col empty cells, then the text.
      record_.resize(2 * kMaxVarint + static_cast<std::size_t>(col) + text.size());
      char* out = record_.data();
      PutVarint(out, static_cast<std::size_t>(col) + 1);
      out = std::fill_n(out, col, '\0');
      PutVarint(out, text.size());
      std::memcpy(out, text.data(), text.size());
      Place(*chunk, local, std::string_view(record_.data(), static_cast<std::size_t>(out + text.size() - record_.data())));
      return;
    }
    if (fill_.row == row && fill_.chunk == chunk && fill_.end == chunk->size && static_cast<std::size_t>(col) >= fill_.count &&
        col + 1 < 0x80 && !text.empty()) {
      // Past the end of the row that was written last, still the chunk's last
      // record: no need to walk it.
      ++version_;
      Append(*chunk, row, fill_.count, col, text);
      return;
    }
    // Splice the text into the record: what comes before the cell, the cell,
    // and what comes after it stay as they are.
    const char* begin = chunk->data + start;
    const char* in = begin;
    const std::size_t count = GetVarint(in);
    const char* afterCount = in;
    for (int k = 0; k < col && static_cast<std::size_t>(k) < count; ++k) in += GetVarint(in);
    const char* cell = in;
    const char* afterCell = in;
    std::size_t newCount = count;
    if (static_cast<std::size_t>(col) < count) {
      afterCell = cell;
      const std::size_t length = GetVarint(afterCell);
      if (length == text.size() && length != 0) {
        // The same length: overwritten where it stands, and the next write
        // along the row goes on from here.
        std::memmove(chunk->data + (afterCell - chunk->data), text.data(), length);
        cursor_ = Cursor{version_, row, col, count, cell};
        return;
      }
      ++version_;
      afterCell += length;
      if (text.empty() && static_cast<std::size_t>(col) + 1 == count) {
        // The last cell emptied: drop it and any empty ones before it.
        Decode(*chunk, local);
        cells_.pop_back();
        Rewrite(*chunk, local);
        return;
      }
    } else {
      if (text.empty()) return;
      ++version_;
      newCount = static_cast<std::size_t>(col) + 1;
      if (static_cast<std::size_t>(cell - chunk->data) == chunk->size && newCount < 0x80) {
        Append(*chunk, row, count, col, text);
        return;
      }
    }
    const char* end = afterCell;
    for (std::size_t k = static_cast<std::size_t>(col) + 1; k < count; ++k) end += GetVarint(end);
    const std::size_t gap = static_cast<std::size_t>(col) >= count ? static_cast<std::size_t>(col) - count : 0;
    const auto oldLength = static_cast<std::size_t>(end - begin);
    if (start + oldLength != chunk->size && !Inside(*chunk, text)) {
      // A record that is not the chunk's last moves to the chunk's end: it is
      // built there straight from its old place, which then is dead space.
      const auto base = [&](const char* at) { return static_cast<std::size_t>(at - chunk->data); };
      const std::size_t prefixFrom = base(afterCount), prefixTo = base(cell);
      const std::size_t suffixFrom = base(afterCell), suffixTo = base(end);
      BeginMove(*chunk);
      // Rows are mostly rewritten in order, each moving on to the end: the
      // chunk grows fast, as squeezing it tightens it.
      Reserve(*chunk, chunk->size + kMaxVarint + (prefixTo - prefixFrom) + gap + kMaxVarint + text.size() +
                          (suffixTo - suffixFrom), Growth::kMove);
      char* data = chunk->data;
      char* out = data + chunk->size;
      PutVarint(out, newCount);
      out = std::copy(data + prefixFrom, data + prefixTo, out);
      out = std::fill_n(out, gap, '\0');
      PutVarint(out, text.size());
      out = PutText(out, text);
      out = std::copy(data + suffixFrom, data + suffixTo, out);
      const auto length = static_cast<std::uint32_t>(out - (data + chunk->size));
      chunk->start[local] = chunk->size;
      chunk->size += length;
      EndMove(*chunk, oldLength);
      // Unless squeezing reordered the chunk, the row stays its last record.
      if (chunk->start[local] + length == chunk->size) fill_ = Fill{row, chunk, chunk->size, newCount, false};
      return;
    }
    record_.resize(kMaxVarint + static_cast<std::size_t>(cell - afterCount) + gap + kMaxVarint + text.size() +
                   static_cast<std::size_t>(end - afterCell));
    char* out = record_.data();
    PutVarint(out, newCount);
    out = std::copy(afterCount, cell, out);
    out = std::fill_n(out, gap, '\0');
    PutVarint(out, text.size());
    out = std::copy(text.begin(), text.end(), out);
    out = std::copy(afterCell, end, out);
    Place(*chunk, local, std::string_view(record_.data(), static_cast<std::size_t>(out - record_.data())),
          static_cast<std::size_t>(end - begin));
  }

  static constexpr int kNotFilling = -2;

  // The common case while a row is filled: the record the last Add extended is
  // still the chunk's last, with no empty cell before its end, and a short text
  // fits the room left. Only the count byte changes and the cell goes on the
  // end. Gives the column, or kNotFilling when the case does not hold. Makes
  // no calls, so that the row list's Add stays a leaf on this path.
  int TryAddToFilledRow(int row, std::string_view text) {
    if (row != fill_.row || !fill_.filled) return kNotFilling;
    ++version_;
    Chunk& chunk = *fill_.chunk;
    const std::size_t count = fill_.count;
    if (chunk.size != fill_.end || count >= static_cast<std::size_t>(cols_) || count + 1 >= 0x80 || text.size() > 16 ||
        chunk.capacity - chunk.size <= text.size())
      return kNotFilling;
    char* out = chunk.data + chunk.size;
    *out++ = static_cast<char>(text.size());
    out = PutText(out, text);
    chunk.size = static_cast<std::uint32_t>(out - chunk.data);
    chunk.data[chunk.start[Local(row)]] = static_cast<char>(count + 1);
    fill_.end = chunk.size;
    fill_.count = count + 1;
    Changed(static_cast<int>(count));
    return static_cast<int>(count);
  }

  // Adds text to the first empty cell of the row; the column or -1 when full.
  int AddToFirstEmpty(int row, std::string_view text) {
    const int col = TryAddToFilledRow(row, text);
    return col != kNotFilling ? col : AddToFirstEmptyElsewhere(row, text);
  }

  [[gnu::noinline]] int AddToFirstEmptyElsewhere(int row, std::string_view text) {
    ++version_;
    if (cols_ == 0) return -1;
    Chunk* chunk = ChunkOf(row);
    const int local = Local(row);
    const std::uint32_t start = chunk->start[local];
    if (start == kEmpty) {
      // A new record on the chunk's end: one cell.
      Reserve(*chunk, chunk->size + 1 + kMaxVarint + text.size(), Growth::kFill, &text);
      char* out = chunk->data + chunk->size;
      *out++ = 1;
      PutVarint(out, text.size());
      out = PutText(out, text);
      chunk->start[local] = chunk->size;
      chunk->size = static_cast<std::uint32_t>(out - chunk->data);
      fill_ = Fill{row, chunk, chunk->size, 1, true};
      Changed(0);
      return 0;
    }
    std::size_t count = 0;
    const char* in = nullptr;
    if (fill_.row == row && fill_.chunk == chunk && fill_.end == chunk->size && fill_.filled) {
      // Still the row the last Add filled, with no empty cell before its end.
      count = fill_.count;
      in = chunk->data + fill_.end;
    } else {
      in = chunk->data + start;
      count = GetVarint(in);
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t length = GetVarint(in);
        if (length == 0) {
          Set(static_cast<int>(k), row, text);
          return static_cast<int>(k);
        }
        in += length;
      }
    }
    if (count >= static_cast<std::size_t>(cols_)) return -1;
    // The common case while a row is filled: its record is the chunk's last,
    // so the new cell goes on its end and only the count changes.
    const auto end = static_cast<std::uint32_t>(in - chunk->data);
    if (end == chunk->size && count + 1 < 0x80) {
      Reserve(*chunk, chunk->size + kMaxVarint + text.size(), Growth::kFill, &text);
      char* out = chunk->data + chunk->size;
      PutVarint(out, text.size());
      out = PutText(out, text);
      chunk->size = static_cast<std::uint32_t>(out - chunk->data);
      chunk->data[start] = static_cast<char>(count + 1);
      fill_ = Fill{row, chunk, chunk->size, count + 1, true};
      Changed(static_cast<int>(count));
      return static_cast<int>(count);
    }
    Set(static_cast<int>(count), row, text);
    return static_cast<int>(count);
  }

  void ClearRow(int row) {
    ++version_;
    Chunk& chunk = *ChunkOf(row);
    if (chunk.start[Local(row)] == kEmpty) return;  // nothing to clear
    ChangedAll();
    Drop(chunk, Local(row));
  }

  // Which columns may hold other texts than when ClearChanges was last
  // called: every write marks its column, every change of shape all of them.
  bool ColumnChanged(int col) const { return changed_[static_cast<std::size_t>(col)] != 0; }
  void ClearChanges() { changed_.assign(static_cast<std::size_t>(cols_), 0); }

  // visit(col, row, text) for every non-empty cell, row by row; optionally
  // only for the rows of chunks [firstChunk, lastChunk).
  std::size_t ChunkCount() const { return chunks_.size(); }
  template <class Visit>
  void ForEachCell(Visit&& visit, std::size_t firstChunk = 0, std::size_t lastChunk = SIZE_MAX) const {
    lastChunk = std::min(lastChunk, chunks_.size());
    for (std::size_t index = firstChunk; index < lastChunk; ++index) {
      const Chunk* chunk = &chunks_[index];
      if (chunk->data == nullptr) continue;
      const int firstRow = static_cast<int>(index) * kChunkRows;
      for (int local = 0; local < kChunkRows; ++local) {
        const std::uint32_t start = chunk->start[local];
        if (start == kEmpty) continue;
        const char* in = chunk->data + start;
        const std::size_t count = GetVarint(in);
        for (std::size_t k = 0; k < count; ++k) {
          const std::size_t length = GetVarint(in);
          if (length != 0) visit(static_cast<int>(k), firstRow + local, std::string_view(in, length));
          in += length;
        }
      }
    }
  }

 private:
  // Where cell col of the row starts (its length), or nullptr when the cell is
  // empty beyond the row's last one. Reading or writing on along a row, as
  // rows are read and written cell after cell, goes on from the cell found
  // last instead of walking the row's record from its start again. The grid
  // reads its cells on one thread only; the threads that measure use
  // ForEachCell, which keeps no such position.
  const char* FindCell(int col, int row) const {
    const char* in = nullptr;
    int k = 0;
    if (cursor_.row == row && cursor_.version == version_ && cursor_.col <= col) {
      if (static_cast<std::size_t>(col) >= cursor_.count) return nullptr;
      in = cursor_.cell;
      k = cursor_.col;
    } else {
      const Chunk* chunk = ChunkOf(row);
      const std::uint32_t start = chunk->start[Local(row)];
      if (start == kEmpty) return nullptr;
      in = chunk->data + start;
      const std::size_t count = GetVarint(in);
      if (static_cast<std::size_t>(col) >= count) return nullptr;
      cursor_.row = row;
      cursor_.version = version_;
      cursor_.count = count;
    }
    for (; k < col; ++k) in += GetVarint(in);
    cursor_.col = col;
    cursor_.cell = in;
    return in;
  }

  struct Chunk {
    Chunk() { std::fill(std::begin(start), std::end(start), kEmpty); }
    Chunk(Chunk&& other) noexcept
        : size(other.size), capacity(other.capacity), dead(other.dead), data(other.data) {
      std::copy(std::begin(other.start), std::end(other.start), std::begin(start));
      other.data = nullptr;
    }
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;
    Chunk& operator=(Chunk&&) = delete;
    ~Chunk() { std::free(data); }
    std::uint32_t start[kChunkRows];
    std::uint32_t size = 0;
    std::uint32_t capacity = 0;
    std::uint32_t dead = 0;  // bytes of records that moved away or went
    char* data = nullptr;
  };

  // Rows are never negative here: the grid checks them first.
  Chunk* ChunkOf(int row) { return &chunks_[static_cast<unsigned>(row) / kChunkRows]; }
  const Chunk* ChunkOf(int row) const { return &chunks_[static_cast<unsigned>(row) / kChunkRows]; }
  static int Local(int row) { return static_cast<int>(static_cast<unsigned>(row) % kChunkRows); }

  // How a chunk grows when it runs out of room. One being filled grows fast (it
  // is the allocator's last block and grows in place, and is tightened once
  // the next chunk starts) and starts at the size the chunk filled before it
  // reached; one whose rows move to its end, as rows rewritten in order all
  // do, grows by half, as a filled one does after its start (doubling would
  // save a copy but leave larger holes behind); one whose rows are rewritten
  // in place grows by little, as its records move up to make room.
  enum class Growth { kRewrite, kFill, kMove };

  // text, if given, is a text still to be copied in: should it lie in a buffer
  // that growing may move, it is copied aside first.
  void Reserve(Chunk& chunk, std::size_t needed, Growth growth = Growth::kRewrite, std::string_view* text = nullptr) {
    if (needed > chunk.capacity) Grow(chunk, needed, growth, text);
  }

  [[gnu::noinline]] void Grow(Chunk& chunk, std::size_t needed, Growth growth, std::string_view* text) {
    if (text != nullptr && Inside(chunk, *text)) {
      held_.assign(*text);
      *text = held_;
    }
    // Rows are mostly filled and rewritten in order: when another chunk starts
    // to grow, the one that grew before is done and gives back its spare room.
    const auto index = static_cast<std::size_t>(&chunk - chunks_.data());
    if (growing_ != index && growing_ < chunks_.size()) {
      Tighten(chunks_[growing_]);
      lastGrown_ = chunks_[growing_].size;
    }
    growing_ = index;
    if (needed > UINT32_MAX) throw EOutOfMemory();
    std::size_t step = chunk.capacity / 8 + 64;
    if (growth == Growth::kFill) step = chunk.capacity == 0 ? lastGrown_ + lastGrown_ / 16 : chunk.capacity / 2 + 64;
    if (growth == Growth::kMove) step = chunk.capacity / 2 + 64;
    std::size_t capacity = std::max<std::size_t>(needed, chunk.capacity + step);
    capacity = std::min<std::size_t>(capacity, UINT32_MAX);
    char* data = static_cast<char*>(std::realloc(chunk.data, capacity));
    if (data == nullptr) throw EOutOfMemory();
    chunk.data = data;
    chunk.capacity = static_cast<std::uint32_t>(capacity);
  }

  static void Tighten(Chunk& chunk) {
    if (chunk.size == chunk.capacity || chunk.size == 0) return;
    if (char* data = static_cast<char*>(std::realloc(chunk.data, chunk.size))) {
      chunk.data = data;
      chunk.capacity = chunk.size;
    }
  }

  static std::size_t RecordLength(const Chunk& chunk, int local) {
    const char* begin = chunk.data + chunk.start[local];
    const char* in = begin;
    const std::size_t count = GetVarint(in);
    for (std::size_t k = 0; k < count; ++k) in += GetVarint(in);
    return static_cast<std::size_t>(in - begin);
  }

  // Reads the row's cells into cells_ (views into the chunk).
  void Decode(const Chunk& chunk, int local) {
    cells_.clear();
    const std::uint32_t start = chunk.start[local];
    if (start == kEmpty) return;
    const char* in = chunk.data + start;
    const std::size_t count = GetVarint(in);
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t length = GetVarint(in);
      cells_.emplace_back(in, length);
      in += length;
    }
  }

  // Stores cells_ as the row's record.
  void Rewrite(Chunk& chunk, int local) {
    while (!cells_.empty() && cells_.back().empty()) cells_.pop_back();
    std::size_t bound = kMaxVarint;
    for (std::string_view cell : cells_) bound += kMaxVarint + cell.size();
    record_.resize(bound);
    char* out = record_.data();
    PutVarint(out, cells_.size());
    for (std::string_view cell : cells_) {
      PutVarint(out, cell.size());
      std::memcpy(out, cell.data(), cell.size());
      out += cell.size();
    }
    Place(chunk, local, std::string_view(record_.data(), static_cast<std::size_t>(out - record_.data())));
  }

  // Puts text in cell col of the row whose record is the chunk's last and has
  // count cells, all before col: only the count (one byte, as it stays below
  // 0x80) changes, and the gap and the cell go on the chunk's end.
  void Append(Chunk& chunk, int row, std::size_t count, int col, std::string_view text) {
    const std::uint32_t start = chunk.start[Local(row)];
    const std::size_t gap = static_cast<std::size_t>(col) - count;
    const bool filled = gap == 0 && fill_.filled && fill_.row == row && fill_.chunk == &chunk && fill_.end == chunk.size;
    Reserve(chunk, chunk.size + gap + kMaxVarint + text.size(), Growth::kFill, &text);
    char* out = std::fill_n(chunk.data + chunk.size, gap, '\0');
    PutVarint(out, text.size());
    out = PutText(out, text);
    chunk.data[start] = static_cast<char>(col + 1);
    chunk.size = static_cast<std::uint32_t>(out - chunk.data);
    fill_ = Fill{row, &chunk, chunk.size, static_cast<std::size_t>(col) + 1, filled};
  }

  // Whether text lies in a buffer that moving a record into chunk may move or
  // free: the chunk's own, or that of the chunk squeezed or tightened first.
  bool Inside(const Chunk& chunk, std::string_view text) const {
    const auto at = reinterpret_cast<std::uintptr_t>(text.data());
    const auto in = [at](const Chunk& other) {
      const auto data = reinterpret_cast<std::uintptr_t>(other.data);
      return at >= data && at < data + other.capacity;
    };
    return in(chunk) || (settling_ < chunks_.size() && in(chunks_[settling_])) ||
           (growing_ < chunks_.size() && in(chunks_[growing_]));
  }

  // A record moving to the chunk's end: the chunk that last got dead space is
  // squeezed first if it is another one ...
  void BeginMove(Chunk& chunk) {
    fill_ = Fill{};
    const auto index = static_cast<std::size_t>(&chunk - chunks_.data());
    if (settling_ != index && settling_ < chunks_.size()) Compact(chunks_[settling_]);
  }

  // ... and the record's old place, oldLength bytes, is dead space afterwards.
  void EndMove(Chunk& chunk, std::size_t oldLength) {
    chunk.dead += static_cast<std::uint32_t>(oldLength);
    settling_ = static_cast<std::size_t>(&chunk - chunks_.data());
    if (chunk.dead > chunk.size - chunk.dead) Compact(chunk);
  }

  // Puts record (not in the chunk) in as the row's record, moving the records
  // behind it to close or open the gap; an empty row (no cells) has none.
  // oldLength: the length of the row's present record, when the caller knows it.
  void Place(Chunk& chunk, int local, std::string_view record, std::size_t oldLength = SIZE_MAX) {
    fill_ = Fill{};
    const auto index = static_cast<std::size_t>(&chunk - chunks_.data());
    if (settling_ != index && settling_ < chunks_.size()) Compact(chunks_[settling_]);
    const bool empty = record.size() == 1 && record[0] == 0;
    std::uint32_t start = chunk.start[local];
    std::size_t old = 0;
    if (start == kEmpty) {
      if (empty) return;
      start = chunk.size;
    } else {
      old = oldLength != SIZE_MAX ? oldLength : RecordLength(chunk, local);
    }
    const std::size_t length = empty ? 0 : record.size();
    if (length != old) {
      if (start + old == chunk.size) {
        // The chunk's last record grows or shrinks in place.
        if (length > old) Reserve(chunk, chunk.size + (length - old), Growth::kFill);
        chunk.size = static_cast<std::uint32_t>(start + length);
      } else {
        // Any other record moves to the end (or, emptied, just goes).
        chunk.dead += static_cast<std::uint32_t>(old);
        settling_ = index;
        if (!empty) {
          Reserve(chunk, chunk.size + length);
          start = chunk.size;
          chunk.size += static_cast<std::uint32_t>(length);
        }
      }
    }
    if (length > 0) std::memcpy(chunk.data + start, record.data(), length);
    chunk.start[local] = empty ? kEmpty : start;
    if (chunk.dead > chunk.size - chunk.dead) Compact(chunk);
  }

  // Squeezes out the chunk's dead space: its records, side by side, in a buffer
  // of their own size.
  [[gnu::noinline]] void Compact(Chunk& chunk) {
    if (chunk.dead == 0) return;
    const std::uint32_t live = chunk.size - chunk.dead;
    char* data = live == 0 ? nullptr : static_cast<char*>(std::malloc(live));
    if (live != 0 && data == nullptr) return;  // keep the dead space rather than fail
    std::uint32_t first = UINT32_MAX;
    for (const std::uint32_t start : chunk.start) first = std::min(first, start);
    if (first == chunk.dead) {
      // All the dead space lies before the first record, as rows rewritten in
      // order leave it: the records keep their places relative to each other.
      std::memcpy(data, chunk.data + first, live);
      for (std::uint32_t& start : chunk.start) {
        if (start != kEmpty) start -= first;
      }
    } else {
      std::uint32_t at = 0;
      for (std::uint32_t& start : chunk.start) {
        if (start == kEmpty) continue;
        const std::size_t length = RecordLength(chunk, static_cast<int>(&start - chunk.start));
        std::memcpy(data + at, chunk.data + start, length);
        start = at;
        at += static_cast<std::uint32_t>(length);
      }
    }
    std::free(chunk.data);
    chunk.data = data;
    chunk.size = chunk.capacity = live;
    chunk.dead = 0;
    fill_ = Fill{};
  }

  void Drop(Chunk& chunk, int local) {
    if (chunk.start[local] != kEmpty) Place(chunk, local, std::string_view("", 1));
  }

  // The chunk headers lie side by side, apart from the record buffers, so that
  // buffers filled one after another lie side by side too: the one being filled
  // grows in place, and the gaps that moved buffers leave merge and get reused.
  std::vector<Chunk> chunks_;
  std::size_t growing_ = SIZE_MAX;   // the chunk that grew last
  std::size_t settling_ = SIZE_MAX;  // the chunk that last got dead space
  std::size_t lastGrown_ = 0;        // the size the chunk that grew before it reached
  int rows_ = 0;
  int cols_ = 0;
  void Changed(int col) { changed_[static_cast<std::size_t>(col)] = 1; }
  void ChangedAll() { changed_.assign(static_cast<std::size_t>(std::max(cols_, 0)), 1); }

  // Changes with every write that can move a cell; a position found under an
  // older value is not used.
  std::uint64_t version_ = 1;
  struct Cursor {
    std::uint64_t version = 0;
    int row = -1;
    int col = 0;
    std::size_t count = 0;       // the row's number of cells
    const char* cell = nullptr;  // where cell col starts
  };
  mutable Cursor cursor_;

  std::vector<std::string_view> cells_;
  std::string record_;
  std::string held_;  // a text copied aside while its buffer grows
  std::vector<char> changed_;
  // Where the row written last ends while its record is the chunk's last, so
  // that filling a row does not rescan it.
  struct Fill {
    int row = -1;
    Chunk* chunk = nullptr;
    std::uint32_t end = 0;
    std::size_t count = 0;
    bool filled = false;  // no empty cell before the end
  } fill_;
};

// ---------------------------------------------------------------------------
// Measuring. A text's width is its characters' advances added up (the cell font
// does no shaping) and rounded to pixels. Each byte's advance is known in 1/64
// pixel; how far any pair of adjacent characters strays from the sum of their
// advances is measured once per font, over the bytes that have occurred. A text
// of n characters then lies within (n - 1) times that bound of its sum: when the
// bound is 0 the sum is the width; otherwise only texts that could be a column's
// widest are measured. Control characters, and the soft hyphen, can depend on
// their place (tab stops), so texts holding them are always measured.
class TCanvas::Measure {
 public:
  static constexpr std::int64_t kUnchecked = std::int64_t{1} << 32;
  static constexpr std::int64_t kPlaceBound = std::int64_t{1} << 44;

  explicit Measure(const QFont& font) : metrics_(font), metricsF_(font) {
    for (int b = 0; b < 256; ++b) {
      const bool placeBound = b < 0x20 || (b >= 0x7F && b < 0xA0) || b == 0xAD;
      advance_[b] = placeBound ? kPlaceBound : Fixed(QString(QChar(static_cast<char16_t>(b)))) + kUnchecked;
    }
    std::array<bool, 256> ascii{};
    for (int b = 0x20; b < 0x7F; ++b) ascii[b] = true;
    Check(ascii);
  }

  // Qt's text layout fails on texts of many millions of characters, so a long
  // text is measured in pieces whose widths are added (kept within an int).
  int Exact(std::string_view text) const {
    constexpr std::size_t kPiece = std::size_t{1} << 16;
    if (text.size() <= kPiece) return metrics_.horizontalAdvance(Latin1(text));
    std::int64_t width = 0;
    for (std::size_t at = 0; at < text.size(); at += kPiece)
      width += metrics_.horizontalAdvance(Latin1(text.substr(at, kPiece)));
    return static_cast<int>(std::min<std::int64_t>(width, std::numeric_limits<int>::max()));
  }
  int Height() const { return metrics_.height(); }

  const std::array<std::int64_t, 256>& Advances() const { return advance_; }
  std::int64_t PairBound() const { return pairBound_; }

  // Brings the bytes in `bytes` into the pair bound.
  void Check(const std::array<bool, 256>& bytes) {
    std::vector<int> fresh;
    for (int b = 0; b < 256; ++b)
      if (bytes[b] && (advance_[b] & kUnchecked) && !(advance_[b] & kPlaceBound)) fresh.push_back(b);
    if (fresh.empty()) return;
    for (int b : fresh) advance_[b] &= ~kUnchecked;
    std::vector<int> known;
    for (int b = 0; b < 256; ++b)
      if (!(advance_[b] & (kUnchecked | kPlaceBound))) known.push_back(b);
    QString pair(2, QChar());
    for (int a : fresh) {
      for (int b : known) {
        for (int turn = 0; turn < 2; ++turn) {
          const int first = turn == 0 ? a : b;
          const int second = turn == 0 ? b : a;
          pair[0] = QChar(static_cast<char16_t>(first));
          pair[1] = QChar(static_cast<char16_t>(second));
          const std::int64_t stray = Fixed(pair) - advance_[first] - advance_[second];
          pairBound_ = std::max(pairBound_, stray < 0 ? -stray : stray);
        }
      }
    }
  }

 private:
  std::int64_t Fixed(const QString& text) const {
    return static_cast<std::int64_t>(std::llround(metricsF_.horizontalAdvance(text) * 64.0));
  }

  QFontMetrics metrics_;
  QFontMetricsF metricsF_;
  std::array<std::int64_t, 256> advance_{};
  std::int64_t pairBound_ = 0;
};

TCanvas::TCanvas() {
  font_.OnChange = [this] { measure_.reset(); };
}

TCanvas::~TCanvas() { font_.OnChange = nullptr; }

// Building a font's tables measures thousands of pairs; every canvas with the
// same font shares them (all on the one GUI thread).
TCanvas::Measure& TCanvas::Measurer() const {
  if (!measure_) {
    static std::map<QString, std::shared_ptr<Measure>> shared;
    const QFont font = CellFont(font_);
    std::shared_ptr<Measure>& entry = shared[font.key()];
    if (!entry) entry = std::make_shared<Measure>(font);
    measure_ = entry;
  }
  return *measure_;
}

int TCanvas::TextWidth(const AnsiString& text) const { return Measurer().Exact(text); }

// Every line of a font is equally high, whatever its text.
int TCanvas::TextHeight(const AnsiString&) const { return Measurer().Height(); }

// ---------------------------------------------------------------------------
// The model shows the rows below the fixed ones; the fixed rows are the header.
class TStringGrid::Model : public QAbstractTableModel {
 public:
  explicit Model(TStringGrid& grid) : grid_(grid) {}

  int rowCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : grid_.store_->Rows() - grid_.fixedRows_;
  }
  int columnCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : grid_.store_->Cols();
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole || !index.isValid()) return {};
    return Latin1(grid_.store_->Cell(index.column(), index.row() + grid_.fixedRows_));
  }
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal || grid_.fixedRows_ == 0) return {};
    return Latin1(grid_.store_->Cell(section, 0));
  }
  Qt::ItemFlags flags(const QModelIndex& index) const override {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
  }

  using QAbstractTableModel::beginInsertColumns;
  using QAbstractTableModel::beginInsertRows;
  using QAbstractTableModel::beginRemoveColumns;
  using QAbstractTableModel::beginRemoveRows;
  using QAbstractTableModel::beginResetModel;
  using QAbstractTableModel::endInsertColumns;
  using QAbstractTableModel::endInsertRows;
  using QAbstractTableModel::endRemoveColumns;
  using QAbstractTableModel::endRemoveRows;
  using QAbstractTableModel::endResetModel;

 private:
  TStringGrid& grid_;
};

namespace {

// One cell as the grid draws it: background, text 2 pixels in from the left and
// top edges, cut at the cell's edge (never shortened with an ellipsis), and the
// grid lines on its right and bottom.
void DrawCell(QPainter& painter, const QRect& rect, std::string_view text, const QColor& background,
              const QColor& foreground, bool vertLine, bool horzLine, const QColor& line) {
  const QRect cell(rect.left(), rect.top(), rect.width() - 1, rect.height() - 1);
  painter.fillRect(rect, background);
  if (!text.empty() && cell.width() > 2 && cell.height() > 2) {
    painter.save();
    painter.setClipRect(cell, Qt::IntersectClip);
    painter.setPen(foreground);
    const QRect textRect(cell.left() + 2, cell.top() + 2, INT_MAX / 4, cell.height());
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, Latin1(text));
    painter.restore();
  }
  painter.setPen(line);
  if (vertLine) painter.drawLine(rect.right(), rect.top(), rect.right(), rect.bottom());
  if (horzLine) painter.drawLine(rect.left(), rect.bottom(), rect.right(), rect.bottom());
}

}  // namespace

class TStringGrid::Delegate : public QStyledItemDelegate {
 public:
  explicit Delegate(TStringGrid& grid) : grid_(grid) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    grid_.canvas_.Font().Assign(grid_.Font());
    const bool selected = (option.state & QStyle::State_Selected) != 0;
    const bool current = (option.state & QStyle::State_HasFocus) != 0;
    const QColor background = ToQColor(selected && !current ? clHighlight : grid_.Color());
    const QColor foreground = ToQColor(selected && !current ? clHighlightText : grid_.Font().Color());
    painter->setFont(CellFont(grid_.canvas_.Font()));
    DrawCell(*painter, option.rect, grid_.store_->Cell(index.column(), index.row() + grid_.fixedRows_), background,
             foreground, (grid_.options_ & goVertLine) != 0, (grid_.options_ & goHorzLine) != 0,
             ToQColor(clBtnFace));
    if (current) {
      QRect focus = option.rect.adjusted(0, 0, -1, -1);
      painter->setPen(QPen(ToQColor(clWindowText), 1, Qt::DotLine));
      painter->drawRect(focus.adjusted(0, 0, -1, -1));
    }
  }

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    return {grid_.defaultColWidth_ + 1, grid_.defaultRowHeight_ + 1};
  }

 private:
  TStringGrid& grid_;
};

// The fixed rows, stacked in the horizontal header.
class TStringGrid::Header : public QHeaderView {
 public:
  explicit Header(TStringGrid& grid) : QHeaderView(Qt::Horizontal), grid_(grid) {
    setSectionsClickable(false);
    setSectionsMovable(false);
    setHighlightSections(false);
    setStretchLastSection(false);
    setMinimumSectionSize(0);
  }

  int FixedHeight() const {
    int height = 0;
    for (int row = 0; row < grid_.fixedRows_; ++row) height += grid_.RowHeights(row) + 1;
    return height;
  }

  QSize sizeHint() const override { return {QHeaderView::sizeHint().width(), FixedHeight()}; }

 protected:
  void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override {
    grid_.canvas_.Font().Assign(grid_.Font());
    painter->setFont(CellFont(grid_.canvas_.Font()));
    int top = rect.top();
    for (int row = 0; row < grid_.fixedRows_; ++row) {
      const int height = grid_.RowHeights(row) + 1;
      DrawCell(*painter, QRect(rect.left(), top, rect.width(), height), grid_.store_->Cell(logicalIndex, row),
               ToQColor(clBtnFace), ToQColor(grid_.Font().Color()), (grid_.options_ & goFixedVertLine) != 0,
               (grid_.options_ & goFixedHorzLine) != 0, ToQColor(clBtnShadow));
      top += height;
    }
  }

 private:
  TStringGrid& grid_;
};

class TStringGrid::GridView : public QTableView {
 public:
  using QTableView::updateGeometries;
};

// ---------------------------------------------------------------------------
// A row's cells as a string list:
//   Count          the column count
//   Clear          every cell of the row becomes empty
//   Add(s)         s goes into the first empty cell from column 0 and its column
//                  is the result; "" is stored as " " so that the cell counts as
//                  filled; a full row drops s and gives -1
//   Begin/EndUpdate  the row is redrawn once, when the update ends
class TStringGrid::RowList : public TStrings {
 public:
  RowList(TStringGrid& grid, int row) : grid_(grid), row_(row) {}

  int Row() const { return row_; }
  void Retarget(int row) { row_ = row; }

  int Count() const override { return grid_.ColCount(); }
  AnsiString Strings(int index) const override {
    if (index < 0 || index >= Count()) IndexError(index);
    return grid_.Cells(index, row_);
  }
  void Put(int index, const AnsiString& s) override {
    if (index < 0 || index >= Count()) IndexError(index);
    // A list held in an update may outlive its row when the grid shrinks.
    grid_.CheckRow(row_);
    grid_.store_->Set(index, row_, s);
    Changed();
  }
  int Add(const AnsiString& s) override { return AddView(s); }
  void Clear() override {
    grid_.CheckRow(row_);
    grid_.store_->ClearRow(row_);
    Changed();
  }

 protected:
  int AddView(std::string_view s) override {
    if (s.empty()) s = " ";
    // Inside an update nothing is redrawn, so filling a row is one store step.
    if (UpdateCount() != 0) {
      const int col = grid_.store_->TryAddToFilledRow(row_, s);
      if (col != Store::kNotFilling) return col;
    }
    return AddElsewhere(s);
  }

  [[gnu::noinline]] int AddElsewhere(std::string_view s) {
    if (row_ >= grid_.store_->Rows()) grid_.CheckRow(row_);
    const int col = grid_.store_->AddToFirstEmpty(row_, s);
    Changed();
    return col;
  }

  void SetUpdateState(bool updating) override {
    if (!updating) grid_.InvalidateRows(row_, row_);
  }

 private:
  void Changed() {
    if (UpdateCount() == 0) grid_.InvalidateRows(row_, row_);
  }

  TStringGrid& grid_;
  int row_;
};

// A column's cells as a string list: one item per row; Add is refused.
class TStringGrid::ColList : public TStrings {
 public:
  ColList(TStringGrid& grid, int col) : grid_(grid), col_(col) {}

  int Count() const override { return grid_.RowCount(); }
  AnsiString Strings(int index) const override {
    if (index < 0 || index >= Count()) IndexError(index);
    return grid_.Cells(col_, index);
  }
  void Put(int index, const AnsiString& s) override {
    if (index < 0 || index >= Count()) IndexError(index);
    grid_.SetCells(col_, index, s);
  }
  int Add(const AnsiString&) override { return -1; }
  void Clear() override {
    grid_.CheckCell(col_, 0);
    for (int row = 0; row < Count(); ++row) grid_.store_->Set(col_, row, {});
    grid_.InvalidateRows(0, Count() - 1);
  }
  void ForEach(const std::function<void(int, std::string_view)>& visit) const override {
    const int count = Count();
    for (int row = 0; row < count; ++row) visit(row, grid_.store_->Cell(col_, row));
  }

 private:
  TStringGrid& grid_;
  int col_;
};

// ---------------------------------------------------------------------------

TStringGrid::TStringGrid(TWinControl* parent)
    : TWinControl(parent, new GridView), store_(std::make_unique<Store>()) {
  view_ = static_cast<GridView*>(Widget());
  store_->SetCols(5);
  store_->SetRows(5);
  model_ = new Model(*this);
  header_ = new Header(*this);
  delegate_ = new Delegate(*this);
  model_->setParent(view_);
  delegate_->setParent(view_);
  view_->setHorizontalHeader(header_);
  view_->setModel(model_);
  view_->setItemDelegate(delegate_);
  view_->setShowGrid(false);
  view_->setWordWrap(false);
  view_->setTextElideMode(Qt::ElideNone);
  view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view_->setSelectionBehavior(QAbstractItemView::SelectItems);
  // Tab and Shift+Tab leave the grid for the next control, as everywhere in the window.
  view_->setTabKeyNavigation(false);
  view_->setDragEnabled(false);
  view_->setCornerButtonEnabled(false);
  view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  view_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  view_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  view_->setLineWidth(1);
  QHeaderView* rows = view_->verticalHeader();
  rows->hide();
  rows->setMinimumSectionSize(0);
  rows->setSectionResizeMode(QHeaderView::Fixed);
  rows->setDefaultSectionSize(defaultRowHeight_ + 1);
  header_->setDefaultSectionSize(defaultColWidth_ + 1);
  for (int col = 0; col < store_->Cols(); ++col) header_->resizeSection(col, defaultColWidth_ + 1);
  ApplyOptions();

  SetColor(clWindow);
  SetParentColor(false);
  Font().SetName("Tahoma");
  Font().SetHeight(-11);
  Font().SetCharset(ANSI_CHARSET);
  SetParentFont(false);
  ApplyAppearance();
  FixedRowsChanged();
}

// The view goes first, while the store it shows still exists.
TStringGrid::~TStringGrid() { delete view_; }

QTableView* TStringGrid::View() const { return view_; }

void TStringGrid::ApplyColor() {
  if (view_ == nullptr) return;
  QPalette palette = view_->palette();
  palette.setColor(QPalette::Base, ToQColor(Color()));
  palette.setColor(QPalette::Window, ToQColor(clBtnFace));
  view_->setPalette(palette);
  view_->viewport()->update();
}

void TStringGrid::ApplyFont() {
  // The canvas holds the grid's font from the start, so that measuring before
  // the first paint gives what the cells will show.
  canvas_.Font().Assign(Font());
  if (view_ == nullptr) return;
  TWinControl::ApplyFont();
  const QFont font = CellFont(Font());
  view_->setFont(font);
  header_->setFont(font);
  view_->viewport()->update();
  header_->viewport()->update();
}

void TStringGrid::CheckRow(int row) const {
  if (row < 0 || row >= RowCount()) throw EInvalidGridOperation("Grid index out of range");
}

void TStringGrid::CheckCell(int col, int row) const {
  if (col < 0 || col >= ColCount()) throw EInvalidGridOperation("Grid index out of range");
  CheckRow(row);
}

int TStringGrid::ColCount() const { return store_->Cols(); }

void TStringGrid::SetColCount(int count) {
  if (count < 1) count = 1;
  const int old = store_->Cols();
  if (count == old) return;
  if (count > old) {
    model_->beginInsertColumns({}, old, count - 1);
    store_->SetCols(count);
    model_->endInsertColumns();
    for (int col = old; col < count; ++col) header_->resizeSection(col, defaultColWidth_ + 1);
  } else {
    model_->beginRemoveColumns({}, count, old - 1);
    store_->SetCols(count);
    model_->endRemoveColumns();
    colLists_.resize(std::min(colLists_.size(), static_cast<std::size_t>(count)));
  }
}

int TStringGrid::RowCount() const { return store_->Rows(); }

void TStringGrid::SetRowCapacity(int capacity) {
  rowCapacity_ = std::clamp(capacity, 1, MaxRowCount);
}

void TStringGrid::SetRowCount(int count) {
  if (count < 1) count = 1;
  if (count == store_->Rows()) return;
  if (count > rowCapacity_)
    throw EInvalidGridOperation("A grid holds at most " + std::to_string(rowCapacity_) + " rows");
  if (count <= fixedRows_) SetFixedRows(count - 1);
  const int old = store_->Rows();
  if (count > old) {
    model_->beginInsertRows({}, old - fixedRows_, count - fixedRows_ - 1);
    store_->SetRows(count);
    model_->endInsertRows();
  } else {
    model_->beginRemoveRows({}, count - fixedRows_, old - fixedRows_ - 1);
    store_->SetRows(count);
    model_->endRemoveRows();
    std::erase_if(rowHeights_, [count](const auto& entry) { return entry.first >= count; });
    for (std::size_t i = 0; i < rowLists_.size(); ++i) {
      if (rowLists_[i]->Row() >= count && rowLists_[i]->UpdateCount() == 0) {
        rowLists_[i]->Retarget(0);
        listRows_[i] = 0;
      }
    }
  }
  ApplyRowHeights();
}

void TStringGrid::SetFixedRows(int count) {
  if (count < 0 || count >= RowCount())
    throw EInvalidGridOperation("Fixed row count must be less than row count");
  if (count == fixedRows_) return;
  model_->beginResetModel();
  fixedRows_ = count;
  model_->endResetModel();
  FixedRowsChanged();
}

void TStringGrid::FixedRowsChanged() {
  header_->setVisible(fixedRows_ > 0);
  ApplyRowHeights();
}

void TStringGrid::SetFixedCols(int count) {
  if (count != 0) throw EInvalidGridOperation("Fixed columns are not supported");
}

AnsiString TStringGrid::Cells(int col, int row) const { return AnsiString(CellText(col, row)); }

std::string_view TStringGrid::CellText(int col, int row) const {
  if (col < 0 || col >= store_->Cols() || row < 0 || row >= store_->Rows()) return {};
  return store_->Cell(col, row);
}

void TStringGrid::SetCells(int col, int row, std::string_view text) {
  if (col < 0 || col >= store_->Cols() || row < 0 || row >= store_->Rows())
    throw EInvalidGridOperation("Grid index out of range");
  store_->Set(col, row, text);
  InvalidateRows(row, row);
}

void TStringGrid::ReadRows(int firstRow, int lastRow,
                           const std::function<void(int row, std::span<const std::string_view> cells)>& visit) const {
  firstRow = std::max(firstRow, 0);
  lastRow = std::min(lastRow, store_->Rows());
  if (firstRow >= lastRow) return;
  std::vector<std::string_view> cells(static_cast<std::size_t>(store_->Cols()));
  int row = firstRow;  // the row being gathered; those before it are visited
  const auto visitUpTo = [&](int end) {
    for (; row < end; ++row) {
      visit(row, cells);
      std::fill(cells.begin(), cells.end(), std::string_view());
    }
  };
  const auto firstChunk = static_cast<std::size_t>(firstRow / Store::kChunkRows);
  const auto lastChunk = static_cast<std::size_t>((lastRow - 1) / Store::kChunkRows) + 1;
  store_->ForEachCell(
      [&](int col, int cellRow, std::string_view text) {
        if (cellRow < firstRow || cellRow >= lastRow || static_cast<std::size_t>(col) >= cells.size()) return;
        visitUpTo(cellRow);
        cells[static_cast<std::size_t>(col)] = text;
      },
      firstChunk, lastChunk);
  visitUpTo(lastRow);
}

void TStringGrid::SetBlock(int firstCol, int firstRow, int cols, int rows, std::span<const std::string_view> texts) {
  if (cols < 0 || rows < 0 || texts.size() != static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows))
    throw EInvalidGridOperation("Grid block does not match its texts");
  // Each write only notes its row, so the rows written are repainted together.
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      SetCells(firstCol + c, firstRow + r, texts[static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(c)]);
}

TStrings& TStringGrid::Rows(int row) {
  CheckRow(row);
  if (lastRowList_ != nullptr && lastRowList_->Row() == row) return *lastRowList_;
  lastRowList_ = &FindRowList(row);
  return *lastRowList_;
}

TStringGrid::RowList& TStringGrid::FindRowList(int row) {
  // listRows_[i] is the row of rowLists_[i], side by side for a quick scan.
  const auto found = std::find(listRows_.begin(), listRows_.end(), row);
  if (found != listRows_.end()) return *rowLists_[static_cast<std::size_t>(found - listRows_.begin())];
  constexpr std::size_t kPool = 16;
  if (rowLists_.size() < kPool) return NewRowList(row);
  // Reuse the longest-unused list that is not in an update; grow when all are.
  for (std::size_t tries = 0; tries < rowLists_.size(); ++tries) {
    const std::size_t index = nextRowList_;
    nextRowList_ = (nextRowList_ + 1) % rowLists_.size();
    if (rowLists_[index]->UpdateCount() == 0) {
      rowLists_[index]->Retarget(row);
      listRows_[index] = row;
      return *rowLists_[index];
    }
  }
  return NewRowList(row);
}

TStringGrid::RowList& TStringGrid::NewRowList(int row) {
  rowLists_.push_back(std::make_unique<RowList>(*this, row));
  listRows_.push_back(row);
  return *rowLists_.back();
}

TStrings& TStringGrid::Cols(int col) {
  CheckCell(col, 0);
  if (colLists_.size() <= static_cast<std::size_t>(col)) colLists_.resize(static_cast<std::size_t>(col) + 1);
  auto& list = colLists_[static_cast<std::size_t>(col)];
  if (!list) list = std::make_unique<ColList>(*this, col);
  return *list;
}

int TStringGrid::ColWidths(int col) const {
  if (col < 0 || col >= ColCount()) throw EInvalidGridOperation("Grid index out of range");
  return header_->sectionSize(col) - 1;
}

void TStringGrid::SetColWidths(int col, int width) {
  if (col < 0 || col >= ColCount()) throw EInvalidGridOperation("Grid index out of range");
  header_->resizeSection(col, std::max(width, 0) + 1);
}

int TStringGrid::RowHeights(int row) const {
  CheckRow(row);
  const auto it = std::lower_bound(rowHeights_.begin(), rowHeights_.end(), std::pair{row, INT_MIN});
  return it != rowHeights_.end() && it->first == row ? it->second : defaultRowHeight_;
}

void TStringGrid::SetRowHeights(int row, int height) {
  CheckRow(row);
  height = std::max(height, 0);
  const auto it = std::lower_bound(rowHeights_.begin(), rowHeights_.end(), std::pair{row, INT_MIN});
  if (it != rowHeights_.end() && it->first == row) {
    it->second = height;
  } else {
    rowHeights_.insert(it, {row, height});
  }
  if (row < fixedRows_) {
    view_->updateGeometries();
    header_->viewport()->update();
  } else {
    view_->verticalHeader()->resizeSection(row - fixedRows_, height + 1);
  }
}

void TStringGrid::SetDefaultColWidth(int width) {
  width = std::max(width, 0);
  if (width == defaultColWidth_) return;
  defaultColWidth_ = width;
  header_->setDefaultSectionSize(width + 1);
  for (int col = 0; col < ColCount(); ++col) header_->resizeSection(col, width + 1);
}

void TStringGrid::SetDefaultRowHeight(int height) {
  height = std::max(height, 0);
  if (height == defaultRowHeight_) return;
  defaultRowHeight_ = height;
  rowHeights_.clear();
  view_->verticalHeader()->setDefaultSectionSize(height + 1);
  ApplyRowHeights();
}

// Puts the heights of the rows below the fixed ones onto the view's rows and
// sizes the header to the fixed rows.
void TStringGrid::ApplyRowHeights() {
  QHeaderView* rows = view_->verticalHeader();
  for (const auto& [row, height] : rowHeights_)
    if (row >= fixedRows_) rows->resizeSection(row - fixedRows_, height + 1);
  view_->updateGeometries();
  header_->viewport()->update();
}

void TStringGrid::SetOptions(TGridOptions options) {
  options_ = options;
  ApplyOptions();
}

void TStringGrid::ApplyOptions() {
  view_->setSelectionMode((options_ & goRangeSelect) != 0 ? QAbstractItemView::ContiguousSelection
                                                          : QAbstractItemView::SingleSelection);
  header_->setSectionResizeMode((options_ & goColSizing) != 0 ? QHeaderView::Interactive : QHeaderView::Fixed);
  view_->viewport()->update();
  header_->viewport()->update();
}

// Writes only note which rows changed; the view is asked to repaint them once,
// when control returns to the event loop, so that writing a million cells
// costs a million comparisons rather than a million geometry lookups.
void TStringGrid::InvalidateRows(int first, int last) {
  if (!view_->isVisible()) return;
  if (dirtyFirst_ <= dirtyLast_) {
    dirtyFirst_ = std::min(dirtyFirst_, first);
    dirtyLast_ = std::max(dirtyLast_, last);
    return;
  }
  dirtyFirst_ = first;
  dirtyLast_ = last;
  // Queued on the view, so it is dropped if the view goes first.
  QMetaObject::invokeMethod(view_, [this] { RepaintDirtyRows(); }, Qt::QueuedConnection);
}

void TStringGrid::RepaintDirtyRows() {
  const int first = dirtyFirst_;
  const int last = std::min(dirtyLast_, RowCount() - 1);
  dirtyFirst_ = 0;
  dirtyLast_ = -1;
  if (last < first || !view_->isVisible()) return;
  if (first < fixedRows_) header_->viewport()->update();
  const int from = std::max(first, fixedRows_) - fixedRows_;
  const int to = last - fixedRows_;
  if (to < from) return;
  QHeaderView* rows = view_->verticalHeader();
  const int top = rows->sectionViewportPosition(from);
  const int bottom = rows->sectionViewportPosition(to) + rows->sectionSize(to);
  const QRect area = view_->viewport()->rect();
  if (bottom < 0 || top > area.height()) return;
  view_->viewport()->update(QRect(0, top, area.width(), bottom - top));
}

std::vector<int> TStringGrid::WidestTextWidths() {
  const int cols = ColCount();
  TCanvas::Measure& measure = canvas_.Measurer();
  // Columns that nothing has written to since the last call, in the same font,
  // keep the widths found then; only the others are measured.
  const bool reuse = widestFont_ == &measure && widest_.size() == static_cast<std::size_t>(cols);
  std::vector<char> wanted(static_cast<std::size_t>(cols));
  bool anyWanted = false;
  for (int col = 0; col < cols; ++col) {
    wanted[static_cast<std::size_t>(col)] = !reuse || store_->ColumnChanged(col);
    anyWanted |= wanted[static_cast<std::size_t>(col)] != 0;
  }
  if (!anyWanted) return widest_;

  struct Column {
    int lowest = 0;   // the largest lower bound so far: the widest is at least this
    int known = 0;    // the widest of the texts whose width is known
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

  for (int attempt = 0;; ++attempt) {
    const auto& advance = measure.Advances();
    const std::int64_t pair = measure.PairBound();
    const auto scanRange = [&](Scan& scan, std::size_t firstChunk, std::size_t lastChunk) {
      scan.columns.assign(static_cast<std::size_t>(cols), Column{});
      store_->ForEachCell(
          [&](int col, int row, std::string_view text) {
            if (!wanted[static_cast<std::size_t>(col)]) return;
            std::int64_t sum = 0;
            for (const char ch : text) sum += advance[static_cast<unsigned char>(ch)];
            Column& column = scan.columns[static_cast<std::size_t>(col)];
            if (sum >= TCanvas::Measure::kPlaceBound || (sum >= TCanvas::Measure::kUnchecked && attempt > 0)) {
              scan.exact.emplace_back(col, row);
              return;
            }
            if (sum >= TCanvas::Measure::kUnchecked) {
              scan.unchecked = true;
              for (const char ch : text) scan.fresh[static_cast<unsigned char>(ch)] = true;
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

    // The store is only read here, so large grids are scanned in slices on
    // several threads; each slice keeps its own bounds, merged below.
    const std::size_t chunks = store_->ChunkCount();
    constexpr std::size_t kChunksPerSlice = 2048;  // 131,072 rows
    const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t slices = std::clamp<std::size_t>(chunks / kChunksPerSlice, 1, std::min<std::size_t>(hardware, 8));
    std::vector<Scan> scans(slices);
    {
      std::vector<std::jthread> workers;
      for (std::size_t i = 1; i < slices; ++i)
        workers.emplace_back(scanRange, std::ref(scans[i]), chunks * i / slices, chunks * (i + 1) / slices);
      scanRange(scans[0], 0, chunks / slices);
    }

    Scan merged;
    merged.columns.assign(static_cast<std::size_t>(cols), Column{});
    for (Scan& scan : scans) {
      merged.unchecked |= scan.unchecked;
      for (int b = 0; b < 256; ++b) merged.fresh[static_cast<std::size_t>(b)] |= scan.fresh[static_cast<std::size_t>(b)];
      for (const auto& [col, row] : scan.exact) {
        Column& column = merged.columns[static_cast<std::size_t>(col)];
        const int width = measure.Exact(store_->Cell(col, row));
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

    std::vector<int> widest(static_cast<std::size_t>(cols));
    for (int col = 0; col < cols; ++col) {
      if (!wanted[static_cast<std::size_t>(col)]) {
        widest[static_cast<std::size_t>(col)] = widest_[static_cast<std::size_t>(col)];
        continue;
      }
      Column& column = merged.columns[static_cast<std::size_t>(col)];
      int best = column.known;
      for (const auto& [row, upper] : column.open)
        if (upper >= column.lowest && upper > best) best = std::max(best, measure.Exact(store_->Cell(col, row)));
      widest[static_cast<std::size_t>(col)] = best;
    }
    widest_ = widest;
    widestFont_ = &measure;
    store_->ClearChanges();
    return widest;
  }
}

}  // namespace vcl
