#pragma once
// Rows of a large grid worked on in slices, one per thread. Firing reads its
// cells as numbers and formats its results this way; the result is the same
// on any number of threads, down to the calling one alone.

#include <functional>
#include <thread>

namespace model {

// Starts a thread that runs `job`; raises std::system_error when no thread
// can be had, as std::thread does.
using StartThread = std::function<std::thread(std::function<void()> job)>;
std::thread StartStdThread(std::function<void()> job);

// How the work here starts its threads: StartStdThread, unless a test has put
// another in place for its lifetime (one that refuses, say, to see the work
// done on the calling thread alone). Not for use while work is running.
const StartThread& ThreadStarter();
class ScopedThreadStarter {
 public:
  explicit ScopedThreadStarter(StartThread start);
  ~ScopedThreadStarter();
  ScopedThreadStarter(const ScopedThreadStarter&) = delete;
  ScopedThreadStarter& operator=(const ScopedThreadStarter&) = delete;

 private:
  StartThread previous_;
};

// Runs work(first, last) over the rows [firstRow, lastRow) in slices that
// begin and end on the grid's 64-row chunks: one slice per thread, at most
// the machine's threads and at most one per `rowsPerSlice` rows. The calling
// thread works the first slice, then every slice whose thread could not be
// started. Returns when all slices are done and raises the failure of the
// first slice that failed, if any.
void InSlices(int firstRow, int lastRow, int rowsPerSlice, const std::function<void(int first, int last)>& work,
              const StartThread& start = ThreadStarter());

}  // namespace model
