#include "vcl/cellstore/chunk.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "rtl/memory.h"
#include "rtl/parallel.h"

namespace vcl::cellstore_detail {

namespace {

// Arrays of at least this much are mapped; of at least kFaultApart, faulted
// in on all cores.
constexpr std::size_t kMappedHeaders = std::size_t{1} << 20;
constexpr std::size_t kFaultApart = std::size_t{4} << 20;

}  // namespace

void* AllocateHeaders(std::size_t bytes, bool faultIn) noexcept {
  if (bytes < kMappedHeaders) return std::malloc(bytes);
  char* const at = MappedBuffer::Anonymous(bytes, MappedBuffer::Pages::kLarge).Detach();
  if (at == nullptr || bytes < kFaultApart || !faultIn) return at;
  // A large page's worth at a time; the pages read as zeros until written,
  // so writing a zero to each changes nothing but where they come from.
  const std::size_t pages = (bytes + kLargePageBytes - 1) / kLargePageBytes;
  try {
    ParallelFor(
        pages,
        [&](std::size_t piece) {
          const std::size_t begin = piece * kLargePageBytes;
          const std::size_t end = std::min(bytes, begin + kLargePageBytes);
          for (std::size_t offset = begin; offset < end; offset += 4096) *static_cast<volatile char*>(at + offset) = 0;
        },
        HardwareThreads());
  } catch (...) {
    // Not faulted in: the pages come as they are written.
  }
  return at;
}

void FreeHeaders(void* at, std::size_t bytes) noexcept {
  if (bytes < kMappedHeaders) {
    std::free(at);
  } else {
    UnmapPages(at, PageRound(bytes));
  }
}

Chunks::~Chunks() {
  clear();
  FreeHeaders(data_, capacity_ * sizeof(Chunk));
}

void Chunks::swap(Chunks& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
}

void Chunks::clear() noexcept {
  std::destroy(data_, data_ + size_);
  size_ = 0;
}

void Chunks::reserve(std::size_t count) {
  if (count > capacity_) Move(count, true);
}

void Chunks::Move(std::size_t count, bool faultIn) {
  if (count > SIZE_MAX / sizeof(Chunk)) throw std::bad_alloc();
  auto* const moved = static_cast<Chunk*>(AllocateHeaders(count * sizeof(Chunk), faultIn));
  if (moved == nullptr) throw std::bad_alloc();
  std::uninitialized_move(data_, data_ + size_, moved);
  std::destroy(data_, data_ + size_);
  FreeHeaders(data_, capacity_ * sizeof(Chunk));
  data_ = moved;
  capacity_ = count;
}

void Chunks::resize(std::size_t count) {
  if (count <= size_) {
    std::destroy(data_ + count, data_ + size_);
    size_ = count;
    return;
  }
  // Doubled at least, as rows are added a few at a time.
  // The new chunks are made on the threads that fault their pages in.
  if (count > capacity_) Move(std::max(count, 2 * size_), false);
  // An empty chunk holds nothing of its own, so one made twice is as one
  // made once: should the threads fail, all are made again here.
  const auto make = [this](std::size_t from, std::size_t to) {
    for (std::size_t index = from; index < to; ++index) new (data_ + index) Chunk;
  };
  const std::size_t fresh = count - size_;
  if (fresh * sizeof(Chunk) < kFaultApart) {
    make(size_, count);
  } else {
    constexpr std::size_t kPieceChunks = kLargePageBytes / sizeof(Chunk);
    try {
      ParallelFor((fresh + kPieceChunks - 1) / kPieceChunks,
                  [&](std::size_t piece) {
                    const std::size_t from = size_ + piece * kPieceChunks;
                    make(from, std::min(count, from + kPieceChunks));
                  },
                  HardwareThreads());
    } catch (...) {
      make(size_, count);
    }
  }
  size_ = count;
}

bool Chunk::Widen() noexcept {
  auto* starts = static_cast<std::uint32_t*>(std::malloc(kChunkRows * sizeof(std::uint32_t)));
  if (starts == nullptr) return false;
  for (int local = 0; local < kChunkRows; ++local) starts[local] = Start(local);
  wide = starts;
  return true;
}

bool Chunk::Resize(std::size_t bytes) noexcept {
  if (slab == nullptr) {
    char* const moved = static_cast<char*>(std::realloc(data, bytes));
    if (moved == nullptr) return false;
    data = moved;
    return true;
  }
  char* const own = static_cast<char*>(std::malloc(bytes));
  if (own == nullptr) return false;
  std::memcpy(own, data, std::min<std::size_t>(size, bytes));
  FreeData();
  data = own;
  return true;
}

void Chunk::Tighten() {
  if (size == capacity || size == 0 || slab != nullptr) return;
  if (Resize(size)) capacity = size;
}

void Chunk::TakeBuffer(Slab* from, std::size_t bytes) {
  WidenFor(bytes);
  if (from != nullptr) {
    slab = from;
    data = from->Take(bytes);
  } else {
    data = static_cast<char*>(std::malloc(bytes));
    if (data == nullptr) throw EOutOfMemory();
  }
  capacity = static_cast<std::uint32_t>(bytes);
}

void Chunk::TakeRecords(Chunk& by) {
  FreeData();
  data = by.data;
  slab = by.slab;
  numbered = by.numbered;
  by.data = nullptr;
  by.slab = nullptr;
  size = by.size;
  capacity = by.capacity;
  dead = 0;
  std::copy(std::begin(by.narrow), std::end(by.narrow), std::begin(narrow));
  std::free(wide);
  wide = by.wide;
  by.wide = nullptr;
}

[[gnu::noinline]] bool Chunk::Squeeze() {
  if (dead == 0) return false;
  const std::uint32_t live = size - dead;
  char* const squeezed = live == 0 ? nullptr : static_cast<char*>(std::malloc(live));
  if (live != 0 && squeezed == nullptr) return false;  // keep the dead space rather than fail
  std::uint32_t first = UINT32_MAX;
  for (int local = 0; local < kChunkRows; ++local) first = std::min(first, Start(local));
  if (first == dead) {
    // All the dead space lies before the first record, as rows rewritten in
    // order leave it: the records keep their places relative to each other.
    std::memcpy(squeezed, data + first, live);
    for (int local = 0; local < kChunkRows; ++local) {
      const std::uint32_t start = Start(local);
      if (start != kEmpty) SetStart(local, start - first);
    }
  } else {
    std::uint32_t at = 0;
    for (int local = 0; local < kChunkRows; ++local) {
      const std::uint32_t start = Start(local);
      if (start == kEmpty) continue;
      const std::size_t length = RecordLength(local);
      std::memcpy(squeezed + at, data + start, length);
      SetStart(local, at);
      at += static_cast<std::uint32_t>(length);
    }
  }
  FreeData();
  data = squeezed;
  size = capacity = live;
  dead = 0;
  return true;
}

const char* Chunk::NumberCell(int row, char (&fallback)[kNumberSlot]) const {
  if (numbers == nullptr) numbers = static_cast<char*>(std::calloc(kChunkRows, kNumberSlot));
  char* const slot = numbers != nullptr ? numbers + static_cast<std::size_t>(Local(row)) * kNumberSlot : fallback;
  if (slot[0] == 0 || slot == fallback) {
    char digits[16];
    const std::string_view text = RowNumberText(row, digits);
    slot[0] = static_cast<char>(text.size());
    std::memcpy(slot + 1, text.data(), text.size());
  }
  return slot;
}

}  // namespace vcl::cellstore_detail
