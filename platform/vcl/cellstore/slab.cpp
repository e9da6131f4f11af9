#include "vcl/cellstore/slab.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <optional>

#include "rtl/keep_list.h"
#include "rtl/memory.h"
#include "rtl/touched_memory.h"
#include "vcl/system.h"

namespace vcl::cellstore_detail {

namespace {

std::atomic<std::size_t> slabBytes{0};

void Unmap(void* at, std::size_t size) {
  UnmapPages(at, size);
  slabBytes.fetch_sub(size, std::memory_order_relaxed);
}

// A slab that lost its last hold, still mapped.
struct UnheldSlab {
  void* at;
  std::size_t size;
  std::size_t Bytes() const { return size; }
};

// Slabs that lost their last hold while blocks are written, kept mapped for
// the writers of the blocks to take: their pages are in memory already, and
// need not be faulted in and cleared by the system again, as a new mapping's
// are. At most kKeptBytes of them; they go back once the last block write
// ends.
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
    slabs_.Drain([](UnheldSlab&& slab) { Unmap(slab.at, slab.size); });
  }

  // Keeps a slab that lost its last hold if a block is being written and
  // there is room.
  bool Keep(void* at, std::size_t size) noexcept {
    const std::lock_guard lock(mutex_);
    return writes_ != 0 && slabs_.Keep(UnheldSlab{at, size});
  }

  // A kept slab of at least `size` bytes, its mapped bytes in `mapped`; null
  // when there is none.
  void* Take(std::size_t size, std::size_t& mapped) {
    const std::lock_guard lock(mutex_);
    const std::optional<UnheldSlab> slab = slabs_.Take(size);
    if (!slab) return nullptr;
    mapped = slab->size;
    return slab->at;
  }

  static constexpr std::size_t kKeptBytes = std::size_t{64} << 20;

 private:
  // Room for every slab that can be kept is taken once, so that keeping one
  // never allocates.
  KeptSlabs()
      : slabs_({.maxBytes = kKeptBytes,
                .maxCount = kKeptBytes / kLeastKeptSlab,
                .leastBytes = kLeastKeptSlab,
                .fit = rtl::KeepPolicy::Fit::kFirst,
                .whenFull = rtl::KeepPolicy::WhenFull::kRefuse}) {}

  std::mutex mutex_;
  std::size_t writes_ = 0;
  rtl::KeepList<UnheldSlab> slabs_;
};

}  // namespace

std::size_t SlabBytes() { return slabBytes.load(std::memory_order_relaxed); }

char* MapSlabMemory(std::size_t total) {
  char* const base = MappedBuffer::Anonymous(total, MappedBuffer::Pages::kLarge).Detach();
  if (base != nullptr) slabBytes.fetch_add(total, std::memory_order_relaxed);
  return base;
}

void UnmapSlabMemory(void* at, std::size_t size) noexcept { Unmap(at, size); }

Slab* StartSlab(char* at, std::size_t size) noexcept { return new (at) Slab{{1}, size, kSlabHeader}; }

Slab* NewSlab(std::size_t bytes) noexcept {
  const std::size_t size = PageRound(kSlabHeader + bytes);
  char* const base = MapSlabMemory(size);
  return base == nullptr ? nullptr : StartSlab(base, size);
}

Slab* KeptOrNewSlab(std::size_t least, std::size_t bytes) noexcept {
  std::size_t mapped = 0;
  void* const kept = KeptSlabs::Instance().Take(kSlabHeader + least, mapped);
  if (kept != nullptr) return StartSlab(static_cast<char*>(kept), mapped);
  // Then memory written already that another part of the program handed on,
  // likewise in memory: its contents need no clearing, as a slab's room is
  // written before it is read.
  MappedBuffer touched = rtl::TakeTouched(kSlabHeader + bytes);
  if (touched) {
    const std::size_t size = touched.Size();
    slabBytes.fetch_add(size, std::memory_order_relaxed);
    return StartSlab(touched.Detach(), size);
  }
  return NewSlab(bytes);
}

void ReleaseSlab(Slab* slab) noexcept {
  if (slab->users.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (!KeptSlabs::Instance().Keep(slab, slab->size)) Unmap(slab, slab->size);
}

void ReleaseUnused(Slab* slab) noexcept {
  const std::size_t keep = PageRound(slab->used);
  if (keep < slab->size) {
    Unmap(reinterpret_cast<char*>(slab) + keep, slab->size - keep);
    slab->size = keep;
  }
  ReleaseSlab(slab);
}

KeepingSlabs::KeepingSlabs() { KeptSlabs::Instance().StartWrite(); }

KeepingSlabs::~KeepingSlabs() { KeptSlabs::Instance().EndWrite(); }

}  // namespace vcl::cellstore_detail
