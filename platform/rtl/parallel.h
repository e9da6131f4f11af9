#pragma once
// Work split over threads for speed, never needing them: parts run on as many
// threads as can be had, down to the calling one alone, with the same result.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace rtl {

// Runs work(part) once for every part in [0, parts), on up to maxThreads
// threads counting the calling one. The other threads are shared by all
// callers; work may call ParallelFor itself. Where threads are plentiful they
// are kept for the life of the process; where they are scarce (ThreadsScarce)
// no thread is started that would leave fewer than a few to the rest of the
// process, and a thread that has waited a moment without work ends, giving
// its place back. A thread that cannot be started leaves its share to the
// others. When parts fail, the failure of the lowest-numbered one is raised
// once all have ended; the parts after a failed one may or may not have run.
void ParallelFor(std::size_t parts, const std::function<void(std::size_t part)>& work, std::size_t maxThreads);

// ParallelFor in batches of consecutive parts, one batch after another, with
// pause() run on the calling thread between two batches while no part runs:
// so the calling thread can see to other things now and then (a window's
// events) during long work. The batches start at one part a thread and are
// then sized to take about `batchTime` each, by the time the parts took so
// far, so that pause comes about that often whatever a part costs. When parts
// of a batch fail, the failure is raised as ParallelFor raises it once the
// batch has ended, and no later batch runs; a failure of pause is raised at
// once. Without a pause, this is ParallelFor.
// Half as long as a window's long wait goes between repaints at most
// (vcl/modalwait.h), so that a pause comes soon after each is due.
inline constexpr std::chrono::milliseconds kBatchTime{50};
void ParallelForInBatches(std::size_t parts, const std::function<void(std::size_t part)>& work, std::size_t maxThreads,
                          const std::function<void()>& pause, std::chrono::nanoseconds batchTime = kBatchTime);

// The threads worth starting: the logical processors this process may run
// on, at least 1.
std::size_t HardwareThreads();

// How many more threads this process may start before a limit stops it: what
// the limit on the user's processes and threads (RLIMIT_NPROC, which counts
// every thread of every process of the real user) leaves beside those that
// run now, and what the limit on the address space leaves for stacks of
// `stackBytes` (0: the default stack). SIZE_MAX where neither limit holds.
std::size_t ThreadRoom(std::size_t stackBytes = 0);

// Whether the limits leave fewer threads than this program and its widget
// library start when they may, or limit the address space, which the
// program's data may fill: then every part of the program keeps to few
// threads and gives back those it does not use.
bool ThreadsScarce();

// Under a limit on the address space, keeps the C library's allocator to one
// arena for each thread that HardwareThreads counts: it otherwise gives each
// new thread's first allocation an arena of its own, up to eight a processor,
// each reserving 64 MiB of address space as it is made. Without a limit it
// does nothing. Run it before threads start (the allocator fixes its limit
// for good once it has made more than a few arenas), and again once a limit
// has been set; arenas made before stay.
void CapArenasUnderSpaceLimit();

// One T for each part that runs at once in a ParallelFor of up to `threads`
// threads: a part takes one that no other running part holds and gives it
// back when it ends, so that what a T holds (a buffer, say) serves part after
// part without being made again.
template <class T>
class PerPart {
  struct Slot {
    std::atomic<bool> busy{false};
    T value{};
  };

 public:
  explicit PerPart(std::size_t threads) : slots_(std::max<std::size_t>(threads, 1)) {}

  class Held {
   public:
    explicit Held(Slot* slot) : slot_(slot) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { slot_->busy.store(false, std::memory_order_release); }
    T& operator*() const { return slot_->value; }
    T* operator->() const { return &slot_->value; }

   private:
    Slot* slot_;
  };

  // At most `threads` parts run at once, so one is always free.
  Held Take() {
    for (std::size_t i = 0;; i = (i + 1) % slots_.size()) {
      bool expected = false;
      if (slots_[i].busy.compare_exchange_strong(expected, true, std::memory_order_acquire)) return Held(&slots_[i]);
    }
  }

  // Every T, once no part runs.
  template <class Visit>
  void ForEach(Visit&& visit) {
    for (Slot& slot : slots_) visit(slot.value);
  }

 private:
  std::vector<Slot> slots_;
};

}  // namespace rtl
