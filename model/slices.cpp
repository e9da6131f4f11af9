#include "model/slices.h"

#include <algorithm>
#include <exception>
#include <vector>

namespace model {

std::thread StartStdThread(std::function<void()> job) { return std::thread(std::move(job)); }

namespace {
StartThread& CurrentStarter() {
  static StartThread starter = StartStdThread;
  return starter;
}
}  // namespace

const StartThread& ThreadStarter() { return CurrentStarter(); }

ScopedThreadStarter::ScopedThreadStarter(StartThread start) : previous_(std::move(CurrentStarter())) {
  CurrentStarter() = std::move(start);
}

ScopedThreadStarter::~ScopedThreadStarter() { CurrentStarter() = std::move(previous_); }

void InSlices(int firstRow, int lastRow, int rowsPerSlice, const std::function<void(int first, int last)>& work,
              const StartThread& start) {
  constexpr int kChunkRows = 64;
  const int rows = lastRow - firstRow;
  if (rows <= 0) return;
  const int hardware = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int count = std::clamp(rows / std::max(rowsPerSlice, 1), 1, hardware);
  if (count == 1) {
    work(firstRow, lastRow);
    return;
  }
  std::vector<int> bounds(static_cast<std::size_t>(count) + 1);
  for (int k = 0; k <= count; ++k) {
    const long long at = firstRow + static_cast<long long>(rows) * k / count;
    bounds[static_cast<std::size_t>(k)] =
        k == count ? lastRow : std::max(firstRow, static_cast<int>(at / kChunkRows * kChunkRows));
  }

  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(count));
  const auto run = [&](int k) noexcept {
    try {
      work(bounds[static_cast<std::size_t>(k)], bounds[static_cast<std::size_t>(k) + 1]);
    } catch (...) {
      failures[static_cast<std::size_t>(k)] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  std::vector<int> here{0};
  threads.reserve(static_cast<std::size_t>(count));
  here.reserve(static_cast<std::size_t>(count));
  for (int k = 1; k < count; ++k) {
    if (bounds[static_cast<std::size_t>(k)] == bounds[static_cast<std::size_t>(k) + 1]) continue;
    try {
      threads.push_back(start([&run, k] { run(k); }));
    } catch (...) {
      here.push_back(k);  // no thread to be had: the slice is worked here
    }
  }
  for (const int k : here) run(k);
  for (std::thread& thread : threads) thread.join();
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace model
