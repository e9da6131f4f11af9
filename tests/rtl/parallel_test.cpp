// Work split over threads: every part runs once on any number of threads, and
// a failure raised is the lowest-numbered part's, with every part before it done.

#include "rtl/parallel.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ParallelFor, RunsEveryPartOnceOnAnyNumberOfThreads) {
  for (const std::size_t threads : {0, 1, 2, 7, 64}) {
    std::vector<std::atomic<int>> runs(500);
    rtl::ParallelFor(
        runs.size(), [&](std::size_t part) { ++runs[part]; }, threads);
    for (std::size_t part = 0; part < runs.size(); ++part) EXPECT_EQ(runs[part], 1) << part << ", " << threads;
  }
  rtl::ParallelFor(
      0, [](std::size_t) { FAIL() << "no parts, no calls"; }, 4);
}

// Guards against: a failure raised before the parts ahead of it have run, or another part's failure raised.
TEST(ParallelFor, RaisesTheLowestFailureAfterEveryPartBeforeIt) {
  for (const std::size_t threads : {1, 4, 16}) {
    std::vector<std::atomic<int>> runs(200);
    try {
      rtl::ParallelFor(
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

// A part holds a thing no other running part holds, and the things serve
// part after part: no more of them are used than threads.
TEST(PerPart, GivesEachRunningPartAThingOfItsOwn) {
  for (const std::size_t threads : {1, 3, 16}) {
    struct Thing {
      std::atomic<int> inside{0};
      int uses = 0;
    };
    rtl::PerPart<Thing> things(threads);
    rtl::ParallelFor(
        300,
        [&](std::size_t) {
          const auto thing = things.Take();
          EXPECT_EQ(thing->inside.fetch_add(1), 0);
          std::this_thread::yield();
          thing->inside.fetch_sub(1);
          ++thing->uses;
        },
        threads);
    int uses = 0;
    std::size_t used = 0;
    things.ForEach([&](Thing& thing) {
      uses += thing.uses;
      used += thing.uses > 0 ? 1 : 0;
    });
    EXPECT_EQ(uses, 300) << threads;
    EXPECT_LE(used, threads);
  }
}

// Threads are kept between calls and shared: callers on several threads at
// once, calls from inside a part, and a child made by fork, which has none of
// the parent's threads, all get every part run once.
// Guards against: a nested call, callers at once or a forked child hanging on the shared threads.
TEST(ParallelFor, ServesCallersAtOnceNestedCallsAndAForkedChild) {
  std::vector<std::atomic<int>> runs(64 * 100);
  std::vector<std::jthread> callers;
  for (std::size_t caller = 0; caller < 4; ++caller) {
    callers.emplace_back([&runs, caller] {
      rtl::ParallelFor(
          16,
          [&](std::size_t outer) {
            rtl::ParallelFor(
                100, [&](std::size_t inner) { ++runs[(caller * 16 + outer) * 100 + inner]; }, 3);
          },
          8);
    });
  }
  callers.clear();
  for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i], 1) << i;

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::vector<std::atomic<int>> parts(500);
    rtl::ParallelFor(
        parts.size(), [&](std::size_t part) { ++parts[part]; }, 8);
    ::_exit(std::all_of(parts.begin(), parts.end(), [](const auto& n) { return n == 1; }) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The threads of this process, as /proc counts them.
long ThreadsNow() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

// Runs `body` in a child made by fork under a limit on the address space of
// `spare` bytes beside what the process takes now; passes when it exits 0.
void InChildWithSpareAddressSpace(std::size_t spare, int (*body)()) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::ifstream status("/proc/self/status");
    std::size_t used = 0;
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmSize:", 0) == 0) used = std::stoul(line.substr(7)) << 10;
    const rlimit limit{used + spare, used + spare};
    ::_exit(::setrlimit(RLIMIT_AS, &limit) == 0 ? body() : 100);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Under a limit on the address space the room is what is left of it, in
// stacks; without one, the process is not short of threads for it.
TEST(ThreadRoom, CountsTheStacksTheAddressSpaceLeaves) {
  InChildWithSpareAddressSpace(std::size_t{80} << 20, [] {
    const std::size_t room = rtl::ThreadRoom(std::size_t{8} << 20);
    if (room < 8 || room > 10) return 1;
    if (rtl::ThreadRoom(std::size_t{1} << 20) < 70) return 2;
    return rtl::ThreadsScarce() ? 0 : 3;
  });
}

// Where threads are scarce the pool's threads end once they have waited a
// moment for work, and later calls start threads again.
// Guards against: helper threads kept for the life of the process where every thread counts.
TEST(ParallelFor, GivesItsThreadsBackWhereThreadsAreScarce) {
  InChildWithSpareAddressSpace(std::size_t{4} << 30, [] {
    for (int call = 0; call < 2; ++call) {
      std::vector<std::atomic<int>> runs(64);
      std::atomic<long> most{0};
      rtl::ParallelFor(
          runs.size(),
          [&](std::size_t part) {
            ++runs[part];
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const long now = ThreadsNow();
            for (long seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
            }
          },
          4);
      if (!std::all_of(runs.begin(), runs.end(), [](const auto& n) { return n == 1; })) return 1;
      if (most < 2) return 2;  // the work had helpers
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (ThreadsNow() > 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (ThreadsNow() != 1) return 3;
    }
    return 0;
  });
}

#ifdef __GLIBC__
// The allocator's arenas beside its main one, as /proc/self/maps shows them:
// each is a mapping of its own aligned to its reserved 64 MiB.
std::size_t Arenas() {
  std::ifstream maps("/proc/self/maps");
  std::size_t count = 0;
  for (std::string line; std::getline(maps, line);) {
    const std::size_t start = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
    const bool anonymous = line.find('/') == std::string::npos && line.find('[') == std::string::npos;
    if (anonymous && start % (std::size_t{64} << 20) == 0) ++count;
  }
  return count;
}

// Guards against: each new thread's first allocation reserving an arena of 64 MiB of a limited address space.
TEST(CapArenasUnderSpaceLimit, KeepsThreadsToTheArenasTheLimitAllows) {
#if defined(VELVORN_SANITIZED)
  GTEST_SKIP() << "a sanitizer's allocator takes the place of the system's, and maps its own regions at the same "
                  "alignment as the arenas counted here";
#endif
  // In a process of its own, as the program's start is: the allocator fixes
  // its limit on arenas once it has made a few, and this one's may have.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [] {
    std::ifstream status("/proc/self/status");
    std::size_t used = 0;
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmSize:", 0) == 0) used = std::stoul(line.substr(7)) << 10;
    const rlimit limit{used + (std::size_t{1} << 30), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 1;
    rtl::CapArenasUnderSpaceLimit();
    // More threads than the cap, each allocating while all are alive; small
    // stacks, so that they fit the limit.
    const std::size_t cap = rtl::HardwareThreads(), threads = cap + 4;
    pthread_barrier_t allAlive;
    ::pthread_barrier_init(&allAlive, nullptr, static_cast<unsigned>(threads));
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, std::size_t{256} << 10);
    std::vector<pthread_t> started(threads);
    for (pthread_t& thread : started) {
      const auto body = [](void* barrier) -> void* {
        void* block = std::malloc(64);
        ::pthread_barrier_wait(static_cast<pthread_barrier_t*>(barrier));
        return block;
      };
      if (::pthread_create(&thread, &attr, body, &allAlive) != 0) return 2;
    }
    for (const pthread_t thread : started) {
      void* block = nullptr;
      ::pthread_join(thread, &block);
      std::free(block);
    }
    // The main arena and cap - 1 beside it.
    return Arenas() < cap ? 0 : 3;
  };
  EXPECT_EXIT(std::_Exit(run()), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
