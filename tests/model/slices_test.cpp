// Work split over threads in slices of rows: every row is worked exactly
// once, on fewer threads down to the calling one when threads cannot be had,
// and the first slice's failure is the one raised.

#include "model/slices.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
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

// Starts the first `allowed` threads asked for and refuses the rest.
model::StartThread Allowing(int allowed) {
  auto started = std::make_shared<std::atomic<int>>(0);
  return [started, allowed](std::function<void()> job) {
    if (started->fetch_add(1) >= allowed) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(job));
  };
}

TEST(InSlices, FallsBackToFewerThreadsDownToTheCallingOne) {
  for (const int allowed : {0, 1, 2, 1000}) {
    Record record;
    model::InSlices(kFirst, kLast, 64, [&](int first, int last) { record.Work(first, last); }, Allowing(allowed));
    record.ExpectEveryRowOnce();
    EXPECT_LE(record.threads.size(), static_cast<std::size_t>(allowed) + 1) << allowed;
    if (allowed == 0) {
      EXPECT_EQ(*record.threads.begin(), std::this_thread::get_id());
    }
  }
}

TEST(InSlices, RaisesTheFirstSlicesFailureAfterAllEnded) {
  Record record;
  try {
    model::InSlices(kFirst, kLast, 64, [&](int first, int last) {
      record.Work(first, last);
      if (last == kLast || first > kLast / 2) throw std::runtime_error("slice at " + std::to_string(first));
    });
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& failure) {
    int firstFailing = kLast;
    for (const auto& [first, last] : record.slices)
      if (last == kLast || first > kLast / 2) firstFailing = std::min(firstFailing, first);
    EXPECT_EQ(failure.what(), "slice at " + std::to_string(firstFailing));
  }
  record.ExpectEveryRowOnce();
}

}  // namespace
