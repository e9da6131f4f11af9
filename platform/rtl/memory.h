#pragma once
// Memory mapped apart from the heap, and hints to the system about memory a
// program is about to fill.
//
// A MappedBuffer goes back to the system the moment it is released, whatever
// its size, and leaves the allocator's thresholds as they were: the file's
// bytes, the grid's slabs, the box's reserve and the arrays shared with a
// local server all live in one.

#include <cstddef>

namespace vcl {

// The size of a large page, on which big buffers are mapped when they can be.
inline constexpr std::size_t kLargePageBytes = std::size_t{2} << 20;

// `bytes` rounded up to whole pages of the system; 0 when that overflows.
std::size_t PageRound(std::size_t bytes);

// Asks for large pages for the untouched block [data, data + size), which is
// about to be filled with tens of megabytes: page by page, the faults cost
// more than the copying. Only a hint: it changes nothing where the system
// offers no large pages, and small blocks are left alone.
void AdviseLargePages(void* data, std::size_t size);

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
void UnmapPages(void* at, std::size_t bytes) noexcept;

}  // namespace vcl
