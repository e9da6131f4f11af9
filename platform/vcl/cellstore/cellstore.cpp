#include "vcl/cellstore/cellstore.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>


#include "rtl/memory.h"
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

}  // namespace

struct CellStore::Slab {
  std::atomic<std::size_t> users;  // chunks in it, and the build while it runs
  std::size_t size;                // bytes mapped from the header on
  std::size_t used;                // bytes taken, the header's included
};

namespace {

// Where a slab's records start: after its header, on a cache line.
constexpr std::size_t kSlabHeader = 64;

// The large pages that slabs are mapped on.
constexpr std::size_t kLargePage = kLargePageBytes;

}  // namespace

namespace {

std::atomic<std::size_t> slabBytes{0};

void Unmap(void* at, std::size_t size) {
  UnmapPages(at, size);
  slabBytes.fetch_sub(size, std::memory_order_relaxed);
}

}  // namespace

std::size_t CellStore::SlabBytes() { return slabBytes.load(std::memory_order_relaxed); }

namespace {

// Maps total bytes (a multiple of the page size) for slabs, starting on a
// large page and advised to take large pages; null when there is no memory.
char* MapSlabMemory(std::size_t total) {
  char* const base = MappedBuffer::Anonymous(total, MappedBuffer::Pages::kLarge).Detach();
  if (base != nullptr) slabBytes.fetch_add(total, std::memory_order_relaxed);
  return base;
}

}  // namespace

namespace {

// Slabs that the last of their chunks left while blocks are written, kept
// mapped for the writers of the blocks to take: their pages are in memory
// already, and need not be faulted in and cleared by the system again, as a
// new mapping's are. At most kKeptBytes of them; they go back once the last
// block write ends.
class KeptSlabs {
 public:
  static KeptSlabs& Instance() {
    static KeptSlabs* const kept = new KeptSlabs;  // never destroyed: slabs go back at exit anyway
    return *kept;
  }

  void StartWrite() {
    const std::lock_guard lock(mutex_);
    ++writes_;
  }
  void EndWrite() noexcept {
    const std::lock_guard lock(mutex_);
    if (--writes_ != 0) return;
    for (const auto& [at, size] : slabs_) Unmap(at, size);
    slabs_.clear();
    bytes_ = 0;
  }

  // Keeps a slab of no chunk if a block is being written and there is room.
  bool Keep(void* at, std::size_t size) noexcept {
    const std::lock_guard lock(mutex_);
    if (writes_ == 0 || size < kLeast || bytes_ + size > kKeptBytes || slabs_.size() == slabs_.capacity()) return false;
    slabs_.emplace_back(at, size);
    bytes_ += size;
    return true;
  }

  // A kept slab of at least `size` bytes, its mapped bytes in `mapped`; null
  // when there is none.
  void* Take(std::size_t size, std::size_t& mapped) {
    const std::lock_guard lock(mutex_);
    for (auto it = slabs_.begin(); it != slabs_.end(); ++it) {
      if (it->second < size) continue;
      void* const at = it->first;
      mapped = it->second;
      bytes_ -= mapped;
      *it = slabs_.back();
      slabs_.pop_back();
      return at;
    }
    return nullptr;
  }

  static constexpr std::size_t kLeast = std::size_t{256} << 10;
  static constexpr std::size_t kKeptBytes = std::size_t{64} << 20;

 private:
  // Room for every slab that can be kept, taken once, so that keeping one
  // never allocates.
  KeptSlabs() { slabs_.reserve(kKeptBytes / kLeast); }

  std::mutex mutex_;
  std::size_t writes_ = 0;
  std::vector<std::pair<void*, std::size_t>> slabs_;
  std::size_t bytes_ = 0;
};

}  // namespace

void CellStore::ReleaseSlab(Slab* slab) noexcept {
  if (slab->users.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (!KeptSlabs::Instance().Keep(slab, slab->size)) Unmap(slab, slab->size);
}

void CellStore::ReleaseUnused(Slab* slab) noexcept {
  const std::size_t keep = PageRound(slab->used);
  if (keep < slab->size) {
    Unmap(reinterpret_cast<char*>(slab) + keep, slab->size - keep);
    slab->size = keep;
  }
  ReleaseSlab(slab);
}

bool CellStore::Widen(Chunk& chunk) noexcept {
  auto* wide = static_cast<std::uint32_t*>(std::malloc(kChunkRows * sizeof(std::uint32_t)));
  if (wide == nullptr) return false;
  for (int local = 0; local < kChunkRows; ++local) wide[local] = chunk.Start(local);
  chunk.wide = wide;
  return true;
}

bool CellStore::Resize(Chunk& chunk, std::size_t capacity) noexcept {
  if (chunk.slab == nullptr) {
    char* data = static_cast<char*>(std::realloc(chunk.data, capacity));
    if (data == nullptr) return false;
    chunk.data = data;
    return true;
  }
  char* data = static_cast<char*>(std::malloc(capacity));
  if (data == nullptr) return false;
  std::memcpy(data, chunk.data, std::min<std::size_t>(chunk.size, capacity));
  FreeData(chunk);
  chunk.data = data;
  return true;
}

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
      if (chunk->Start(Local(row)) == kEmpty) continue;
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
  if (Chunk* numbered = ChunkOf(row); numbered->numbered != 0 && Numbered(*numbered, Local(row)))
    Unnumber(*numbered, Local(row));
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
  const std::uint32_t start = chunk->Start(local);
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
    chunk->SetStart(local, chunk->size);
    chunk->size += length;
    EndMove(*chunk, oldLength);
    // Unless squeezing reordered the chunk, the row stays its last record.
    if (chunk->Start(local) + length == chunk->size) fill_ = Fill{row, chunk, chunk->size, newCount, false};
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
  if (Numbered(*chunk, local)) Unnumber(*chunk, local);
  const std::uint32_t start = chunk->Start(local);
  if (start == kEmpty) {
    // A new record on the chunk's end: one cell.
    Reserve(*chunk, chunk->size + 1 + kMaxVarint + text.size(), Growth::kFill, &text);
    char* out = chunk->data + chunk->size;
    *out++ = 1;
    PutVarint(out, text.size());
    out = PutText(out, text);
    chunk->SetStart(local, chunk->size);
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
  if (chunk.Start(Local(row)) == kEmpty) return;  // nothing to clear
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
  Fit(chunk, capacity);
  if (!Resize(chunk, capacity)) throw EOutOfMemory();
  chunk.capacity = static_cast<std::uint32_t>(capacity);
}

void CellStore::Tighten(Chunk& chunk) {
  if (chunk.size == chunk.capacity || chunk.size == 0 || chunk.slab != nullptr) return;
  if (Resize(chunk, chunk.size)) chunk.capacity = chunk.size;
}

std::size_t CellStore::RecordLength(const Chunk& chunk, int local) {
  const char* begin = chunk.data + chunk.Start(local);
  const char* in = begin;
  const std::size_t count = GetVarint(in);
  for (std::size_t k = Numbered(chunk, local) ? 1 : 0; k < count; ++k) in += GetVarint(in);
  return static_cast<std::size_t>(in - begin);
}

std::string_view CellStore::CellApart(int col, int row, char (&number)[16]) const {
  const Chunk& chunk = *ChunkOf(row);
  const std::uint32_t start = chunk.Start(Local(row));
  if (start == kEmpty) return {};
  const char* in = chunk.data + start;
  const std::size_t count = GetVarint(in);
  if (static_cast<std::size_t>(col) >= count) return {};
  int k = 0;
  if (Numbered(chunk, Local(row))) {
    if (col == 0) return cellstore_detail::RowNumberText(row, number);
    k = 1;
  }
  for (; k < col; ++k) in += GetVarint(in);
  const std::size_t length = GetVarint(in);
  return {in, length};
}

const char* CellStore::NumberCell(const Chunk& chunk, int row) const {
  if (chunk.numbers == nullptr) chunk.numbers = static_cast<char*>(std::calloc(kChunkRows, kNumberSlot));
  char* slot = chunk.numbers != nullptr ? chunk.numbers + static_cast<std::size_t>(Local(row)) * kNumberSlot : numberFallback_;
  if (slot[0] == 0 || slot == numberFallback_) {
    char digits[16];
    const std::string_view text = cellstore_detail::RowNumberText(row, digits);
    slot[0] = static_cast<char>(text.size());
    std::memcpy(slot + 1, text.data(), text.size());
  }
  return slot;
}

void CellStore::Unnumber(Chunk& chunk, int local) {
  ++version_;
  // The record as it is, with the number's length and digits after its count.
  const std::size_t length = RecordLength(chunk, local);
  const char* begin = chunk.data + chunk.Start(local);
  const char* in = begin;
  const std::size_t count = GetVarint(in);
  const auto row = static_cast<int>(static_cast<std::size_t>(&chunk - chunks_.data()) * kChunkRows) + local;
  char digits[16];
  const std::string_view number = cellstore_detail::RowNumberText(row, digits);
  record_.resize(length + 1 + number.size());
  char* out = record_.data();
  PutVarint(out, count);
  *out++ = static_cast<char>(number.size());
  out = std::copy(number.begin(), number.end(), out);
  out = std::copy(in, begin + length, out);
  Place(chunk, local, std::string_view(record_.data(), static_cast<std::size_t>(out - record_.data())), length);
}

// Reads the row's cells into cells_ (views into the chunk).
void CellStore::Decode(const Chunk& chunk, int local) {
  cells_.clear();
  const std::uint32_t start = chunk.Start(local);
  if (start == kEmpty) return;
  const char* in = chunk.data + start;
  const std::size_t count = GetVarint(in);
  std::size_t k = 0;
  if (Numbered(chunk, local)) {
    const auto row = static_cast<int>(static_cast<std::size_t>(&chunk - chunks_.data()) * kChunkRows) + local;
    cells_.push_back(cellstore_detail::RowNumberText(row, numberText_));
    k = 1;
  }
  for (; k < count; ++k) {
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
  std::uint32_t start = chunk.Start(local);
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
  chunk.SetStart(local, empty ? kEmpty : start);
  chunk.numbered &= ~(std::uint64_t{1} << local);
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
  for (int local = 0; local < kChunkRows; ++local) first = std::min(first, chunk.Start(local));
  if (first == chunk.dead) {
    // All the dead space lies before the first record, as rows rewritten in
    // order leave it: the records keep their places relative to each other.
    std::memcpy(data, chunk.data + first, live);
    for (int local = 0; local < kChunkRows; ++local) {
      const std::uint32_t start = chunk.Start(local);
      if (start != kEmpty) chunk.SetStart(local, start - first);
    }
  } else {
    std::uint32_t at = 0;
    for (int local = 0; local < kChunkRows; ++local) {
      const std::uint32_t start = chunk.Start(local);
      if (start == kEmpty) continue;
      const std::size_t length = RecordLength(chunk, local);
      std::memcpy(data + at, chunk.data + start, length);
      chunk.SetStart(local, at);
      at += static_cast<std::uint32_t>(length);
    }
  }
  FreeData(chunk);
  chunk.data = data;
  chunk.size = chunk.capacity = live;
  chunk.dead = 0;
  fill_ = Fill{};
}

void CellStore::Drop(Chunk& chunk, int local) {
  if (chunk.Start(local) != kEmpty) Place(chunk, local, std::string_view("", 1));
}

void CellStore::ClearChanges() { changed_.assign(static_cast<std::size_t>(cols_), 0); }

// After a bulk change every position found before is stale.
void CellStore::AfterBulk() {
  ++version_;
  fill_ = Fill{};
  cursor_ = Cursor{};
}

CellStore::RowBuilder::RowBuilder(std::vector<Chunk>& chunks, int rows, int firstRow, int endRow, Slab* slab)
    : chunks_(chunks), rows_(rows), row_(firstRow), endRow_(endRow), slab_(slab) {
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
  // A chunk that outgrows the room left in the part's slab leaves it, and the
  // part's later chunks take buffers of their own.
  if (chunk_->slab != nullptr) slab_ = nullptr;
  chunk_->size = static_cast<std::uint32_t>(size_);
  CellStore::Fit(*chunk_, capacity);
  if (!CellStore::Resize(*chunk_, capacity)) throw EOutOfMemory();
  data_ = chunk_->data;
  capacity_ = chunk_->capacity = static_cast<std::uint32_t>(capacity);
}

// The chunk of row_, which the part starts to fill: its own when the part
// holds all of the chunk's rows, otherwise one apart, joined in after.
void CellStore::RowBuilder::StartChunk() {
  const auto index = static_cast<std::size_t>(row_) / kChunkRows;
  const int chunkEnd = std::min(static_cast<int>(index + 1) * kChunkRows, rows_);
  if (row_ % kChunkRows == 0 && chunkEnd <= endRow_) {
    chunk_ = &chunks_[index];
  } else {
    shared_.emplace_back(index, Chunk{});
    chunk_ = &shared_.back().second;
  }
  if (slab_ != nullptr && chunk_ == &chunks_[index]) {
    // The part's own chunks lie one after another in its slab.
    slab_->users.fetch_add(1, std::memory_order_relaxed);
    chunk_->slab = slab_;
    chunk_->data = reinterpret_cast<char*>(slab_) + slab_->used;
    chunk_->capacity = static_cast<std::uint32_t>(std::min(slab_->size - slab_->used, kNarrowLimit));
  }
  data_ = chunk_->data;
  capacity_ = chunk_->capacity;
  size_ = 0;
  if (capacity_ == 0) Grow(lastSize_ + lastSize_ / 16);
  recordStart_ = 0;
  data_[size_++] = 0;  // the count, once known
  count_ = filled_ = 0;
  numbered_ = false;
}

void CellStore::RowBuilder::FinishChunk() {
  lastSize_ = std::max<std::size_t>(size_, 256);
  chunk_->size = static_cast<std::uint32_t>(size_);
  if (size_ == 0) {
    FreeData(*chunk_);
    chunk_->capacity = 0;
  } else if (chunk_->slab != nullptr) {
    chunk_->slab->used += size_;
    chunk_->capacity = chunk_->size;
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
    chunk_->SetStart(local, static_cast<std::uint32_t>(recordStart_));
    if (numbered_) chunk_->numbered |= std::uint64_t{1} << local;
  }
  numbered_ = false;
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
                      std::span<const std::size_t> rowBytes, const std::function<void()>& whenBuilt) {
  const std::size_t threads = HardwareThreads();
  bool called = false;
  const std::function<void()> once = [&] {
    called = true;
    whenBuilt();
  };
  const std::function<void()> none;
  try {
    BuildOn(firstRows, fill, rowBytes, threads, whenBuilt ? once : none);
  } catch (const EOutOfMemory&) {
    // Threads take memory of their own (stacks, the allocator's arenas): one
    // thread may still do what several could not. Once whenBuilt has run,
    // nothing is built again: it may have let go of what the parts read.
    if (threads == 1 || called) throw;
    BuildOn(firstRows, fill, rowBytes, 1, whenBuilt ? once : none);
  }
}

void CellStore::BuildOn(std::span<const int> firstRows,
                        const std::function<void(std::size_t part, RowBuilder& rows)>& fill,
                        std::span<const std::size_t> rowBytes, std::size_t threads,
                        const std::function<void()>& whenBuilt) {
  if (firstRows.size() < 2 || firstRows.front() != 0 || (!whenBuilt && firstRows.back() != rows_) ||
      !std::is_sorted(firstRows.begin(), firstRows.end()))
    throw std::logic_error("The parts of a build must cover the rows in order");
  const std::size_t parts = firstRows.size() - 1;
  const int rowCount = firstRows.back();
  const auto chunkCount = [](int count) { return static_cast<std::size_t>((count + kChunkRows - 1) / kChunkRows); };
  // With whenBuilt, which changes the store, the rows are built apart and
  // take the old ones' place at the end. Otherwise the old rows go first:
  // their memory is what the new ones reuse.
  std::vector<Chunk> apart;
  std::vector<Chunk>& target = whenBuilt ? apart : chunks_;
  if (!whenBuilt) {
    chunks_.clear();
    growing_ = settling_ = SIZE_MAX;
    AfterBulk();
    ChangedAll();
  }
  std::vector<std::vector<std::pair<std::size_t, Chunk>>> shared(parts);
  std::vector<SlabPlan> plans;
  std::vector<Slab*> slabs;  // those of the parts that started
  // The slabs' memory goes back but for what their chunks took.
  const auto endSlabs = [&] {
    for (std::size_t part = 0; part < plans.size(); ++part) {
      if (slabs[part] != nullptr) {
        ReleaseUnused(slabs[part]);
      } else {
        Unmap(plans[part].base, plans[part].size);
      }
    }
    plans.clear();
  };
  try {
    target.resize(chunkCount(rowCount));
    plans = PlanSlabs(firstRows, rowBytes);
    slabs.assign(plans.size(), nullptr);
    ParallelFor(
        parts,
        [&](std::size_t part) {
          // The part's slab is set up here, so that its memory is faulted in
          // by the thread that fills it.
          Slab* slab = nullptr;
          if (!plans.empty()) {
            slab = new (plans[part].base) Slab{{1}, plans[part].size, kSlabHeader};
            slabs[part] = slab;
          }
          RowBuilder rows(target, rowCount, firstRows[part], firstRows[part + 1], slab);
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
        Chunk& chunk = target[index];
        if (piece.data == nullptr) continue;
        if (chunk.data == nullptr) {
          Fit(chunk, piece.capacity);
          std::swap(chunk.data, piece.data);
          chunk.size = piece.size;
          chunk.capacity = piece.capacity;
          chunk.numbered |= piece.numbered;
          for (int local = 0; local < kChunkRows; ++local)
            if (piece.Start(local) != kEmpty) chunk.SetStart(local, piece.Start(local));
          continue;
        }
        const std::size_t size = std::size_t{chunk.size} + piece.size;
        if (size > UINT32_MAX) throw EOutOfMemory();
        Fit(chunk, size);
        if (!Resize(chunk, size)) throw EOutOfMemory();
        std::memcpy(chunk.data + chunk.size, piece.data, piece.size);
        for (int local = 0; local < kChunkRows; ++local)
          if (piece.Start(local) != kEmpty) chunk.SetStart(local, piece.Start(local) + chunk.size);
        chunk.numbered |= piece.numbered;
        chunk.size = chunk.capacity = static_cast<std::uint32_t>(size);
      }
    }
    if (whenBuilt) {
      // What the parts left of their slabs goes back before whenBuilt runs.
      endSlabs();
      whenBuilt();
      if (rows_ != rowCount) throw std::logic_error("A build must end with the store holding the rows built");
      chunks_.swap(apart);
      growing_ = settling_ = SIZE_MAX;
      ChangedAll();
    }
  } catch (...) {
    shared.clear();
    apart.clear();
    // Built apart, the rows leave the store as it was; otherwise every row is
    // left empty.
    if (!whenBuilt) {
      chunks_.clear();
      // Within the vector's capacity: no allocation, so nothing to fail.
      chunks_.resize(chunkCount(rows_));
      ChangedAll();
    }
    endSlabs();
    AfterBulk();
    try {
      throw;
    } catch (const std::bad_alloc&) {
      throw EOutOfMemory();
    }
  }
  endSlabs();
  AfterBulk();
}

// Where each part's slab goes, all in one mapping on large pages, so that
// filling them takes few faults and no allocator's lock; each holds what its
// rows are expected to take. None when there is no estimate or no memory for
// them: the chunks then take buffers of their own.
std::vector<CellStore::SlabPlan> CellStore::PlanSlabs(std::span<const int> firstRows,
                                                      std::span<const std::size_t> rowBytes) {
  const std::size_t parts = firstRows.size() - 1;
  std::vector<SlabPlan> plans;
  if (rowBytes.size() != parts) return plans;
  plans.resize(parts);
  std::size_t total = 0;
  for (std::size_t part = 0; part < parts; ++part) {
    const auto rows = static_cast<std::size_t>(firstRows[part + 1] - firstRows[part]);
    if (rowBytes[part] > (SIZE_MAX / 4) / std::max<std::size_t>(rows, 1)) return {};
    plans[part].size = PageRound(kSlabHeader + rowBytes[part] * rows);
    total += plans[part].size;
    if (total > SIZE_MAX / 4) return {};
  }
  char* const base = MapSlabMemory(total);
  if (base == nullptr) return {};
  char* at = base;
  for (SlabPlan& plan : plans) {
    plan.base = at;
    at += plan.size;
  }
  return plans;
}

// The chunk's records become those of `by`, which is left empty.
void CellStore::Replace(Chunk& chunk, Chunk& by) {
  FreeData(chunk);
  chunk.data = by.data;
  chunk.slab = by.slab;
  chunk.numbered = by.numbered;
  by.data = nullptr;
  by.slab = nullptr;
  chunk.size = by.size;
  chunk.capacity = by.capacity;
  chunk.dead = 0;
  std::copy(std::begin(by.narrow), std::end(by.narrow), std::begin(chunk.narrow));
  std::free(chunk.wide);
  chunk.wide = by.wide;
  by.wide = nullptr;
}

std::size_t CellStore::WriteBlockRecord(const Chunk& old, int local, int firstCol, int cols,
                                        const std::string_view* texts, Chunk& chunk, std::size_t at) {
  const std::size_t colEnd = static_cast<std::size_t>(firstCol) + cols;
  const std::uint32_t start = old.Start(local);
  // The old record in three runs of cells: before the block's columns, under
  // them, after them. The runs before and after are copied as they are; the
  // row's count is its last non-empty cell's. A numbered row's cell 0 is in
  // no run's bytes, and stays out unless the block writes it.
  const char* in = start == kEmpty ? nullptr : old.data + start;
  const std::size_t oldCount = in == nullptr ? 0 : GetVarint(in);
  const bool numbered = in != nullptr && Numbered(old, local);
  const bool keepNumbered = numbered && (firstCol > 0 || Kept(texts[0]));
  std::size_t count = 0;
  const auto skip = [&](std::size_t firstCell, std::size_t endCell, const char*& end) {
    for (std::size_t k = firstCell; k < std::min(endCell, oldCount); ++k) {
      if (k == 0 && numbered) {
        count = 1;  // a row's number is never empty
        continue;
      }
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
  const std::size_t countBefore = count;
  // The old cell under the block at k, read on from `cell`: where the block
  // gives kKeep, it stays. A numbered row's cell 0 has no bytes and is never
  // empty.
  const auto oldCell = [&](std::size_t k, const char*& cell) {
    if (k >= oldCount || (k == 0 && numbered)) return std::string_view();
    const std::size_t length = GetVarint(cell);
    cell += length;
    return std::string_view(cell - length, length);
  };
  const char* const under = in;
  for (std::size_t k = static_cast<std::size_t>(firstCol); k < colEnd; ++k) {
    const std::string_view oldText = oldCell(k, in);
    const std::string_view text = texts[k - firstCol];
    if (Kept(text) ? !oldText.empty() || (k == 0 && numbered) : !text.empty()) count = k + 1;
  }
  const char* const after = in;
  const char* afterEnd = in;
  skip(colEnd, oldCount, afterEnd);
  if (count == 0) return at;

  char* const data = chunk.data;
  char* out = data + at;
  chunk.SetStart(local, static_cast<std::uint32_t>(at));
  if (keepNumbered) chunk.numbered |= std::uint64_t{1} << local;
  PutVarint(out, count);
  out = PutText(out, std::string_view(before, static_cast<std::size_t>(beforeEnd - before)));
  if (count > static_cast<std::size_t>(firstCol)) {
    // Empty cells from the last non-empty one before the block up to it.
    for (std::size_t k = countBefore; k < static_cast<std::size_t>(firstCol); ++k) *out++ = 0;
    const char* cell = under;
    for (std::size_t k = static_cast<std::size_t>(firstCol); k < std::min(colEnd, count); ++k) {
      const std::string_view oldText = oldCell(k, cell);
      if (k == 0 && keepNumbered) continue;  // the number stays out of the record
      const std::string_view text = Kept(texts[k - firstCol]) ? oldText : texts[k - firstCol];
      PutVarint(out, text.size());
      out = PutText(out, text);
    }
    if (count > colEnd) out = PutText(out, std::string_view(after, static_cast<std::size_t>(afterEnd - after)));
  }
  return static_cast<std::size_t>(out - data);
}

CellStore::Slab* CellStore::NewSlab(std::size_t bytes) noexcept {
  const std::size_t size = PageRound(kSlabHeader + bytes);
  char* const base = MapSlabMemory(size);
  return base == nullptr ? nullptr : new (base) Slab{{1}, size, kSlabHeader};
}

CellStore::Slab* CellStore::KeptOrNewSlab(std::size_t least, std::size_t bytes) noexcept {
  std::size_t mapped = 0;
  void* const kept = KeptSlabs::Instance().Take(kSlabHeader + least, mapped);
  return kept != nullptr ? new (kept) Slab{{1}, mapped, kSlabHeader} : NewSlab(bytes);
}

void CellStore::TakeBuffer(Chunk& chunk, Slab* slab, std::size_t size) {
  Fit(chunk, size);
  if (slab != nullptr) {
    slab->users.fetch_add(1, std::memory_order_relaxed);
    chunk.slab = slab;
    chunk.data = reinterpret_cast<char*>(slab) + slab->used;
    slab->used += size;
  } else {
    chunk.data = static_cast<char*>(std::malloc(size));
    if (chunk.data == nullptr) throw EOutOfMemory();
  }
  chunk.capacity = static_cast<std::uint32_t>(size);
}

std::size_t CellStore::BlockChunkSize(const Chunk& old, int base, int from, int to, int firstCol, int cols,
                                      const std::string_view* texts) {
  const std::size_t colEnd = static_cast<std::size_t>(firstCol) + cols;
  std::size_t size = 0;
  for (int local = 0; local < kChunkRows; ++local) {
    const std::uint32_t start = old.Start(local);
    if (local < from || local >= to) {
      if (start != kEmpty) size += RecordLength(old, local);
      continue;
    }
    const char* in = old.data + (start == kEmpty ? 0 : start);
    const std::size_t oldCount = start == kEmpty ? 0 : GetVarint(in);
    // A row's number left out of its record stays out unless the block
    // writes cell 0.
    const std::string_view* row = texts + static_cast<std::size_t>(local - from) * cols;
    const bool numbered = start != kEmpty && Numbered(old, local);
    const bool keepNumbered = numbered && (firstCol > 0 || Kept(row[0]));
    char number[16];
    const std::string_view numberText =
        numbered ? cellstore_detail::RowNumberText(base + local, number) : std::string_view();
    // The cells up to the last one with a text, each with its length.
    std::size_t length = 0, kept = 0, count = 0;
    for (std::size_t k = 0; k < std::max(oldCount, colEnd); ++k) {
      std::size_t cell = 0;
      if (k == 0 && numbered) {
        cell = numberText.size();
      } else if (k < oldCount) {
        cell = GetVarint(in);
        in += cell;
      }
      if (k >= static_cast<std::size_t>(firstCol) && k < colEnd && !Kept(row[k - firstCol]))
        cell = row[k - firstCol].size();
      if (k > 0 || !keepNumbered) length += VarintSize(cell) + cell;
      if (cell != 0) {
        kept = length;
        count = k + 1;
      }
    }
    if (count != 0) size += VarintSize(count) + kept;
  }
  return size;
}

void CellStore::FillBlockChunk(const Chunk& old, int from, int to, int firstCol, int cols, const std::string_view* texts,
                               Chunk& chunk, std::size_t size) {
  char* const data = chunk.data;
  std::size_t at = 0;
  for (int local = 0; local < kChunkRows; ++local) {
    const std::uint32_t start = old.Start(local);
    if (local < from || local >= to) {
      if (start == kEmpty) continue;
      const std::size_t length = RecordLength(old, local);
      chunk.SetStart(local, static_cast<std::uint32_t>(at));
      chunk.numbered |= old.numbered & (std::uint64_t{1} << local);
      std::memcpy(data + at, old.data + start, length);
      at += length;
      continue;
    }
    at = WriteBlockRecord(old, local, firstCol, cols, texts + static_cast<std::size_t>(local - from) * cols, chunk, at);
  }
  // The size found first and the records written are worked out by two
  // walks over the same format: should they ever disagree, stop rather
  // than go on from a buffer written past its end.
  if (at != size) std::abort();
  chunk.size = static_cast<std::uint32_t>(at);
  if (chunk.size == 0) FreeData(chunk);
}

void CellStore::WriteBlock(int firstCol, int firstRow, int cols, int rows, std::size_t roomPerRow,
                           const MakeTexts& make) {
  if (firstCol < 0 || firstRow < 0 || cols < 0 || rows < 0 || firstCol + cols > cols_ || firstRow + rows > rows_)
    throw std::logic_error("A block must lie inside the store");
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

  // Parts of a few chunks each, on as many threads as can be had, in one
  // go. A part makes a chunk's texts, finds its new size, builds it from the
  // old one and the texts, and puts it in the old one's place, one chunk after
  // another, so that the old records and the texts are still in the
  // processor's caches when they are copied. The new chunks take their room
  // from slabs of the writer that builds them, each writer's own, so that no
  // thread waits on another between chunks and each faults in the pages it
  // fills. A writer's slab is one large page: what the writers leave unused
  // of their last ones stays small beside the block.
  constexpr std::size_t kPartChunks = 16;
  constexpr std::size_t kWriterSlabBytes = kLargePage - kSlabHeader;
  const std::size_t chunkTexts = static_cast<std::size_t>(kChunkRows) * cols;
  const std::size_t chunkRoom = kChunkRows * roomPerRow;
  const std::size_t threads = HardwareThreads();
  // What a part writes with.
  struct Writer {
    std::vector<std::string_view> texts;
    std::unique_ptr<char[]> room;
    Slab* slab = nullptr;  // the writer's hold on the slab it takes room from
  };
  PerPart<Writer> writers(threads);
  // The slabs of old chunks are kept for the writers while the block is
  // written.
  struct Keeping {
    Keeping() { KeptSlabs::Instance().StartWrite(); }
    ~Keeping() { KeptSlabs::Instance().EndWrite(); }
  } keeping;
  // Every writer's slab gives back what no chunk took, and the writer's hold.
  struct Release {
    PerPart<Writer>& writers;
    ~Release() {
      writers.ForEach([](Writer& writer) {
        if (writer.slab != nullptr) ReleaseUnused(writer.slab);
      });
    }
  } release{writers};

  const auto writeChunk = [&](Writer& writer, std::size_t index) {
    const int base = static_cast<int>(index * kChunkRows);
    const int from = std::max(firstRow, base) - base;
    const int to = std::min(firstRow + rows, base + kChunkRows) - base;
    const auto made = std::span(writer.texts.data(), static_cast<std::size_t>(to - from) * cols);
    std::fill(made.begin(), made.end(), std::string_view());
    make(base + from, base + to, made, writer.room.get());
    const Chunk& old = chunks_[index];
    const std::size_t size = BlockChunkSize(old, base, from, to, firstCol, cols, made.data());
    // Offsets in a chunk are 32-bit.
    if (size > UINT32_MAX) throw EOutOfMemory();
    Chunk chunk;
    if (size != 0) {
      Slab* slab = writer.slab;
      if (slab == nullptr || slab->size - slab->used < size) {
        if (slab != nullptr) ReleaseSlab(slab);
        // Without the memory for a slab, the chunk takes a buffer of its own.
        slab = writer.slab = KeptOrNewSlab(std::max(KeptSlabs::kLeast, size), std::max(kWriterSlabBytes, size));
      }
      TakeBuffer(chunk, slab, size);
    }
    FillBlockChunk(old, from, to, firstCol, cols, made.data(), chunk, size);
    Replace(chunks_[index], chunk);
  };

  const std::size_t parts = (endChunk - firstChunk + kPartChunks - 1) / kPartChunks;
  try {
    ParallelFor(
        parts,
        [&](std::size_t part) {
          const auto writer = writers.Take();
          if (writer->texts.empty()) {
            writer->texts.resize(chunkTexts);
            writer->room.reset(new char[chunkRoom]);
          }
          const std::size_t begin = firstChunk + part * kPartChunks;
          for (std::size_t index = begin; index < std::min(endChunk, begin + kPartChunks); ++index)
            writeChunk(*writer, index);
        },
        threads);
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  }
}

}  // namespace vcl
