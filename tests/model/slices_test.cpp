// Work split over threads in slices of rows: every row is worked exactly
// once, on any number of threads down to the calling one, and the first
// failing slice's failure is the one raised.

#include "model/slices.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int kFirst = 1;
constexpr int kLast = 64 * 1000 + 17;

struct Record {
  std::mutex mutex;
  std::vector<int> worked = std::vector<int>(kLast, 0);
  std::set<std::thread::id> threads;
  std::vector<std::pair<int, int>> slices;

  void Work(int first, int last) {
    std::lock_guard lock(mutex);
    for (int r = first; r < last; ++r) ++worked[static_cast<std::size_t>(r)];
    threads.insert(std::this_thread::get_id());
    slices.emplace_back(first, last);
  }
  void ExpectEveryRowOnce() {
    for (int r = 0; r < kLast; ++r) ASSERT_EQ(worked[static_cast<std::size_t>(r)], r >= kFirst ? 1 : 0) << r;
    for (const auto& [first, last] : slices) {
      EXPECT_TRUE(first == kFirst || first % 64 == 0) << first;
      EXPECT_TRUE(last == kLast || last % 64 == 0) << last;
    }
  }
};

TEST(InSlices, WorksEveryRowOnceOnAnyNumberOfThreadsDownToTheCallingOne) {
  for (const std::size_t threads : {1, 2, 3, 1000}) {
    const model::ScopedSliceThreads limit(threads);
    Record record;
    model::InSlices(kFirst, kLast, 64, [&](int first, int last) { record.Work(first, last); });
    record.ExpectEveryRowOnce();
    EXPECT_LE(record.threads.size(), threads) << threads;
    if (threads == 1) {
      EXPECT_EQ(*record.threads.begin(), std::this_thread::get_id());
    }
  }
}

// Guards against: a failure raised while other slices still run and write into memory already let go.
TEST(InSlices, RaisesTheFirstSlicesFailureAfterAllEnded) {
  Record record;
  try {
    model::InSlices(kFirst, kLast, 64, [&](int first, int last) {
      record.Work(first, last);
      if (last == kLast || first > kLast / 2) throw std::runtime_error("slice at " + std::to_string(first));
    });
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& failure) {
    // The first failing slice in row order is the first slice past the middle:
    // every slice before it ran, and its failure is the one raised.
    int firstFailing = kLast;
    for (const auto& [first, last] : record.slices)
      if (last == kLast || first > kLast / 2) firstFailing = std::min(firstFailing, first);
    EXPECT_EQ(failure.what(), "slice at " + std::to_string(firstFailing));
    for (int r = kFirst; r < firstFailing; ++r) ASSERT_EQ(record.worked[static_cast<std::size_t>(r)], 1) << r;
  }
}

// Guards against: faulting pages in by writing to them, which loses what a
// block already holds.
TEST(FaultInPages, KeepsWhatTheBlocksHoldFreshOrFilled) {
  // Blocks over several large pages, cut off their boundaries, as arrays are.
  const std::size_t count = 5 * (std::size_t{2} << 20) / sizeof(double) + 123;
  std::vector<double> filled(count);
  for (std::size_t i = 0; i < count; ++i) filled[i] = static_cast<double>(i) + 0.5;
  const std::vector<double> expected = filled;
  std::vector<double> fresh(count);  // zeros, mostly untouched pages
  for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    const model::ScopedSliceThreads limit(threads);
    model::FaultInPages({std::span<double>(filled).subspan(7), std::span<double>(), std::span<double>(fresh)});
    EXPECT_EQ(filled, expected);
    EXPECT_TRUE(std::all_of(fresh.begin(), fresh.end(), [](double x) { return x == 0.0; }));
  }
}

}  // namespace
