/*
 * Maps, grows, trims and unmaps whole pages straight from the system. Every size passes through
 * PageRound first, and its 0, for nothing asked or an overflow, makes the factories return an
 * empty buffer. A buffer is empty exactly when its pointer is null; moving, releasing and
 * detaching all leave that state, so a mapping has one owner and is not unmapped twice.
 */
#include "rtl/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace vcl {

std::size_t PageRound(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, 1 gives 4096, 4096 stays 4096 and 4097 gives 8192; the sum below would
  // wrap for sizes in the last page of the range.
  if (bytes > SIZE_MAX - (page - 1)) return 0;
  return (bytes + page - 1) / page * page;
}

void AdviseLargePages(void* data, std::size_t size) {
  // Two large pages in length are sure to contain one aligned whole one: 4 MiB starting 1 MiB past
  // a boundary still covers the 2 MiB from the next.
  if (data == nullptr || size < 2 * kLargePageBytes) return;
  // Only whole large pages inside the block: the advice must not reach
  // memory around it that others use.
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kLargePageBytes - 1) & ~(kLargePageBytes - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kLargePageBytes - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

MappedBuffer::MappedBuffer(MappedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedBuffer& MappedBuffer::operator=(MappedBuffer&& other) noexcept {
  if (this != &other) {
    // The old mapping must go before its address is overwritten, or nothing could unmap it.
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedBuffer MappedBuffer::Anonymous(std::size_t bytes, Pages pages) {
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
  // If the mapping starts 1 MiB past a boundary, 1 MiB goes here and 1 MiB after the block; if it
  // starts on one, the whole spare 2 MiB lies at the end.
  if (base > begin) ::munmap(begin, static_cast<std::size_t>(base - begin));
  ::munmap(base + size, static_cast<std::size_t>(begin + kLargePageBytes - base));
  AdviseLargePages(base, size);
  return MappedBuffer(base, size);
}

MappedBuffer MappedBuffer::Reserved(std::size_t bytes) {
  const std::size_t size = PageRound(bytes);
  if (size == 0) return {};
  void* data = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return data == MAP_FAILED ? MappedBuffer() : MappedBuffer(static_cast<char*>(data), size);
}

MappedBuffer MappedBuffer::Shared(int fd, std::size_t bytes, bool populate) {
  const std::size_t size = PageRound(bytes);
  if (size == 0) return {};
  // The mapping outlives closing `fd`, but touching pages wholly past the file's end raises
  // SIGBUS.
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | (populate ? MAP_POPULATE : 0), fd, 0);
  return data == MAP_FAILED ? MappedBuffer() : MappedBuffer(static_cast<char*>(data), size);
}

bool MappedBuffer::Grow(std::size_t bytes) {
  const std::size_t size = PageRound(bytes);
  if (size == 0) return false;
  if (size <= size_) return true;
  if (data_ == nullptr) {
    *this = Anonymous(size);
    return data_ != nullptr;
  }
  // Addresses taken from Data() before this may be stale afterwards; on failure the old mapping is
  // untouched.
  void* data = ::mremap(data_, size_, size, MREMAP_MAYMOVE);
  if (data == MAP_FAILED) return false;
  data_ = static_cast<char*>(data);
  size_ = size;
  return true;
}

void MappedBuffer::KeepFirst(std::size_t bytes) noexcept {
  const std::size_t keep = PageRound(bytes);
  if (data_ == nullptr || keep >= size_) return;
  if (keep == 0 && bytes != 0) return;  // rounding overflowed: keep everything
  ::munmap(data_ + keep, size_ - keep);
  size_ = keep;
  // Keeps the empty state consistent, so Release does not call munmap with a length of 0.
  if (size_ == 0) data_ = nullptr;
}

void MappedBuffer::Release() noexcept {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

// The size is cleared too, so a caller that has to unmap the block reads Size() beforehand.
char* MappedBuffer::Detach() noexcept {
  size_ = 0;
  return std::exchange(data_, nullptr);
}

void UnmapPages(void* at, std::size_t bytes) noexcept {
  if (at != nullptr && bytes != 0) ::munmap(at, bytes);
}

}  // namespace vcl
