// Work split over threads: every part runs once on any number of threads, and
// a failure raised is the lowest-numbered part's, with every part before it done.

#include "rtl/parallel.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ParallelFor, RunsEveryPartOnceOnAnyNumberOfThreads) {
  for (const std::size_t threads : {0, 1, 2, 7, 64}) {
    std::vector<std::atomic<int>> runs(500);
    vcl::ParallelFor(runs.size(), [&](std::size_t part) { ++runs[part]; }, threads);
    for (std::size_t part = 0; part < runs.size(); ++part) EXPECT_EQ(runs[part], 1) << part << ", " << threads;
  }
  vcl::ParallelFor(0, [](std::size_t) { FAIL() << "no parts, no calls"; }, 4);
}

TEST(ParallelFor, RaisesTheLowestFailureAfterEveryPartBeforeIt) {
  for (const std::size_t threads : {1, 4, 16}) {
    std::vector<std::atomic<int>> runs(200);
    try {
      vcl::ParallelFor(
          runs.size(),
          [&](std::size_t part) {
            ++runs[part];
            if (part == 120 || part == 150) throw std::runtime_error("part " + std::to_string(part));
          },
          threads);
      FAIL() << "no failure raised";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "part 120") << threads;
    }
    for (std::size_t part = 0; part <= 120; ++part) EXPECT_EQ(runs[part], 1) << part << ", " << threads;
  }
}

}  // namespace
