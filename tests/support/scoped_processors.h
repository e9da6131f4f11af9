#pragma once
// Work on fewer threads, for a test: the calling thread limited to the first
// `threads` processors it may run on (0: all of them) for the lifetime of the
// object. The work split over threads takes as many as the caller may run on
// (vcl::HardwareThreads), so a grid's block writes then run on that many.
// Threads started meanwhile keep the limit. Header-only and without Qt.

#include <sched.h>

namespace testing_support {

class ScopedProcessors {
 public:
  explicit ScopedProcessors(int threads) {
    CPU_ZERO(&saved_);
    if (threads <= 0 || ::sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    cpu_set_t fewer;
    CPU_ZERO(&fewer);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < threads; ++cpu) {
      if (!CPU_ISSET(cpu, &saved_)) continue;
      CPU_SET(cpu, &fewer);
      ++taken;
    }
    limited_ = ::sched_setaffinity(0, sizeof fewer, &fewer) == 0;
  }
  ~ScopedProcessors() {
    if (limited_) ::sched_setaffinity(0, sizeof saved_, &saved_);
  }
  ScopedProcessors(const ScopedProcessors&) = delete;
  ScopedProcessors& operator=(const ScopedProcessors&) = delete;

 private:
  cpu_set_t saved_;
  bool limited_ = false;
};

}  // namespace testing_support
