#pragma once
// Slabs: blocks of memory of their own mapping (vcl::MappedBuffer, on large
// pages) that many buffers share, side by side, so that filling them takes
// few page faults and no allocator's lock. A slab's header is its first bytes;
// every buffer taken from it holds it, and it goes back to the system with the
// last hold. While a block is written, a slab that loses its last hold is kept
// mapped instead (KeepingSlabs), for the writers to take again with its pages
// already in memory.
//
// A slab knows nothing of what its buffers hold. Several threads may let go
// of holds on one slab at once; taking room from a slab is its owner's alone.

#include <atomic>
#include <cstddef>

namespace vcl::cellstore_detail {

struct Slab {
  std::atomic<std::size_t> users;  // the buffers in it, and its owner's hold while it takes room from it
  std::size_t size;                // bytes mapped from the header on
  std::size_t used;                // bytes taken, the header's included

  // Where the room not yet taken starts.
  char* Free() { return reinterpret_cast<char*>(this) + used; }
  // One more hold, for a buffer that starts at Free(); let go by ReleaseSlab.
  void Hold() { users.fetch_add(1, std::memory_order_relaxed); }
  // `bytes` of the room left, taken for a buffer that holds the slab.
  char* Take(std::size_t bytes) {
    Hold();
    char* const at = Free();
    used += bytes;
    return at;
  }
};

// Where a slab's buffers start: after its header, on a cache line.
inline constexpr std::size_t kSlabHeader = 64;

// The bytes mapped for slabs, in all stores.
std::size_t SlabBytes();

// Maps `total` bytes (a multiple of the page size) for one slab or several
// side by side, starting on a large page and advised to take large pages;
// null when there is no memory.
char* MapSlabMemory(std::size_t total);
// Unmaps whole pages of that memory in which no slab was started.
void UnmapSlabMemory(void* at, std::size_t size) noexcept;
// Starts a slab of `size` bytes at `at`, in memory MapSlabMemory gave, held
// once by the caller.
Slab* StartSlab(char* at, std::size_t size) noexcept;
// A slab of room for `bytes` bytes, held once by the caller; none when there
// is no memory for it.
Slab* NewSlab(std::size_t bytes) noexcept;
// A kept slab of room for at least `least` bytes, or else one for `bytes` in
// memory handed on (rtl::TakeTouched), or else a new one.
Slab* KeptOrNewSlab(std::size_t least, std::size_t bytes) noexcept;
// Lets go of one hold: with the last, the slab is kept or unmapped.
void ReleaseSlab(Slab* slab) noexcept;
// Gives back the pages of the slab past the room taken, then lets go of the
// caller's hold.
void ReleaseUnused(Slab* slab) noexcept;

// The smallest slab that is kept.
inline constexpr std::size_t kLeastKeptSlab = std::size_t{256} << 10;

// While one lives (in any thread), a slab that loses its last hold is kept
// mapped, up to 64 MiB of them, for KeptOrNewSlab to give out again; what is
// kept goes back once the last of them ends.
class KeepingSlabs {
 public:
  KeepingSlabs();
  ~KeepingSlabs();
  KeepingSlabs(const KeepingSlabs&) = delete;
  KeepingSlabs& operator=(const KeepingSlabs&) = delete;
};

}  // namespace vcl::cellstore_detail
