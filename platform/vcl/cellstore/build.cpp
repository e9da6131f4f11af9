#include "vcl/cellstore/build.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "rtl/memory.h"
#include "rtl/parallel.h"
#include "rtl/sysutils.h"
#include "vcl/cellstore/cellstore.h"
#include "vcl/system.h"

namespace vcl {

namespace cellstore_detail {

SlabBlocks::SlabBlocks(std::span<const int> firstRows, std::span<const std::size_t> rowBytes, std::size_t threads) {
  const std::size_t parts = firstRows.size() - 1;
  if (rowBytes.size() != parts || parts == 0) return;
  std::size_t total = 0;  // what the rows are expected to take
  for (std::size_t part = 0; part < parts; ++part) {
    const auto rows = static_cast<std::size_t>(firstRows[part + 1] - firstRows[part]);
    if (rowBytes[part] > (SIZE_MAX / 8) / std::max<std::size_t>(rows, 1)) return;
    total += rowBytes[part] * rows;
    if (total > SIZE_MAX / 8) return;
  }
  if (total == 0) return;
  // Large pages once every running part would fill a few; smaller blocks
  // for fewer rows, as the blocks left part-filled take room in the mapping.
  const std::size_t running = std::clamp<std::size_t>(threads, 1, parts);
  blockBytes_ = total >= 4 * running * kLargePageBytes
                    ? kLargePageBytes
                    : std::max(PageRound(total / (4 * running)), std::size_t{64} << 10);
  const std::size_t room = blockBytes_ - kSlabHeader;
  // Room for the rows, for what blocks leave unfilled when a chunk does not
  // fit what is left of one, and for a part-filled block a running part.
  const std::size_t filled = (total + room - 1) / room;
  blocks_ = filled + filled / 32 + running;
  base_ = MapSlabMemory(blocks_ * blockBytes_);
  if (base_ == nullptr) blocks_ = 0;
}

SlabBlocks::~SlabBlocks() {
  const std::size_t taken = std::min(next_.load(std::memory_order_relaxed), blocks_);
  if (taken < blocks_) UnmapSlabMemory(base_ + taken * blockBytes_, (blocks_ - taken) * blockBytes_);
}

Slab* SlabBlocks::Take() noexcept {
  if (next_.load(std::memory_order_relaxed) >= blocks_) return nullptr;
  const std::size_t block = next_.fetch_add(1, std::memory_order_relaxed);
  return block < blocks_ ? StartSlab(base_ + block * blockBytes_, blockBytes_) : nullptr;
}

Slab* SlabRoom::Fit(std::size_t bytes) noexcept {
  if (slab != nullptr && slab->size - slab->used >= bytes) return slab;
  if (blocks == nullptr || bytes > blocks->BlockBytes() - kSlabHeader) return nullptr;
  Slab* const next = blocks->Take();
  if (next == nullptr) return nullptr;
  // What is left of the block stays with it: less than a chunk, on pages
  // its chunks use.
  if (slab != nullptr) ReleaseSlab(slab);
  slab = next;
  return slab;
}

void SlabRoom::End() noexcept {
  if (slab != nullptr) ReleaseUnused(slab);
  slab = nullptr;
}

RowBuilder::RowBuilder(Chunks& chunks, int rows, int firstRow, int endRow, SlabRoom* room, std::size_t rowBytes)
    : chunks_(chunks), rows_(rows), row_(firstRow), endRow_(endRow), room_(room) {
  if (rowBytes != 0)
    lastSize_ = std::clamp<std::size_t>(std::min(rowBytes, Chunk::kNarrowLimit) * kChunkRows, 256, Chunk::kNarrowLimit);
  shared_.reserve(2);
  if (row_ < endRow_) StartChunk();
}

RowBuilder::~RowBuilder() = default;

char* RowBuilder::PutLongLength(char* out, std::size_t length) {
  PutVarint(out, length);
  return out;
}

void RowBuilder::SumNumber() {
  const auto weight = [&](char digit) { return weight_[static_cast<unsigned char>(digit)]; };
  if (numberDigits_ != 0 && row_ == numberRow_ + 1) {
    // Counted on from the row before: the nines at its end become zeros.
    std::size_t at = numberDigits_;
    for (; at > 0 && number_[at - 1] == '9'; --at) {
      numberSum_ += weight('0') - weight('9');
      number_[at - 1] = '0';
    }
    if (at > 0) {
      numberSum_ += weight(static_cast<char>(number_[at - 1] + 1)) - weight(number_[at - 1]);
      ++number_[at - 1];
    } else {
      std::memmove(number_ + 1, number_, numberDigits_++);
      number_[0] = '1';
      numberSum_ += weight('1');
    }
  } else {
    const std::string_view digits = RowNumberText(row_, number_);
    numberDigits_ = digits.size();
    numberSum_ = 0;
    for (const char digit : digits) numberSum_ += weight(digit);
  }
  numberRow_ = row_;
  largest_[0] = std::max(largest_[0], numberSum_);
}

void RowBuilder::Grow(std::size_t more) {
  if (chunk_ == nullptr) throw std::logic_error("A row builder was handed more rows than it builds");
  const std::size_t needed = size_ + more;
  // Offsets in a chunk are 32-bit, as when rows are written one by one.
  if (needed > UINT32_MAX) throw EOutOfMemory();
  const std::size_t capacity = std::min<std::size_t>(std::max(needed, capacity_ + capacity_ / 2 + 256), UINT32_MAX);
  // A chunk that outgrows the room it was given in a slab leaves it for a
  // buffer of its own; the room stays for the chunks after.
  chunk_->size = static_cast<std::uint32_t>(size_);
  chunk_->WidenFor(capacity);
  if (!chunk_->Resize(capacity)) throw EOutOfMemory();
  data_ = chunk_->data;
  capacity_ = chunk_->capacity = static_cast<std::uint32_t>(capacity);
}

// The chunk of row_, which the part starts to fill: its own when the part
// holds all of the chunk's rows, otherwise one apart, joined in after.
void RowBuilder::StartChunk() {
  const auto index = static_cast<std::size_t>(row_) / kChunkRows;
  const int chunkEnd = std::min(static_cast<int>(index + 1) * kChunkRows, rows_);
  if (row_ % kChunkRows == 0 && chunkEnd <= endRow_) {
    chunk_ = &chunks_[index];
  } else {
    shared_.emplace_back(index, Chunk{});
    chunk_ = &shared_.back().second;
  }
  // The part's own chunks lie one after another in the slabs it takes, when
  // one is expected to fit.
  const std::size_t expected = lastSize_ + lastSize_ / 4;
  Slab* const slab =
      room_ != nullptr && chunk_ == &chunks_[index] && expected <= Chunk::kNarrowLimit ? room_->Fit(expected) : nullptr;
  if (slab != nullptr) {
    slab->Hold();
    chunk_->slab = slab;
    chunk_->data = slab->Free();
    chunk_->capacity = static_cast<std::uint32_t>(std::min(slab->size - slab->used, Chunk::kNarrowLimit));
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

void RowBuilder::FinishChunk() {
  lastSize_ = std::max<std::size_t>(size_, 256);
  chunk_->size = static_cast<std::uint32_t>(size_);
  if (size_ == 0) {
    chunk_->FreeData();
    chunk_->capacity = 0;
  } else if (chunk_->slab != nullptr) {
    chunk_->slab->used += size_;
    chunk_->capacity = chunk_->size;
  } else {
    chunk_->Tighten();
  }
  chunk_ = nullptr;
  data_ = nullptr;
  size_ = capacity_ = 0;
}

void RowBuilder::EndRowApart() {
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

RowBuilder::Shared RowBuilder::Finish() {
  if (chunk_ != nullptr) {
    size_ = recordStart_;
    FinishChunk();
  }
  return std::move(shared_);
}

namespace {

// Adds the rows of a piece of a chunk, built apart, to the chunk, after those
// it holds.
void JoinPiece(Chunk& chunk, Chunk& piece) {
  if (piece.data == nullptr) return;
  if (chunk.data == nullptr) {
    chunk.WidenFor(piece.capacity);
    std::swap(chunk.data, piece.data);
    chunk.size = piece.size;
    chunk.capacity = piece.capacity;
    chunk.numbered |= piece.numbered;
    for (int local = 0; local < kChunkRows; ++local)
      if (piece.Start(local) != kEmpty) chunk.SetStart(local, piece.Start(local));
    return;
  }
  const std::size_t size = std::size_t{chunk.size} + piece.size;
  if (size > UINT32_MAX) throw EOutOfMemory();
  chunk.WidenFor(size);
  if (!chunk.Resize(size)) throw EOutOfMemory();
  std::memcpy(chunk.data + chunk.size, piece.data, piece.size);
  for (int local = 0; local < kChunkRows; ++local)
    if (piece.Start(local) != kEmpty) chunk.SetStart(local, piece.Start(local) + chunk.size);
  chunk.numbered |= piece.numbered;
  chunk.size = chunk.capacity = static_cast<std::uint32_t>(size);
}

}  // namespace

void BuildChunks(Chunks& chunks, std::span<const int> firstRows, const FillRows& fill,
                 std::span<const std::size_t> rowBytes, std::size_t threads, const ColumnSums& sums) {
  const std::size_t parts = firstRows.size() - 1;
  const int rowCount = firstRows.back();
  std::vector<RowBuilder::Shared> shared(parts);
  // Each part's largest sums, side by side; merged once all are built.
  const std::size_t columns = sums.weight != nullptr ? sums.largest.size() : 0;
  // Each part's on cache lines of its own: parts that run side by side
  // write theirs with every cell.
  constexpr std::size_t kLineSums = 64 / sizeof(std::int64_t);
  const std::size_t stride = (columns + kLineSums - 1) / kLineSums * kLineSums;
  std::vector<std::int64_t> sumRoom(parts * stride + kLineSums);
  const auto lineOffset = reinterpret_cast<std::uintptr_t>(sumRoom.data()) / sizeof(std::int64_t) % kLineSums;
  std::int64_t* const partSums = sumRoom.data() + (kLineSums - lineOffset) % kLineSums;
  // Each running part fills the blocks of one mapping that it takes, and
  // hands the one it is filling on to the part that runs after it.
  std::optional<SlabBlocks> blocks;
  rtl::PerPart<SlabRoom> rooms(threads);
  // What the running parts left of their blocks goes back, and the blocks
  // none took.
  const auto endSlabs = [&] {
    rooms.ForEach([](SlabRoom& room) { room.End(); });
    blocks.reset();
  };
  try {
    chunks.resize(ChunksFor(rowCount));
    blocks.emplace(firstRows, rowBytes, threads);
    const bool slabs = blocks->BlockBytes() != 0;
    ParallelFor(
        parts,
        [&](std::size_t part) {
          const auto room = rooms.Take();
          room->blocks = slabs ? &*blocks : nullptr;
          RowBuilder rows(chunks, rowCount, firstRows[part], firstRows[part + 1], slabs ? &*room : nullptr,
                          slabs ? rowBytes[part] : 0);
          if (columns != 0) {
            rows.weight_ = sums.weight;
            rows.largest_ = partSums + part * stride;
            rows.columns_ = columns;
            rows.digitWeight_ = sums.weight['0'];
            rows.evenDigits_ = std::all_of(sums.weight + '0', sums.weight + '9' + 1,
                                           [&](std::int64_t w) { return w == rows.digitWeight_; });
          }
          fill(part, rows);
          shared[part] = rows.Finish();
        },
        threads);
    // The chunks shared by neighbouring parts: their rows side by side, in
    // the order of the parts, the chunks on all cores. A part holds a piece
    // of at most its first chunk and its last, so a chunk's pieces lie in
    // parts one after another (past those that no row starts in), and are
    // joined from the part of its first piece on.
    std::vector<std::size_t> lastBefore(parts);  // the chunk of the last piece before each part, or none
    for (std::size_t part = 0, last = SIZE_MAX; part < parts; ++part) {
      lastBefore[part] = last;
      if (!shared[part].empty()) last = shared[part].back().first;
    }
    ParallelFor(
        parts,
        [&](std::size_t part) {
          auto& pieces = shared[part];
          for (std::size_t at = 0; at < pieces.size(); ++at) {
            const std::size_t index = pieces[at].first;
            if (at == 0 && lastBefore[part] == index) continue;
            Chunk& chunk = chunks[index];
            JoinPiece(chunk, pieces[at].second);
            if (at + 1 < pieces.size()) continue;
            for (std::size_t next = part + 1; next < parts; ++next) {
              auto& further = shared[next];
              if (further.empty()) continue;
              if (further.front().first != index) break;
              JoinPiece(chunk, further.front().second);
              if (further.size() > 1) break;
            }
          }
        },
        threads);
  } catch (...) {
    shared.clear();
    chunks.clear();
    endSlabs();
    throw;
  }
  endSlabs();
  for (std::size_t col = 0; col < columns; ++col) {
    std::int64_t most = 0;
    for (std::size_t part = 0; part < parts; ++part) most = std::max(most, partSums[part * stride + col]);
    sums.largest[col] = most;
  }
}

}  // namespace cellstore_detail

void CellStore::TakeBackOldRows(cellstore_detail::Chunks& old) noexcept {
  // As SetRows would have left them: the old rows, and empty ones after.
  tookBuilt_ = false;
  cursor_.Reset();
  edits_.ForgetChunks();
  changes_.MarkAll(cols_);
  for (std::size_t index = old.size(); index < chunks_.size(); ++index) {
    cellstore_detail::Chunk empty;
    chunks_[index].Swap(empty);
  }
}

void CellStore::Build(std::span<const int> firstRows,
                      const std::function<void(std::size_t part, RowBuilder& rows)>& fill,
                      std::span<const std::size_t> rowBytes, const std::function<void()>& whenBuilt,
                      const cellstore_detail::ColumnSums& sums) {
  using cellstore_detail::Chunks;
  using cellstore_detail::ChunksFor;
  // One go on up to `threads` threads.
  const auto buildOn = [&](std::size_t threads, const std::function<void()>& built) {
    if (firstRows.size() < 2 || firstRows.front() != 0 || (!built && firstRows.back() != rows_) ||
        !std::is_sorted(firstRows.begin(), firstRows.end()))
      throw std::logic_error("The parts of a build must cover the rows in order");
    try {
      if (!built) {
        // The old rows go first: their memory is what the new ones reuse.
        chunks_.clear();
        edits_.ForgetChunks();
        AfterBulk();
        changes_.MarkAll(cols_);
        cellstore_detail::BuildChunks(chunks_, firstRows, fill, rowBytes, threads, sums);
      } else {
        // built changes the store: the rows are built apart, and take the
        // old ones' place after it.
        Chunks apart;
        cellstore_detail::BuildChunks(apart, firstRows, fill, rowBytes, threads, sums);
        // SetRows, called by built, takes the rows in (LendOldRows); should
        // built fail after that, the old ones come back.
        struct Taking {
          CellStore& store;
          Chunks& apart;
          Taking(CellStore& to, Chunks& rows, int count) : store(to), apart(rows) {
            store.built_ = &apart;
            store.builtRows_ = count;
            store.tookBuilt_ = false;
          }
          ~Taking() {
            store.built_ = nullptr;
            store.builtRows_ = 0;
          }
        } taking(*this, apart, firstRows.back());
        try {
          built();
          if (rows_ != firstRows.back())
            throw std::logic_error("A build must end with the store holding the rows built");
        } catch (...) {
          if (tookBuilt_) TakeBackOldRows(apart);
          throw;
        }
        if (tookBuilt_) {
          LendOldRows(apart);
        } else {
          chunks_.swap(apart);
        }
        edits_.ForgetChunks();
        changes_.MarkAll(cols_);
      }
    } catch (...) {
      // Built apart, the rows leave the store as it was; otherwise every row
      // is left empty.
      if (!built) {
        chunks_.clear();
        // Within the vector's capacity: no allocation, so nothing to fail.
        chunks_.resize(ChunksFor(rows_));
        changes_.MarkAll(cols_);
      }
      AfterBulk();
      try {
        throw;
      } catch (const std::bad_alloc&) {
        throw EOutOfMemory();
      }
    }
    AfterBulk();
  };
  const std::size_t threads = HardwareThreads();
  bool called = false;
  const std::function<void()> once = [&] {
    called = true;
    whenBuilt();
  };
  const std::function<void()> none;
  try {
    buildOn(threads, whenBuilt ? once : none);
  } catch (const EOutOfMemory&) {
    // Threads take memory of their own (stacks, the allocator's arenas): one
    // thread may still do what several could not. Once whenBuilt has run,
    // nothing is built again: it may have let go of what the parts read.
    if (threads == 1 || called) throw;
    buildOn(1, whenBuilt ? once : none);
  }
}

}  // namespace vcl
