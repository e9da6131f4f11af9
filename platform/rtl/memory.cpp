#include "rtl/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace vcl {

void AdviseLargePages(void* data, std::size_t size) {
  constexpr std::size_t kLarge = std::size_t{2} << 20;
  if (data == nullptr || size < 2 * kLarge) return;
  // Only whole large pages inside the block: the advice must not reach
  // memory around it that others use.
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kLarge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace vcl
