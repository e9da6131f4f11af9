#include "rtl/parallel.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vcl {

std::size_t HardwareThreads() {
  // The processors this process may run on (taskset, a container's share),
  // not all the machine has.
  std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    threads = static_cast<std::size_t>(CPU_COUNT(&set));
  // Under a limit on the address space, every thread's stack and the
  // allocator's arena for it (which it keeps) take a share of it: one thread
  // per 256 MiB of the limit.
  rlimit space{};
  if (::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY)
    threads = std::clamp<std::size_t>(static_cast<std::size_t>(space.rlim_cur >> 28), 1, threads);
  return threads;
}

void ParallelFor(std::size_t parts, const std::function<void(std::size_t part)>& work, std::size_t maxThreads) {
  if (parts == 0) return;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::size_t failedPart = parts;
  std::exception_ptr failure;
  // Each thread takes the next part not yet taken, so that a thread that could
  // not be started leaves nothing undone; after a failure no new part starts.
  const auto run = [&] {
    for (;;) {
      if (failed.load(std::memory_order_relaxed)) return;
      const std::size_t part = next.fetch_add(1);
      if (part >= parts) return;
      try {
        work(part);
      } catch (...) {
        const std::lock_guard lock(mutex);
        if (part < failedPart) {
          failedPart = part;
          failure = std::current_exception();
        }
        failed = true;
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    const std::size_t wanted = std::min(parts, std::max<std::size_t>(maxThreads, 1)) - 1;
    try {
      threads.reserve(wanted);
      for (std::size_t i = 0; i < wanted; ++i) threads.emplace_back(run);
    } catch (const std::system_error&) {
      // No more threads to be had: those started and this one do the rest.
    } catch (const std::bad_alloc&) {
    }
    run();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vcl
