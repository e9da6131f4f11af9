#pragma once
// Memory mapped apart from the heap, and hints to the system about memory a
// program is about to fill. Header-only, so that the local-server transport,
// which the model server links, takes it without the rest of the runtime.
//
// A MappedBuffer goes back to the system the moment it is released, whatever
// its size, and leaves the allocator's thresholds as they were: the file's
// bytes, the grid's slabs, the box's reserve and the arrays shared with a
// local server all live in one.

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace rtl {

// The size of a large page, on which big buffers are mapped when they can be.
inline constexpr std::size_t kLargePageBytes = std::size_t{2} << 20;

// `bytes` rounded up to whole pages of the system; 0 when that overflows.
inline std::size_t PageRound(std::size_t bytes);

// Asks for large pages for the untouched block [data, data + size), which is
// about to be filled with tens of megabytes: page by page, the faults cost
// more than the copying. Only a hint: it changes nothing where the system
// offers no large pages, and small blocks are left alone.
inline void AdviseLargePages(void* data, std::size_t size);

// Faults in the whole pages inside [data, data + size) for writing, their
// contents kept (zeros where they were never touched): so threads can take
// the faults of a block apart, each its own part, before the block is filled.
// False where the system offers no way, the pages then faulting as they are
// written.
inline bool FaultInForWriting(void* data, std::size_t size) noexcept;

// Gives the free memory that the heap allocator keeps back to the system, as
// after a large structure of many small blocks has been freed; nothing where
// the allocator offers no way.
inline void ReturnFreeHeap() noexcept;

// One mapping of whole pages, owned: unmapped when released or destroyed.
// Every way of making one gives an empty buffer (false) when the system has
// no room, so that each caller raises its own kind of failure.
class MappedBuffer {
 public:
  enum class Pages {
    kSmall,  // the system's own pages
    kLarge,  // starting on a large page and advised to take large pages
  };

  MappedBuffer() = default;
  MappedBuffer(MappedBuffer&& other) noexcept;
  MappedBuffer& operator=(MappedBuffer&& other) noexcept;
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;
  ~MappedBuffer() { Release(); }

  // At least `bytes` of private memory that reads as zeros until written.
  static MappedBuffer Anonymous(std::size_t bytes, Pages pages = Pages::kSmall);
  // `bytes` of address space that cannot be read or written: room held, no
  // memory used.
  static MappedBuffer Reserved(std::size_t bytes);
  // The first `bytes` of the file `fd` (open for reading and writing), shared
  // with whoever else maps it; `populate` faults every page in at once.
  static MappedBuffer Shared(int fd, std::size_t bytes, bool populate);

  explicit operator bool() const { return data_ != nullptr; }
  char* Data() const { return data_; }
  std::size_t Size() const { return size_; }  // whole pages

  // Makes an anonymous buffer at least `bytes` long, keeping its contents; it
  // may move. False, with the buffer as it was, when there is no room.
  bool Grow(std::size_t bytes);
  // Gives the whole pages after the first `bytes` back to the system.
  void KeepFirst(std::size_t bytes) noexcept;
  // The first `bytes` (rounded up to whole pages) as a buffer of their own,
  // this one keeping the rest: all of it, this one left empty, when `bytes`
  // reaches its size; nothing for 0.
  MappedBuffer SplitFront(std::size_t bytes) noexcept;
  // Unmaps everything; the buffer is empty after.
  void Release() noexcept;
  // Hands the mapping over to code that unmaps it itself, in pieces if it
  // likes (UnmapPages); the buffer is empty after.
  char* Detach() noexcept;

 private:
  MappedBuffer(char* data, std::size_t size) : data_(data), size_(size) {}
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Unmaps the whole pages [at, at + bytes) of a detached MappedBuffer.
inline void UnmapPages(void* at, std::size_t bytes) noexcept;

// Definitions.
inline std::size_t PageRound(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (bytes > SIZE_MAX - (page - 1)) return 0;
  return (bytes + page - 1) / page * page;
}

inline void AdviseLargePages(void* data, std::size_t size) {
  if (data == nullptr || size < 2 * kLargePageBytes) return;
  // Only whole large pages inside the block: the advice must not reach
  // memory around it that others use.
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kLargePageBytes - 1) & ~(kLargePageBytes - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kLargePageBytes - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

inline bool FaultInForWriting(void* data, std::size_t size) noexcept {
#if defined(MADV_POPULATE_WRITE)
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (data == nullptr || end <= begin) return true;
  return ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0;
#else
  (void)data;
  (void)size;
  return false;
#endif
}

inline void ReturnFreeHeap() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

inline MappedBuffer::MappedBuffer(MappedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

inline MappedBuffer& MappedBuffer::operator=(MappedBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

inline MappedBuffer MappedBuffer::Anonymous(std::size_t bytes, Pages pages) {
  const std::size_t size = PageRound(bytes);
  if (size == 0) return {};
  if (pages == Pages::kSmall) {
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return data == MAP_FAILED ? MappedBuffer() : MappedBuffer(static_cast<char*>(data), size);
  }
  // Mapped a large page more than needed, so that it can start on one; the
  // pages before and after go back at once.
  if (size > SIZE_MAX - kLargePageBytes) return {};
  void* mapped = ::mmap(nullptr, size + kLargePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return {};
  char* const begin = static_cast<char*>(mapped);
  char* const base =
      reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(begin) + kLargePageBytes - 1) & ~(kLargePageBytes - 1));
  if (base > begin) ::munmap(begin, static_cast<std::size_t>(base - begin));
  ::munmap(base + size, static_cast<std::size_t>(begin + kLargePageBytes - base));
  // The whole mapping is the buffer's own, so even one large page of it is
  // advised (AdviseLargePages leaves blocks that small alone, as they may
  // share pages with others' memory).
  ::madvise(base, size, MADV_HUGEPAGE);
  return MappedBuffer(base, size);
}

inline MappedBuffer MappedBuffer::Reserved(std::size_t bytes) {
  const std::size_t size = PageRound(bytes);
  if (size == 0) return {};
  void* data = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return data == MAP_FAILED ? MappedBuffer() : MappedBuffer(static_cast<char*>(data), size);
}

inline MappedBuffer MappedBuffer::Shared(int fd, std::size_t bytes, bool populate) {
  const std::size_t size = PageRound(bytes);
  if (size == 0) return {};
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | (populate ? MAP_POPULATE : 0), fd, 0);
  return data == MAP_FAILED ? MappedBuffer() : MappedBuffer(static_cast<char*>(data), size);
}

inline bool MappedBuffer::Grow(std::size_t bytes) {
  const std::size_t size = PageRound(bytes);
  if (size == 0) return false;
  if (size <= size_) return true;
  if (data_ == nullptr) {
    *this = Anonymous(size);
    return data_ != nullptr;
  }
  void* data = ::mremap(data_, size_, size, MREMAP_MAYMOVE);
  if (data == MAP_FAILED) return false;
  data_ = static_cast<char*>(data);
  size_ = size;
  return true;
}

inline void MappedBuffer::KeepFirst(std::size_t bytes) noexcept {
  const std::size_t keep = PageRound(bytes);
  if (data_ == nullptr || keep >= size_) return;
  if (keep == 0 && bytes != 0) return;  // rounding overflowed: keep everything
  ::munmap(data_ + keep, size_ - keep);
  size_ = keep;
  if (size_ == 0) data_ = nullptr;
}

inline MappedBuffer MappedBuffer::SplitFront(std::size_t bytes) noexcept {
  if (bytes == 0 || data_ == nullptr) return {};
  const std::size_t front = PageRound(bytes);
  if (front == 0 || front >= size_) return std::move(*this);  // 0: rounding overflowed
  MappedBuffer taken(data_, front);
  data_ += front;
  size_ -= front;
  return taken;
}

inline void MappedBuffer::Release() noexcept {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

inline char* MappedBuffer::Detach() noexcept {
  size_ = 0;
  return std::exchange(data_, nullptr);
}

inline void UnmapPages(void* at, std::size_t bytes) noexcept {
  if (at != nullptr && bytes != 0) ::munmap(at, bytes);
}

}  // namespace rtl
