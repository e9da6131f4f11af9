#include "vcl/cellstore/edits.h"

#include <algorithm>
#include <cstring>

#include "vcl/cellstore/cellstore.h"

namespace vcl {

// The store's single-cell writes are its own members, so that they are called
// with few arguments and reach the chunks without going through the edits;
// what they share (the row filled last, the chunks that grew and got dead
// space last, and scratch room) is the edits' state.

[[gnu::noinline]] void CellStore::Set(int col, int row, std::string_view text) {
  using namespace cellstore_detail;
  Edits& edits = edits_;
  Edits::Fill& fill = edits.fill_;
  changes_.Mark(col);
  if (Chunk& numbered = chunks_[ChunkIndex(row)]; numbered.numbered != 0 && numbered.Numbered(Local(row)))
    edits.Unnumber(cursor_, numbered, Local(row));
  if (!text.empty() && cursor_.At(row, col)) {
    // On along the row from the cell found last. A text of the same length
    // overwrites the old one where it stands: every cell stays where it was.
    if (const char* cell = cursor_.Find(chunks_, col, row)) {
      const char* in = cell;
      if (GetVarint(in) == text.size()) {
        std::memmove(const_cast<char*>(in), text.data(), text.size());
        return;
      }
    }
  }
  Chunk* chunk = &chunks_[ChunkIndex(row)];
  const int local = Local(row);
  const std::uint32_t start = chunk->Start(local);
  if (start == kEmpty) {
    if (text.empty()) return;
    cursor_.Forget();
    // A new record: col empty cells, then the text.
    edits.record_.resize(2 * kMaxVarint + static_cast<std::size_t>(col) + text.size());
    char* out = edits.record_.data();
    PutVarint(out, static_cast<std::size_t>(col) + 1);
    out = std::fill_n(out, col, '\0');
    PutVarint(out, text.size());
    std::memcpy(out, text.data(), text.size());
    edits.Place(
        *chunk, local,
        std::string_view(edits.record_.data(), static_cast<std::size_t>(out + text.size() - edits.record_.data())));
    return;
  }
  if (fill.row == row && fill.chunk == chunk && fill.end == chunk->size &&
      static_cast<std::size_t>(col) >= fill.count && col + 1 < 0x80 && !text.empty()) {
    // Past the end of the row that was written last, still the chunk's last
    // record: no need to walk it.
    cursor_.Forget();
    edits.Append(*chunk, row, fill.count, col, text);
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
      cursor_.Keep(row, col, count, cell);
      return;
    }
    cursor_.Forget();
    afterCell += length;
    if (text.empty() && static_cast<std::size_t>(col) + 1 == count) {
      // The last cell emptied: drop it and any empty ones before it.
      edits.ReadCells(*chunk, local);
      edits.cells_.pop_back();
      edits.WriteCells(*chunk, local);
      return;
    }
  } else {
    if (text.empty()) return;
    cursor_.Forget();
    newCount = static_cast<std::size_t>(col) + 1;
    if (static_cast<std::size_t>(cell - chunk->data) == chunk->size && newCount < 0x80) {
      edits.Append(*chunk, row, count, col, text);
      return;
    }
  }
  const char* end = afterCell;
  for (std::size_t k = static_cast<std::size_t>(col) + 1; k < count; ++k) end += GetVarint(end);
  const std::size_t gap = static_cast<std::size_t>(col) >= count ? static_cast<std::size_t>(col) - count : 0;
  const auto oldLength = static_cast<std::size_t>(end - begin);
  if (start + oldLength != chunk->size && !edits.InMovingBuffer(*chunk, text)) {
    // A record that is not the chunk's last moves to the chunk's end: it is
    // built there straight from its old place, which then is dead space.
    const auto base = [&](const char* at) { return static_cast<std::size_t>(at - chunk->data); };
    const std::size_t prefixFrom = base(afterCount), prefixTo = base(cell);
    const std::size_t suffixFrom = base(afterCell), suffixTo = base(end);
    edits.BeginMove(*chunk);
    // Rows are mostly rewritten in order, each moving on to the end: the
    // chunk grows fast, as squeezing it tightens it.
    edits.Reserve(
        *chunk,
        chunk->size + kMaxVarint + (prefixTo - prefixFrom) + gap + kMaxVarint + text.size() + (suffixTo - suffixFrom),
        Edits::Growth::kMove);
    char* data = chunk->data;
    char* out = data + chunk->size;
    PutVarint(out, newCount);
    out = std::copy(data + prefixFrom, data + prefixTo, out);
    out = std::fill_n(out, gap, '\0');
    PutVarint(out, text.size());
    out = PutText(out, text);
    out = std::copy(data + suffixFrom, data + suffixTo, out);
    const auto length = static_cast<std::uint32_t>(out - (data + chunk->size));
    chunk->SetStart(local, chunk->size);
    chunk->size += length;
    edits.EndMove(*chunk, oldLength);
    // Unless squeezing reordered the chunk, the row stays its last record.
    if (chunk->Start(local) + length == chunk->size) fill = Edits::Fill{row, chunk, chunk->size, newCount, false};
    return;
  }
  edits.record_.resize(kMaxVarint + static_cast<std::size_t>(cell - afterCount) + gap + kMaxVarint + text.size() +
                       static_cast<std::size_t>(end - afterCell));
  char* out = edits.record_.data();
  PutVarint(out, newCount);
  out = std::copy(afterCount, cell, out);
  out = std::fill_n(out, gap, '\0');
  PutVarint(out, text.size());
  out = std::copy(text.begin(), text.end(), out);
  out = std::copy(afterCell, end, out);
  edits.Place(*chunk, local,
              std::string_view(edits.record_.data(), static_cast<std::size_t>(out - edits.record_.data())),
              static_cast<std::size_t>(end - begin));
}

// Out of line, so that the quick case inlined in the callers stays small.
[[gnu::noinline]] int CellStore::AddToFirstEmptyElsewhere(int row, std::string_view text) {
  using namespace cellstore_detail;
  using Fill = Edits::Fill;
  Edits& edits = edits_;
  Fill& fill = edits.fill_;
  cursor_.Forget();
  if (cols_ == 0) return -1;
  Chunk* chunk = &chunks_[ChunkIndex(row)];
  const int local = Local(row);
  if (chunk->Numbered(local)) edits.Unnumber(cursor_, *chunk, local);
  const std::uint32_t start = chunk->Start(local);
  if (start == kEmpty) {
    // A new record on the chunk's end: one cell.
    edits.Reserve(*chunk, chunk->size + 1 + kMaxVarint + text.size(), Edits::Growth::kFill, &text);
    char* out = chunk->data + chunk->size;
    *out++ = 1;
    PutVarint(out, text.size());
    out = PutText(out, text);
    chunk->SetStart(local, chunk->size);
    chunk->size = static_cast<std::uint32_t>(out - chunk->data);
    fill = Fill{row, chunk, chunk->size, 1, true};
    changes_.Mark(0);
    return 0;
  }
  std::size_t count = 0;
  const char* in = nullptr;
  if (fill.row == row && fill.chunk == chunk && fill.end == chunk->size && fill.filled) {
    // Still the row the last Add filled, with no empty cell before its end.
    count = fill.count;
    in = chunk->data + fill.end;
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
    edits.Reserve(*chunk, chunk->size + kMaxVarint + text.size(), Edits::Growth::kFill, &text);
    char* out = chunk->data + chunk->size;
    PutVarint(out, text.size());
    out = PutText(out, text);
    chunk->size = static_cast<std::uint32_t>(out - chunk->data);
    chunk->data[start] = static_cast<char>(count + 1);
    fill = Fill{row, chunk, chunk->size, count + 1, true};
    changes_.Mark(static_cast<int>(count));
    return static_cast<int>(count);
  }
  Set(static_cast<int>(count), row, text);
  return static_cast<int>(count);
}

namespace cellstore_detail {

[[gnu::noinline]] void Edits::Grow(Chunk& chunk, std::size_t needed, Growth growth, std::string_view* text) {
  if (text != nullptr && InMovingBuffer(chunk, *text)) {
    held_.assign(*text);
    *text = held_;
  }
  // Rows are mostly filled and rewritten in order: when another chunk starts
  // to grow, the one that grew before is done and gives back its spare room.
  const auto index = IndexOf(chunk);
  if (growing_ != index && growing_ < chunks_.size()) {
    chunks_[growing_].Tighten();
    lastGrown_ = chunks_[growing_].size;
  }
  growing_ = index;
  if (needed > UINT32_MAX) throw EOutOfMemory();
  std::size_t step = chunk.capacity / 8 + 64;
  if (growth == Growth::kFill) step = chunk.capacity == 0 ? lastGrown_ + lastGrown_ / 16 : chunk.capacity / 2 + 64;
  if (growth == Growth::kMove) step = chunk.capacity / 2 + 64;
  std::size_t capacity = std::max<std::size_t>(needed, chunk.capacity + step);
  capacity = std::min<std::size_t>(capacity, UINT32_MAX);
  chunk.WidenFor(capacity);
  if (!chunk.Resize(capacity)) throw EOutOfMemory();
  chunk.capacity = static_cast<std::uint32_t>(capacity);
}

void Edits::Unnumber(Cursor& cursor, Chunk& chunk, int local) {
  cursor.Forget();
  // The record as it is, with the number's length and digits after its count.
  const std::size_t length = chunk.RecordLength(local);
  const char* begin = chunk.data + chunk.Start(local);
  const char* in = begin;
  const std::size_t count = GetVarint(in);
  const auto row = static_cast<int>(IndexOf(chunk) * kChunkRows) + local;
  char digits[16];
  const std::string_view number = RowNumberText(row, digits);
  record_.resize(length + 1 + number.size());
  char* out = record_.data();
  PutVarint(out, count);
  *out++ = static_cast<char>(number.size());
  out = std::copy(number.begin(), number.end(), out);
  out = std::copy(in, begin + length, out);
  Place(chunk, local, std::string_view(record_.data(), static_cast<std::size_t>(out - record_.data())), length);
}

void Edits::ReadCells(const Chunk& chunk, int local) {
  cells_.clear();
  const std::uint32_t start = chunk.Start(local);
  if (start == kEmpty) return;
  const char* in = chunk.data + start;
  const std::size_t count = GetVarint(in);
  std::size_t k = 0;
  if (chunk.Numbered(local)) {
    const auto row = static_cast<int>(IndexOf(chunk) * kChunkRows) + local;
    cells_.push_back(RowNumberText(row, numberText_));
    k = 1;
  }
  for (; k < count; ++k) {
    const std::size_t length = GetVarint(in);
    cells_.emplace_back(in, length);
    in += length;
  }
}

void Edits::WriteCells(Chunk& chunk, int local) {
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
void Edits::Append(Chunk& chunk, int row, std::size_t count, int col, std::string_view text) {
  const std::uint32_t start = chunk.Start(Local(row));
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
bool Edits::InMovingBuffer(const Chunk& chunk, std::string_view text) const {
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
void Edits::BeginMove(Chunk& chunk) {
  fill_ = Fill{};
  const auto index = IndexOf(chunk);
  if (settling_ != index && settling_ < chunks_.size()) Squeeze(chunks_[settling_]);
}

// ... and the record's old place, oldLength bytes, is dead space afterwards.
void Edits::EndMove(Chunk& chunk, std::size_t oldLength) {
  chunk.dead += static_cast<std::uint32_t>(oldLength);
  settling_ = IndexOf(chunk);
  if (chunk.dead > chunk.size - chunk.dead) Squeeze(chunk);
}

// Puts record (not in the chunk) in as the row's record, moving the records
// behind it to close or open the gap; an empty row (no cells) has none.
// oldLength: the length of the row's present record, when the caller knows it.
void Edits::Place(Chunk& chunk, int local, std::string_view record, std::size_t oldLength) {
  fill_ = Fill{};
  const auto index = IndexOf(chunk);
  if (settling_ != index && settling_ < chunks_.size()) Squeeze(chunks_[settling_]);
  const bool empty = record.size() == 1 && record[0] == 0;
  std::uint32_t start = chunk.Start(local);
  std::size_t old = 0;
  if (start == kEmpty) {
    if (empty) return;
    start = chunk.size;
  } else {
    old = oldLength != SIZE_MAX ? oldLength : chunk.RecordLength(local);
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
  chunk.SetStart(local, empty ? kEmpty : start);
  chunk.numbered &= ~(std::uint64_t{1} << local);
  if (chunk.dead > chunk.size - chunk.dead) Squeeze(chunk);
}

}  // namespace cellstore_detail
}  // namespace vcl
