#include "vcl/cellstore/build.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "rtl/memory.h"
#include "rtl/parallel.h"
#include "rtl/sysutils.h"
#include "vcl/cellstore/cellstore.h"
#include "vcl/system.h"

namespace vcl {

namespace cellstore_detail {

namespace {

// Where a part's slab lies in the build's one mapping.
struct SlabPlan {
  char* base = nullptr;
  std::size_t size = 0;
};

// Where each part's slab goes, all in one mapping on large pages, so that
// filling them takes few faults and no allocator's lock; each holds what its
// rows are expected to take. None when there is no estimate or no memory for
// them: the chunks then take buffers of their own.
std::vector<SlabPlan> PlanSlabs(std::span<const int> firstRows, std::span<const std::size_t> rowBytes) {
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

}  // namespace

RowBuilder::RowBuilder(std::vector<Chunk>& chunks, int rows, int firstRow, int endRow, Slab* slab)
    : chunks_(chunks), rows_(rows), row_(firstRow), endRow_(endRow), slab_(slab) {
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
  // A chunk that outgrows the room left in the part's slab leaves it, and the
  // part's later chunks take buffers of their own.
  if (chunk_->slab != nullptr) slab_ = nullptr;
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
  if (slab_ != nullptr && chunk_ == &chunks_[index]) {
    // The part's own chunks lie one after another in its slab.
    slab_->Hold();
    chunk_->slab = slab_;
    chunk_->data = slab_->Free();
    chunk_->capacity = static_cast<std::uint32_t>(std::min(slab_->size - slab_->used, Chunk::kNarrowLimit));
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

void RowBuilder::EndRow() {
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

void BuildChunks(std::vector<Chunk>& chunks, std::span<const int> firstRows, const FillRows& fill,
                 std::span<const std::size_t> rowBytes, std::size_t threads, const ColumnSums& sums) {
  const std::size_t parts = firstRows.size() - 1;
  const int rowCount = firstRows.back();
  std::vector<RowBuilder::Shared> shared(parts);
  // Each part's largest sums, side by side; merged once all are built.
  const std::size_t columns = sums.weight != nullptr ? sums.largest.size() : 0;
  std::vector<std::int64_t> partSums(parts * columns);
  std::vector<SlabPlan> plans;
  std::vector<Slab*> slabs;  // those of the parts that started
  // The slabs' memory goes back but for what their chunks took.
  const auto endSlabs = [&] {
    for (std::size_t part = 0; part < plans.size(); ++part) {
      if (slabs[part] != nullptr) {
        ReleaseUnused(slabs[part]);
      } else {
        UnmapSlabMemory(plans[part].base, plans[part].size);
      }
    }
    plans.clear();
  };
  try {
    chunks.resize(ChunksFor(rowCount));
    plans = PlanSlabs(firstRows, rowBytes);
    slabs.assign(plans.size(), nullptr);
    ParallelFor(
        parts,
        [&](std::size_t part) {
          // The part's slab is set up here, so that its memory is faulted in
          // by the thread that fills it.
          Slab* slab = nullptr;
          if (!plans.empty()) {
            slab = StartSlab(plans[part].base, plans[part].size);
            slabs[part] = slab;
          }
          RowBuilder rows(chunks, rowCount, firstRows[part], firstRows[part + 1], slab);
          if (columns != 0) {
            rows.weight_ = sums.weight;
            rows.largest_ = partSums.data() + part * columns;
            rows.columns_ = columns;
          }
          fill(part, rows);
          shared[part] = rows.Finish();
        },
        threads);
    // The chunks shared by neighbouring parts: their rows side by side.
    for (auto& pieces : shared) {
      for (auto& [index, piece] : pieces) {
        Chunk& chunk = chunks[index];
        if (piece.data == nullptr) continue;
        if (chunk.data == nullptr) {
          chunk.WidenFor(piece.capacity);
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
        chunk.WidenFor(size);
        if (!chunk.Resize(size)) throw EOutOfMemory();
        std::memcpy(chunk.data + chunk.size, piece.data, piece.size);
        for (int local = 0; local < kChunkRows; ++local)
          if (piece.Start(local) != kEmpty) chunk.SetStart(local, piece.Start(local) + chunk.size);
        chunk.numbered |= piece.numbered;
        chunk.size = chunk.capacity = static_cast<std::uint32_t>(size);
      }
    }
  } catch (...) {
    shared.clear();
    chunks.clear();
    endSlabs();
    throw;
  }
  endSlabs();
  for (std::size_t col = 0; col < columns; ++col) {
    std::int64_t most = 0;
    for (std::size_t part = 0; part < parts; ++part) most = std::max(most, partSums[part * columns + col]);
    sums.largest[col] = most;
  }
}

}  // namespace cellstore_detail

void CellStore::Build(std::span<const int> firstRows,
                      const std::function<void(std::size_t part, RowBuilder& rows)>& fill,
                      std::span<const std::size_t> rowBytes, const std::function<void()>& whenBuilt,
                      const cellstore_detail::ColumnSums& sums) {
  using cellstore_detail::Chunk;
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
        std::vector<Chunk> apart;
        cellstore_detail::BuildChunks(apart, firstRows, fill, rowBytes, threads, sums);
        built();
        if (rows_ != firstRows.back()) throw std::logic_error("A build must end with the store holding the rows built");
        chunks_.swap(apart);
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
