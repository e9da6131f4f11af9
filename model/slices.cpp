#include "model/slices.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "rtl/memory.h"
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

void FaultInPages(std::initializer_list<std::span<double>> blocks) {
  constexpr std::size_t kFewPieces = 8;
  // The blocks cut where large pages begin, so that no two pieces share one.
  struct Piece {
    char* begin;
    std::size_t bytes;
  };
  std::vector<Piece> pieces;
  for (const std::span<double> block : blocks) {
    auto* at = reinterpret_cast<char*>(block.data());
    char* const end = at + block.size_bytes();
    while (at < end) {
      const auto next = (reinterpret_cast<std::uintptr_t>(at) / rtl::kLargePageBytes + 1) * rtl::kLargePageBytes;
      char* const cut = std::min(end, reinterpret_cast<char*>(next));
      pieces.push_back({at, static_cast<std::size_t>(cut - at)});
      at = cut;
    }
  }
  // One thread faults the pages in as fast while it fills them, and a few
  // large pages cost too little to wake the others for.
  const std::size_t threads = std::min(SliceThreads(), pieces.size());
  if (threads <= 1 || pieces.size() < kFewPieces) return;
  std::atomic<bool> unsupported{false};
  rtl::ParallelFor(
      pieces.size(),
      [&](std::size_t k) {
        if (!unsupported.load(std::memory_order_relaxed) && !rtl::FaultInForWriting(pieces[k].begin, pieces[k].bytes))
          unsupported.store(true, std::memory_order_relaxed);
      },
      threads);
}

}  // namespace model
