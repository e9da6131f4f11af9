#include "rtl/parallel.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <string>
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

std::string ReadProcFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return text;
}

// The number after "\n<key>:" in a /proc status text (the first of several),
// or -1.
long long StatusNumber(const std::string& status, const char* key) {
  const std::string line = std::string("\n") + key + ":";
  const std::size_t at = status.find(line);
  if (at == std::string::npos) return -1;
  return std::strtoll(status.c_str() + at + line.size(), nullptr, 10);
}

// Every thread of every process whose real user is `uid`, as the limit on
// processes counts them.
std::size_t UserThreads(uid_t uid) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  std::size_t threads = 0;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const std::string status = ReadProcFile(std::string("/proc/") + entry->d_name + "/status");
    if (StatusNumber(status, "Uid") != static_cast<long long>(uid)) continue;
    threads += static_cast<std::size_t>(std::max(StatusNumber(status, "Threads"), 0LL));
  }
  ::closedir(proc);
  return threads;
}

std::size_t DefaultStack() {
  std::size_t size = std::size_t{8} << 20;
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) == 0) {
    ::pthread_attr_getstacksize(&attr, &size);
    ::pthread_attr_destroy(&attr);
  }
  return size;
}

// What the limit on processes leaves (it holds for every user but root):
// beside every thread of the user, or, where `exact` is false, beside every
// thread of the machine, which needs no look at each process and is never
// more.
std::size_t TaskRoom(bool exact) {
  const uid_t uid = ::getuid();
  rlimit tasks{};
  if (uid == 0 || ::getrlimit(RLIMIT_NPROC, &tasks) != 0 || tasks.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  std::size_t running = 0;
  struct sysinfo machine {};
  if (!exact && ::sysinfo(&machine) == 0) {
    running = machine.procs;
  } else {
    running = UserThreads(uid);
  }
  return tasks.rlim_cur > running ? static_cast<std::size_t>(tasks.rlim_cur - running) : 0;
}

bool SpaceLimited() {
  rlimit space{};
  return ::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY;
}

// Whether `room` is less than the program's own threads (one a processor) and
// as many again for the widget library's pool, with its event reader, its
// message bus and a few more.
bool Scarce(std::size_t room) {
  constexpr std::size_t kBeside = 16;
  return room < 2 * HardwareThreads() + kBeside;
}

}  // namespace

std::size_t ThreadRoom(std::size_t stackBytes) {
  std::size_t room = TaskRoom(true);
  rlimit space{};
  if (::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
    const long long usedKiB = StatusNumber(ReadProcFile("/proc/self/status"), "VmSize");
    const std::size_t used = usedKiB > 0 ? static_cast<std::size_t>(usedKiB) << 10 : 0;
    // A stack and the guard page below it.
    const std::size_t perThread = (stackBytes != 0 ? stackBytes : DefaultStack()) + 4096;
    const std::size_t left = space.rlim_cur > used ? static_cast<std::size_t>(space.rlim_cur - used) : 0;
    room = std::min(room, left / perThread);
  }
  return room;
}

// Where the address space is limited, the memory the program takes later
// leaves less room for stacks than there is now.
bool ThreadsScarce() { return SpaceLimited() || (Scarce(TaskRoom(false)) && Scarce(TaskRoom(true))); }

void CapArenasUnderSpaceLimit() {
#ifdef __GLIBC__
  if (SpaceLimited()) ::mallopt(M_ARENA_MAX, static_cast<int>(HardwareThreads()));
#endif
}

namespace {

// Threads that the pool leaves to the rest of the process where threads are
// scarce: the widget library's, the model server's and a local server's
// process.
constexpr std::size_t kLeftToOthers = 4;

// How long a pool thread waits for work, where threads are scarce, before it
// ends: long enough to serve the calls of one load or one firing, which come
// one after another.
constexpr std::chrono::milliseconds kIdleLife{200};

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
// processor the program runs on to forget the mapping. Where threads are
// scarce, the cost is worth the threads given back to the rest of the process.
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
      std::size_t most = HardwareThreads() - 1;
      const std::size_t free = idle_ >= waiting_ ? idle_ - waiting_ : 0;
      std::size_t more = helpers > free ? helpers - free : 0;
      if (more > 0 && threads_ < most) LeaveRoom(most);
      for (; more > 0 && threads_ < most; --more) {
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

  // Where threads are scarce, lowers `most` so that the pool's threads leave
  // the last few to the rest of the process, and has idle threads end.
  void LeaveRoom(std::size_t& most) {
    const bool wasScarce = scarce_;
    scarce_ = ThreadsScarce();
    if (scarce_) {
      const std::size_t room = ThreadRoom();
      most = std::min(most, threads_ + (room > kLeftToOthers ? room - kLeftToOthers : 0));
      // Threads waiting without a time limit start counting theirs.
      if (!wasScarce) wake_.notify_all();
    }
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
      while (queue_.empty()) {
        if (!scarce_) {
          wake_.wait(lock);
        } else if (wake_.wait_for(lock, kIdleLife) == std::cv_status::timeout && queue_.empty() && scarce_) {
          --threads_;
          --idle_;
          return;
        }
      }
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
  bool scarce_ = false;      // idle threads end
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

void ParallelForInBatches(std::size_t parts, const std::function<void(std::size_t part)>& work, std::size_t maxThreads,
                          const std::function<void()>& pause, std::chrono::nanoseconds batchTime) {
  if (!pause) {
    ParallelFor(parts, work, maxThreads);
    return;
  }
  const std::size_t threads = std::max<std::size_t>(maxThreads, 1);
  std::size_t size = threads;
  std::size_t done = 0;
  std::chrono::steady_clock::duration spent{};
  while (done < parts) {
    const std::size_t first = done;
    const std::size_t count = std::min(size, parts - first);
    const auto start = std::chrono::steady_clock::now();
    ParallelFor(
        count, [&](std::size_t part) { work(first + part); }, threads);
    spent += std::chrono::steady_clock::now() - start;
    done += count;
    if (done == parts) break;
    pause();
    // The parts done so far at the pace they went, the first batch's start
    // (threads waking) included, which only makes the next batch shorter.
    // Each batch's end waits for its slowest part: a batch grown no faster
    // than twice the last cost a short fire a fifth of its time in such waits.
    const auto perPart = spent / static_cast<std::chrono::steady_clock::rep>(done);
    const std::size_t fits =
        perPart.count() > 0 ? static_cast<std::size_t>(batchTime / perPart) : std::numeric_limits<std::size_t>::max();
    size = std::max<std::size_t>(fits, 1);
  }
}

}  // namespace rtl
