#include "vcl/cellstore/cellstore.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <new>
#include <stdexcept>

#include "rtl/parallel.h"

namespace vcl {

namespace cellstore_detail {

std::size_t GetLongVarint(const char*& in, std::size_t value) {
  int shift = 7;
  for (;;) {
    const auto byte = static_cast<unsigned char>(*in++);
    value |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if (byte < 0x80) return value;
    shift += 7;
  }
}

}  // namespace cellstore_detail

namespace {

using cellstore_detail::GetVarint;
using cellstore_detail::PutText;

void PutVarint(char*& out, std::size_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<char>(value);
}

constexpr std::size_t kMaxVarint = 10;

std::size_t VarintSize(std::size_t value) {
  std::size_t size = 1;
  for (; value >= 0x80; value >>= 7) ++size;
  return size;
}

// The new chunks of a block write taken at once before threads fill them.
constexpr std::size_t kBlockBatchBytes = std::size_t{4} << 20;

}  // namespace

void CellStore::SetRows(int rows) {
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

void CellStore::ReserveRows(int rows) {
  try {
    chunks_.reserve(static_cast<std::size_t>((rows + kChunkRows - 1) / kChunkRows));
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  }
}

void CellStore::SetCols(int cols) {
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

[[gnu::noinline]] void CellStore::Set(int col, int row, std::string_view text) {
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

[[gnu::noinline]] int CellStore::AddToFirstEmptyElsewhere(int row, std::string_view text) {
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

void CellStore::ClearRow(int row) {
  ++version_;
  Chunk& chunk = *ChunkOf(row);
  if (chunk.start[Local(row)] == kEmpty) return;  // nothing to clear
  ChangedAll();
  Drop(chunk, Local(row));
}

[[gnu::noinline]] void CellStore::Grow(Chunk& chunk, std::size_t needed, Growth growth, std::string_view* text) {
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

void CellStore::Tighten(Chunk& chunk) {
  if (chunk.size == chunk.capacity || chunk.size == 0) return;
  if (char* data = static_cast<char*>(std::realloc(chunk.data, chunk.size))) {
    chunk.data = data;
    chunk.capacity = chunk.size;
  }
}

std::size_t CellStore::RecordLength(const Chunk& chunk, int local) {
  const char* begin = chunk.data + chunk.start[local];
  const char* in = begin;
  const std::size_t count = GetVarint(in);
  for (std::size_t k = 0; k < count; ++k) in += GetVarint(in);
  return static_cast<std::size_t>(in - begin);
}

// Reads the row's cells into cells_ (views into the chunk).
void CellStore::Decode(const Chunk& chunk, int local) {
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
void CellStore::Rewrite(Chunk& chunk, int local) {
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
void CellStore::Append(Chunk& chunk, int row, std::size_t count, int col, std::string_view text) {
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
bool CellStore::Inside(const Chunk& chunk, std::string_view text) const {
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
void CellStore::BeginMove(Chunk& chunk) {
  fill_ = Fill{};
  const auto index = static_cast<std::size_t>(&chunk - chunks_.data());
  if (settling_ != index && settling_ < chunks_.size()) Compact(chunks_[settling_]);
}

// ... and the record's old place, oldLength bytes, is dead space afterwards.
void CellStore::EndMove(Chunk& chunk, std::size_t oldLength) {
  chunk.dead += static_cast<std::uint32_t>(oldLength);
  settling_ = static_cast<std::size_t>(&chunk - chunks_.data());
  if (chunk.dead > chunk.size - chunk.dead) Compact(chunk);
}

// Puts record (not in the chunk) in as the row's record, moving the records
// behind it to close or open the gap; an empty row (no cells) has none.
// oldLength: the length of the row's present record, when the caller knows it.
void CellStore::Place(Chunk& chunk, int local, std::string_view record, std::size_t oldLength) {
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
[[gnu::noinline]] void CellStore::Compact(Chunk& chunk) {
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

void CellStore::Drop(Chunk& chunk, int local) {
  if (chunk.start[local] != kEmpty) Place(chunk, local, std::string_view("", 1));
}

void CellStore::ClearChanges() { changed_.assign(static_cast<std::size_t>(cols_), 0); }

// After a bulk change every position found before is stale.
void CellStore::AfterBulk() {
  ++version_;
  fill_ = Fill{};
  cursor_ = Cursor{};
}

CellStore::RowBuilder::RowBuilder(CellStore& store, int firstRow, int endRow)
    : store_(store), row_(firstRow), endRow_(endRow) {
  shared_.reserve(2);
  if (row_ < endRow_) StartChunk();
}

CellStore::RowBuilder::~RowBuilder() = default;

char* CellStore::RowBuilder::PutLongLength(char* out, std::size_t length) {
  PutVarint(out, length);
  return out;
}

void CellStore::RowBuilder::Grow(std::size_t more) {
  if (chunk_ == nullptr) throw std::logic_error("A row builder was handed more rows than it builds");
  const std::size_t needed = size_ + more;
  // Offsets in a chunk are 32-bit, as when rows are written one by one.
  if (needed > UINT32_MAX) throw EOutOfMemory();
  const std::size_t capacity = std::min<std::size_t>(std::max(needed, capacity_ + capacity_ / 2 + 256), UINT32_MAX);
  char* data = static_cast<char*>(std::realloc(data_, capacity));
  if (data == nullptr) throw EOutOfMemory();
  data_ = chunk_->data = data;
  capacity_ = chunk_->capacity = static_cast<std::uint32_t>(capacity);
}

// The chunk of row_, which the part starts to fill: its own when the part
// holds all of the chunk's rows, otherwise one apart, joined in after.
void CellStore::RowBuilder::StartChunk() {
  const auto index = static_cast<std::size_t>(row_) / kChunkRows;
  const int chunkEnd = std::min(static_cast<int>(index + 1) * kChunkRows, store_.rows_);
  if (row_ % kChunkRows == 0 && chunkEnd <= endRow_) {
    chunk_ = &store_.chunks_[index];
  } else {
    shared_.emplace_back(index, Chunk{});
    chunk_ = &shared_.back().second;
  }
  // A chunk the calling thread has set room aside for keeps it.
  data_ = chunk_->data;
  capacity_ = chunk_->capacity;
  size_ = 0;
  if (capacity_ == 0) Grow(lastSize_ + lastSize_ / 16);
  recordStart_ = 0;
  data_[size_++] = 0;  // the count, once known
  count_ = filled_ = 0;
}

void CellStore::RowBuilder::FinishChunk() {
  lastSize_ = std::max<std::size_t>(size_, 256);
  chunk_->size = static_cast<std::uint32_t>(size_);
  if (size_ == 0) {
    std::free(data_);
    chunk_->data = nullptr;
    chunk_->capacity = 0;
  } else {
    CellStore::Tighten(*chunk_);
  }
  chunk_ = nullptr;
  data_ = nullptr;
  size_ = capacity_ = 0;
}

void CellStore::RowBuilder::EndRow() {
  if (chunk_ == nullptr) throw std::logic_error("A row builder was handed more rows than it builds");
  const int local = Local(row_);
  if (filled_ == 0) {
    size_ = recordStart_;  // no text: the row has no record
  } else {
    // Empty cells after the last text are not kept.
    size_ = filledEnd_;
    if (filled_ < 0x80) {
      data_[recordStart_] = static_cast<char>(filled_);
    } else {
      char count[kMaxVarint];
      char* end = count;
      PutVarint(end, filled_);
      const auto extra = static_cast<std::size_t>(end - count) - 1;
      if (capacity_ - size_ < extra) Grow(extra);
      std::memmove(data_ + recordStart_ + 1 + extra, data_ + recordStart_ + 1, size_ - recordStart_ - 1);
      std::memcpy(data_ + recordStart_, count, extra + 1);
      size_ += extra;
    }
    chunk_->start[local] = static_cast<std::uint32_t>(recordStart_);
  }
  ++row_;
  if (row_ == endRow_ || Local(row_) == 0) {
    FinishChunk();
    if (row_ < endRow_) StartChunk();
    return;
  }
  if (capacity_ == size_) Grow(1);
  recordStart_ = size_;
  data_[size_++] = 0;
  count_ = filled_ = 0;
}

void CellStore::Build(std::span<const int> firstRows,
                      const std::function<void(std::size_t part, RowBuilder& rows)>& fill,
                      std::span<const std::size_t> rowBytes) {
  const std::size_t threads = HardwareThreads();
  try {
    BuildOn(firstRows, fill, rowBytes, threads);
  } catch (const EOutOfMemory&) {
    // Threads take memory of their own (stacks, the allocator's arenas): one
    // thread may still do what several could not.
    if (threads == 1) throw;
    BuildOn(firstRows, fill, rowBytes, 1);
  }
}

void CellStore::BuildOn(std::span<const int> firstRows,
                        const std::function<void(std::size_t part, RowBuilder& rows)>& fill,
                        std::span<const std::size_t> rowBytes, std::size_t threads) {
  if (firstRows.size() < 2 || firstRows.front() != 0 || firstRows.back() != rows_ ||
      !std::is_sorted(firstRows.begin(), firstRows.end()))
    throw std::logic_error("The parts of a build must cover the rows in order");
  const std::size_t parts = firstRows.size() - 1;
  // The old rows go first: their memory is what the new ones reuse.
  chunks_.clear();
  growing_ = settling_ = SIZE_MAX;
  AfterBulk();
  ChangedAll();
  std::vector<std::vector<std::pair<std::size_t, Chunk>>> shared(parts);
  try {
    chunks_.resize(static_cast<std::size_t>((rows_ + kChunkRows - 1) / kChunkRows));
    if (rowBytes.size() == parts && threads > 1) {
      // The buffers of the chunks that one part fills alone are taken here,
      // one after another: the calling thread's allocator then holds them side
      // by side, where the rows rewritten later grow in place, instead of
      // spread over the arenas of the threads that fill them.
      for (std::size_t part = 0; part < parts; ++part) {
        const std::size_t room = std::min<std::size_t>(rowBytes[part] * kChunkRows + 64, UINT32_MAX);
        for (int row = (firstRows[part] + kChunkRows - 1) / kChunkRows * kChunkRows;
             row + kChunkRows <= firstRows[part + 1] || (row < firstRows[part + 1] && firstRows[part + 1] == rows_);
             row += kChunkRows) {
          Chunk& chunk = chunks_[static_cast<std::size_t>(row) / kChunkRows];
          chunk.data = static_cast<char*>(std::malloc(room));
          if (chunk.data == nullptr) throw EOutOfMemory();
          chunk.capacity = static_cast<std::uint32_t>(room);
        }
      }
    }
    ParallelFor(
        parts,
        [&](std::size_t part) {
          RowBuilder rows(*this, firstRows[part], firstRows[part + 1]);
          fill(part, rows);
          if (rows.chunk_ != nullptr) {
            // Rows the part left unfilled stay empty.
            rows.size_ = rows.recordStart_;
            rows.FinishChunk();
          }
          shared[part] = std::move(rows.shared_);
        },
        threads);
    // The chunks shared by neighbouring parts: their rows side by side.
    for (auto& pieces : shared) {
      for (auto& [index, piece] : pieces) {
        Chunk& chunk = chunks_[index];
        if (piece.data == nullptr) continue;
        if (chunk.data == nullptr) {
          std::swap(chunk.data, piece.data);
          chunk.size = piece.size;
          chunk.capacity = piece.capacity;
          for (int local = 0; local < kChunkRows; ++local)
            if (piece.start[local] != kEmpty) chunk.start[local] = piece.start[local];
          continue;
        }
        const std::size_t size = std::size_t{chunk.size} + piece.size;
        if (size > UINT32_MAX) throw EOutOfMemory();
        char* data = static_cast<char*>(std::realloc(chunk.data, size));
        if (data == nullptr) throw EOutOfMemory();
        std::memcpy(data + chunk.size, piece.data, piece.size);
        for (int local = 0; local < kChunkRows; ++local)
          if (piece.start[local] != kEmpty) chunk.start[local] = piece.start[local] + chunk.size;
        chunk.data = data;
        chunk.size = chunk.capacity = static_cast<std::uint32_t>(size);
      }
    }
  } catch (...) {
    shared.clear();
    chunks_.clear();
    // Within the vector's capacity: no allocation, so nothing to fail.
    chunks_.resize(static_cast<std::size_t>((rows_ + kChunkRows - 1) / kChunkRows));
    AfterBulk();
    try {
      throw;
    } catch (const std::bad_alloc&) {
      throw EOutOfMemory();
    }
  }
  AfterBulk();
}

// The chunk's records become those of `by`, which is left empty.
void CellStore::Replace(Chunk& chunk, Chunk& by) {
  std::free(chunk.data);
  chunk.data = by.data;
  by.data = nullptr;
  chunk.size = by.size;
  chunk.capacity = by.capacity;
  chunk.dead = 0;
  std::copy(std::begin(by.start), std::end(by.start), std::begin(chunk.start));
}

std::size_t CellStore::BlockChunkSize(const Chunk& old, int from, int to, int firstCol, int cols,
                                      const std::string_view* texts) {
  const std::size_t colEnd = static_cast<std::size_t>(firstCol) + cols;
  std::size_t size = 0;
  for (int local = 0; local < kChunkRows; ++local) {
    const std::uint32_t start = old.start[local];
    if (local < from || local >= to) {
      if (start != kEmpty) size += RecordLength(old, local);
      continue;
    }
    const char* in = old.data + (start == kEmpty ? 0 : start);
    const std::size_t oldCount = start == kEmpty ? 0 : GetVarint(in);
    const std::string_view* row = texts + static_cast<std::size_t>(local - from) * cols;
    // The cells up to the last one with a text, each with its length.
    std::size_t length = 0, kept = 0, count = 0;
    for (std::size_t k = 0; k < std::max(oldCount, colEnd); ++k) {
      std::size_t cell = 0;
      if (k < oldCount) {
        cell = GetVarint(in);
        in += cell;
      }
      if (k >= static_cast<std::size_t>(firstCol) && k < colEnd) cell = row[k - firstCol].size();
      length += VarintSize(cell) + cell;
      if (cell != 0) {
        kept = length;
        count = k + 1;
      }
    }
    if (count != 0) size += VarintSize(count) + kept;
  }
  return size;
}

void CellStore::FillBlockChunk(const Chunk& old, int from, int to, int firstCol, int cols,
                               const std::string_view* texts, Chunk& chunk, std::size_t size) {
  const std::size_t colEnd = static_cast<std::size_t>(firstCol) + cols;
  char* const data = chunk.data;
  char* out = data;
  for (int local = 0; local < kChunkRows; ++local) {
    const std::uint32_t start = old.start[local];
    if (local < from || local >= to) {
      if (start == kEmpty) continue;
      const std::size_t length = RecordLength(old, local);
      chunk.start[local] = static_cast<std::uint32_t>(out - data);
      out = static_cast<char*>(std::memcpy(out, old.data + start, length)) + length;
      continue;
    }
    // The old record in three runs of cells: before the block's columns,
    // under them, after them. Each run's bytes are copied as they are; the
    // row's count is its last non-empty cell's.
    const char* in = start == kEmpty ? nullptr : old.data + start;
    const std::size_t oldCount = in == nullptr ? 0 : GetVarint(in);
    std::size_t count = 0;
    const auto skip = [&](std::size_t firstCell, std::size_t endCell, const char*& end) {
      for (std::size_t k = firstCell; k < std::min(endCell, oldCount); ++k) {
        const std::size_t length = GetVarint(in);
        in += length;
        if (length != 0) {
          count = k + 1;
          end = in;
        }
      }
    };
    const char* const before = in;
    const char* beforeEnd = in;  // the end of the last non-empty cell before the block
    skip(0, static_cast<std::size_t>(firstCol), beforeEnd);
    const char* unused = in;
    const std::size_t countBefore = count;
    skip(static_cast<std::size_t>(firstCol), colEnd, unused);
    count = countBefore;
    const std::string_view* row = texts + static_cast<std::size_t>(local - from) * cols;
    for (int c = 0; c < cols; ++c)
      if (!row[c].empty()) count = static_cast<std::size_t>(firstCol) + c + 1;
    const char* const after = in;
    const char* afterEnd = in;
    skip(colEnd, oldCount, afterEnd);
    if (count == 0) continue;

    chunk.start[local] = static_cast<std::uint32_t>(out - data);
    PutVarint(out, count);
    if (count <= static_cast<std::size_t>(firstCol)) {
      out = PutText(out, std::string_view(before, static_cast<std::size_t>(beforeEnd - before)));
      continue;
    }
    out = PutText(out, std::string_view(before, static_cast<std::size_t>(beforeEnd - before)));
    // Empty cells from the last non-empty one before the block up to it.
    for (std::size_t k = countBefore; k < static_cast<std::size_t>(firstCol); ++k) *out++ = 0;
    const std::size_t blockEnd = std::min(colEnd, count);
    for (std::size_t k = static_cast<std::size_t>(firstCol); k < blockEnd; ++k) {
      const std::string_view text = row[k - firstCol];
      PutVarint(out, text.size());
      out = PutText(out, text);
    }
    if (count > colEnd) out = PutText(out, std::string_view(after, static_cast<std::size_t>(afterEnd - after)));
  }
  // The size found first and the records written are worked out by two
  // walks over the same format: should they ever disagree, stop rather
  // than go on from a buffer written past its end.
  if (static_cast<std::size_t>(out - data) != size) std::abort();
  chunk.size = static_cast<std::uint32_t>(out - data);
  if (chunk.size == 0) {
    std::free(chunk.data);
    chunk.data = nullptr;
    chunk.capacity = 0;
  }
}

void CellStore::CheckBlock(int firstCol, int firstRow, int cols, int rows) const {
  if (firstCol < 0 || firstRow < 0 || cols < 0 || rows < 0 || firstCol + cols > cols_ || firstRow + rows > rows_)
    throw std::logic_error("A block must lie inside the store");
}

void CellStore::SetBlock(int firstCol, int firstRow, int cols, int rows, std::span<const std::string_view> texts) {
  CheckBlock(firstCol, firstRow, cols, rows);
  if (texts.size() != static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows))
    throw std::logic_error("A block must lie inside the store");
  if (cols == 0 || rows == 0) return;
  const std::size_t firstChunk = static_cast<std::size_t>(firstRow) / kChunkRows;
  const std::size_t endChunk = (static_cast<std::size_t>(firstRow) + rows + kChunkRows - 1) / kChunkRows;
  // Each chunk is built anew beside the old one. When no text lies in the old
  // ones, each new one takes its old one's place at once, so that the block
  // costs a batch of chunks more memory; otherwise the new ones take their
  // places only once all are built.
  std::vector<Chunk> built(endChunk - firstChunk);
  const std::size_t slices = std::min<std::size_t>(built.size(), std::max<std::size_t>(1, static_cast<std::size_t>(rows) / 16384));
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> buffers;  // the old chunks' buffers, in address order
  for (std::size_t index = firstChunk; index < endChunk; ++index)
    if (chunks_[index].data != nullptr)
      buffers.emplace_back(reinterpret_cast<std::uintptr_t>(chunks_[index].data),
                           reinterpret_cast<std::uintptr_t>(chunks_[index].data) + chunks_[index].capacity);
  std::sort(buffers.begin(), buffers.end());
  std::atomic<bool> textsInside{false};
  // Where the texts of the chunk's first row in the block are, and which of
  // its rows the block holds.
  struct Span {
    int from, to;
    const std::string_view* texts;
  };
  const auto spanOf = [&](std::size_t i) {
    const int base = static_cast<int>((firstChunk + i) * kChunkRows);
    const int from = std::max(firstRow, base) - base;
    const int to = std::min(firstRow + rows, base + kChunkRows) - base;
    return Span{from, to, &texts[static_cast<std::size_t>(base + from - firstRow) * cols]};
  };
  // The size of each new chunk, found before any is built: the old records
  // outside the block as they are, those inside it with the new texts. And
  // whether a text lies in an old chunk.
  std::vector<std::size_t> sizes(built.size());
  ParallelFor(
      slices,
      [&](std::size_t slice) {
        for (std::size_t i = built.size() * slice / slices; i < built.size() * (slice + 1) / slices; ++i) {
          const Span span = spanOf(i);
          for (const std::string_view& text : std::span(span.texts, static_cast<std::size_t>(span.to - span.from) * cols)) {
            if (text.empty()) continue;
            const auto at = reinterpret_cast<std::uintptr_t>(text.data());
            const auto after = std::upper_bound(buffers.begin(), buffers.end(), std::pair{at, UINTPTR_MAX});
            if (after != buffers.begin() && at < std::prev(after)->second) textsInside = true;
          }
          sizes[i] = BlockChunkSize(chunks_[firstChunk + i], span.from, span.to, firstCol, cols, span.texts);
        }
      },
      HardwareThreads());
  const bool inPlace = !textsInside;
  // Fills built[i] from the old chunk and the texts, in the buffer taken for it.
  const auto fill = [&](std::size_t i) {
    const Span span = spanOf(i);
    Chunk& chunk = built[i];
    FillBlockChunk(chunks_[firstChunk + i], span.from, span.to, firstCol, cols, span.texts, chunk, sizes[i]);
    Tighten(chunk);
    if (inPlace) Replace(chunks_[firstChunk + i], chunk);
  };
  const auto attempt = [&](std::size_t threads) {
    // The new chunks' buffers are taken here, one after another, a batch at a
    // time, and the threads fill them: the calling thread's allocator then
    // holds them, where the old chunks' memory freed batch by batch is taken
    // again, instead of spread over the arenas of the threads that fill them.
    // One thread takes and fills one chunk at a time.
    const std::size_t batchBytes = threads > 1 ? kBlockBatchBytes : 0;
    for (std::size_t begin = 0; begin < built.size();) {
      std::size_t end = begin;
      std::size_t bytes = 0;
      do {
        // Offsets in a chunk are 32-bit.
        if (sizes[end] > UINT32_MAX) throw EOutOfMemory();
        if (sizes[end] != 0) {
          Chunk& chunk = built[end];
          chunk.data = static_cast<char*>(std::malloc(sizes[end]));
          if (chunk.data == nullptr) throw EOutOfMemory();
          chunk.capacity = static_cast<std::uint32_t>(sizes[end]);
          bytes += sizes[end];
        }
        ++end;
      } while (end < built.size() && bytes < batchBytes);
      const std::size_t count = end - begin;
      // As many parts as the sizes were found in: 16384 rows each.
      const std::size_t parts = std::max<std::size_t>(1, count * kChunkRows / 16384);
      ParallelFor(
          parts,
          [&](std::size_t part) {
            for (std::size_t i = begin + count * part / parts; i < begin + count * (part + 1) / parts; ++i) fill(i);
          },
          threads);
      begin = end;
    }
  };
  try {
    try {
      attempt(HardwareThreads());
    } catch (const std::bad_alloc&) {
      throw EOutOfMemory();
    }
  } catch (const EOutOfMemory&) {
    // As in Build: one thread may do what several could not.
    built.clear();
    try {
      built.resize(endChunk - firstChunk);
      attempt(1);
    } catch (const std::bad_alloc&) {
      throw EOutOfMemory();
    }
  }
  if (!inPlace)
    for (std::size_t i = 0; i < built.size(); ++i) Replace(chunks_[firstChunk + i], built[i]);
  AfterBulk();
  for (int col = firstCol; col < firstCol + cols; ++col) Changed(col);
}

void CellStore::WriteBlock(int firstCol, int firstRow, int cols, int rows, std::size_t roomPerRow,
                           const MakeTexts& make) {
  CheckBlock(firstCol, firstRow, cols, rows);
  if (cols == 0 || rows == 0) return;
  const std::size_t firstChunk = static_cast<std::size_t>(firstRow) / kChunkRows;
  const std::size_t endChunk = (static_cast<std::size_t>(firstRow) + rows + kChunkRows - 1) / kChunkRows;
  // Whatever happens, the chunks written so far are the store's.
  struct After {
    CellStore& store;
    int firstCol, cols;
    ~After() {
      store.AfterBulk();
      for (int col = firstCol; col < firstCol + cols; ++col) store.Changed(col);
    }
  } after{*this, firstCol, cols};

  // A batch of chunks at a time: the threads make the texts of each chunk and
  // find its new size; the calling thread takes the new buffers; the threads
  // fill them, and the calling thread gives the old ones back. Buffers are
  // taken and given back on the calling thread alone: the allocator's lock is
  // never fought over, and the memory a batch gives back is what the next
  // batch takes. The texts of a batch are kept until it is written.
  constexpr std::size_t kPartChunks = 16;
  constexpr std::size_t kBatchChunks = 64 * kPartChunks;
  const std::size_t batchChunks = std::min(kBatchChunks, endChunk - firstChunk);
  const std::size_t chunkTexts = static_cast<std::size_t>(kChunkRows) * cols;
  const std::size_t chunkRoom = kChunkRows * roomPerRow;
  std::vector<std::string_view> texts;
  std::unique_ptr<char[]> room;
  try {
    texts.resize(batchChunks * chunkTexts);
    room.reset(new char[batchChunks * chunkRoom]);
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  }
  std::vector<std::size_t> sizes(batchChunks);
  std::vector<char*> taken(batchChunks);
  std::vector<char> placed(batchChunks);
  // The block's rows of a chunk, as chunk rows, and where its texts are kept.
  struct Rows {
    int from, to;
    std::string_view* texts;
  };
  const auto rowsOf = [&](std::size_t index, std::size_t begin) {
    const int base = static_cast<int>(index * kChunkRows);
    return Rows{std::max(firstRow, base) - base, std::min(firstRow + rows, base + kChunkRows) - base,
                texts.data() + (index - begin) * chunkTexts};
  };
  // Runs work(index) for every chunk of [begin, end), on as many threads as
  // can be had; should they run out of memory, on this one alone.
  const auto forEachChunk = [&](std::size_t begin, std::size_t end, const auto& work) {
    const std::size_t parts = (end - begin + kPartChunks - 1) / kPartChunks;
    const auto part = [&](std::size_t p) {
      for (std::size_t index = begin + p * kPartChunks; index < std::min(end, begin + (p + 1) * kPartChunks); ++index)
        work(index);
    };
    try {
      try {
        ParallelFor(parts, part, HardwareThreads());
      } catch (const std::bad_alloc&) {
        throw EOutOfMemory();
      }
    } catch (const EOutOfMemory&) {
      try {
        for (std::size_t p = 0; p < parts; ++p) part(p);
      } catch (const std::bad_alloc&) {
        throw EOutOfMemory();
      }
    }
  };

  for (std::size_t begin = firstChunk; begin < endChunk; begin += batchChunks) {
    const std::size_t end = std::min(endChunk, begin + batchChunks);
    forEachChunk(begin, end, [&](std::size_t index) {
      const Rows chunkRows = rowsOf(index, begin);
      const auto made = std::span(chunkRows.texts, static_cast<std::size_t>(chunkRows.to - chunkRows.from) * cols);
      std::fill(made.begin(), made.end(), std::string_view());
      const int base = static_cast<int>(index * kChunkRows);
      make(base + chunkRows.from, base + chunkRows.to, made, room.get() + (index - begin) * chunkRoom);
      sizes[index - begin] = BlockChunkSize(chunks_[index], chunkRows.from, chunkRows.to, firstCol, cols, made.data());
    });
    std::fill(taken.begin(), taken.end(), nullptr);
    std::fill(placed.begin(), placed.end(), 0);
    // Every buffer taken goes into the store or back, whatever happens.
    struct GiveBack {
      std::vector<char*>& buffers;
      ~GiveBack() {
        for (char*& buffer : buffers) std::free(std::exchange(buffer, nullptr));
      }
    } giveBack{taken};
    for (std::size_t index = begin; index < end; ++index) {
      const std::size_t size = sizes[index - begin];
      // Offsets in a chunk are 32-bit.
      if (size > UINT32_MAX) throw EOutOfMemory();
      if (size == 0) continue;
      taken[index - begin] = static_cast<char*>(std::malloc(size));
      if (taken[index - begin] == nullptr) throw EOutOfMemory();
    }
    forEachChunk(begin, end, [&](std::size_t index) {
      const std::size_t i = index - begin;
      if (placed[i]) return;  // done before the work was taken up again on one thread
      const Rows chunkRows = rowsOf(index, begin);
      Chunk chunk;
      chunk.data = taken[i];
      chunk.capacity = static_cast<std::uint32_t>(sizes[i]);
      FillBlockChunk(chunks_[index], chunkRows.from, chunkRows.to, firstCol, cols, chunkRows.texts, chunk, sizes[i]);
      // The old buffer is given back with the unused ones, on this thread.
      Chunk& old = chunks_[index];
      taken[i] = std::exchange(old.data, chunk.data);
      chunk.data = nullptr;
      old.size = chunk.size;
      old.capacity = chunk.capacity;
      old.dead = 0;
      std::copy(std::begin(chunk.start), std::end(chunk.start), std::begin(old.start));
      placed[i] = 1;
    });
  }
}

}  // namespace vcl
