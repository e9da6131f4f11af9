#include "model/slices.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "rtl/parallel.h"
#include "vcl/stringgrid/bulk.h"
#include "vcl/system.h"

namespace model {

namespace {
std::size_t& ThreadLimit() {
  static std::size_t limit = 0;  // 0: none
  return limit;
}
}  // namespace

std::size_t SliceThreads() { return ThreadLimit() != 0 ? ThreadLimit() : vcl::HardwareThreads(); }

ScopedSliceThreads::ScopedSliceThreads(std::size_t threads) : previous_(ThreadLimit()) {
  ThreadLimit() = std::max<std::size_t>(threads, 1);
}

ScopedSliceThreads::~ScopedSliceThreads() { ThreadLimit() = previous_; }

void InSlices(int firstRow, int lastRow, int rowsPerSlice, const std::function<void(int first, int last)>& work,
              const std::function<void()>& pause) {
  using vcl::bulk::kRowsPerChunk;
  // A few slices per thread, so that a thread held up elsewhere leaves its
  // share to the others.
  constexpr int kSlicesPerThread = 4;
  const int rows = lastRow - firstRow;
  if (rows <= 0) return;
  const std::size_t threads = SliceThreads();
  const int most = pause ? rows : kSlicesPerThread * static_cast<int>(threads);
  const int count = std::clamp(rows / std::max(rowsPerSlice, 1), 1, most);
  std::vector<int> bounds(static_cast<std::size_t>(count) + 1);
  for (int k = 0; k <= count; ++k) {
    const long long at = firstRow + static_cast<long long>(rows) * k / count;
    bounds[static_cast<std::size_t>(k)] =
        k == count ? lastRow : std::max(firstRow, static_cast<int>(at / kRowsPerChunk * kRowsPerChunk));
  }
  const std::thread::id caller = std::this_thread::get_id();
  vcl::ParallelFor(
      static_cast<std::size_t>(count),
      [&](std::size_t k) {
        if (bounds[k] < bounds[k + 1]) work(bounds[k], bounds[k + 1]);
        if (pause && std::this_thread::get_id() == caller) pause();
      },
      threads);
}

}  // namespace model
