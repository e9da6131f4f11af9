#include "rtl/parallel.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace rtl {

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

namespace {

// One call of ParallelFor: its parts, taken one at a time by whichever thread
// is free, the caller's among them.
struct Job {
  const std::function<void(std::size_t part)>* work = nullptr;
  std::size_t parts = 0;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex failureMutex;
  std::size_t failedPart = SIZE_MAX;
  std::exception_ptr failure;
  // Guarded by the pool's mutex.
  std::size_t wanted = 0;  // helpers it may still take on
  std::size_t inside = 0;  // helpers working on it now

  // Works parts until none is left; after a failure no new part starts.
  void Run() {
    for (;;) {
      if (failed.load(std::memory_order_relaxed)) return;
      const std::size_t part = next.fetch_add(1);
      if (part >= parts) return;
      try {
        (*work)(part);
      } catch (...) {
        const std::lock_guard lock(failureMutex);
        if (part < failedPart) {
          failedPart = part;
          failure = std::current_exception();
        }
        failed = true;
      }
    }
  }
};

// Threads kept for the life of the process, waiting for jobs. Starting a
// thread for every call and letting it end costs more than many a job: every
// thread that ends hands its stack back, which makes the kernel stop every
// processor the program runs on to forget the mapping.
class Pool {
 public:
  static Pool& Instance() {
    // Never destroyed: its threads wait to the end, and work done while
    // statics are destroyed still finds it.
    static Pool* const pool = new Pool;
    return *pool;
  }

  // Runs the job on the calling thread and on up to `helpers` pool threads,
  // started as they are needed, as many as can be had.
  void Run(Job& job, std::size_t helpers) {
    if (helpers > 0) {
      std::unique_lock lock(mutex_);
      job.wanted = helpers;
      queue_.push_back(&job);
      // No more threads than processors, counting the caller: calls from
      // inside parts, and callers on several threads, share them.
      const std::size_t most = HardwareThreads() - 1;
      const std::size_t free = idle_ >= waiting_ ? idle_ - waiting_ : 0;
      for (std::size_t more = helpers > free ? helpers - free : 0; more > 0 && threads_ < most; --more) {
        try {
          std::thread(&Pool::Serve, this).detach();
          ++threads_;
          ++idle_;
        } catch (const std::system_error&) {
          break;  // no more threads to be had: those there and the caller do the rest
        } catch (const std::bad_alloc&) {
          break;
        }
      }
      waiting_ += helpers;
      wake_.notify_all();
    }
    job.Run();
    if (helpers > 0) {
      std::unique_lock lock(mutex_);
      // Every part is taken: helpers that have not come need not.
      Withdraw(job);
      left_.wait(lock, [&] { return job.inside == 0; });
    }
    if (job.failure) std::rethrow_exception(job.failure);
  }

 private:
  Pool() {
    // A child made by fork has none of the threads: it starts its own, with
    // condition variables of its own too, since the old ones still count the
    // parent's waiting threads and would wait for them to wake.
    ::pthread_atfork([] { Instance().mutex_.lock(); }, [] { Instance().mutex_.unlock(); },
                     [] {
                       Pool& pool = Instance();
                       pool.threads_ = pool.idle_ = pool.waiting_ = 0;
                       pool.queue_.clear();
                       new (&pool.wake_) std::condition_variable;
                       new (&pool.left_) std::condition_variable;
                       pool.mutex_.unlock();
                     });
  }

  void Withdraw(Job& job) {
    const auto found = std::find(queue_.begin(), queue_.end(), &job);
    if (found == queue_.end()) return;
    waiting_ -= job.wanted;
    job.wanted = 0;
    queue_.erase(found);
  }

  void Serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Job& job = *queue_.front();
      --idle_;
      --waiting_;
      ++job.inside;
      if (--job.wanted == 0) queue_.pop_front();
      lock.unlock();
      job.Run();
      lock.lock();
      ++idle_;
      if (--job.inside == 0) left_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;  // a job was queued
  std::condition_variable left_;  // a helper left a job
  std::deque<Job*> queue_;        // jobs that want helpers, oldest first
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;     // threads not working on a job
  std::size_t waiting_ = 0;  // helpers the queued jobs still want
};

}  // namespace

void ParallelFor(std::size_t parts, const std::function<void(std::size_t part)>& work, std::size_t maxThreads) {
  if (parts == 0) return;
  Job job;
  job.work = &work;
  job.parts = parts;
  Pool::Instance().Run(job, std::min(parts, std::max<std::size_t>(maxThreads, 1)) - 1);
}

}  // namespace rtl
