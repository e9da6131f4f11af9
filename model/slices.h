#pragma once
// Rows of a large grid worked on in slices on several threads. Firing reads
// its cells as numbers this way; the result is the same on any number of
// threads, down to the calling one alone.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <span>

namespace model {

// The threads the work here may use, counting the calling one: all the
// process may run on, unless a test has set another number for its lifetime
// (1, say, to see the work done on the calling thread alone). Not for use
// while work is running.
std::size_t SliceThreads();
class ScopedSliceThreads {
 public:
  explicit ScopedSliceThreads(std::size_t threads);
  ~ScopedSliceThreads();
  ScopedSliceThreads(const ScopedSliceThreads&) = delete;
  ScopedSliceThreads& operator=(const ScopedSliceThreads&) = delete;

 private:
  std::size_t previous_;
};

// Runs work(first, last) over the rows [firstRow, lastRow) in slices that
// begin and end on the grid's chunks (vcl::bulk::kRowsPerChunk rows each), so
// that no two slices read one chunk, of at least `rowsPerSlice` rows each but
// for the last and a few per thread, taken by whichever of up to
// SliceThreads() threads is free (vcl::ParallelFor). Returns when all slices
// are done. When slices fail, the failure of the first of them in row order
// is raised once all have ended; the slices after it may or may not have run.
//
// With a pause, the slices are `rowsPerSlice` rows each, and the calling
// thread runs pause() after each slice it takes while the other threads go on
// with theirs: so work that only reads what pause may read too (a grid that
// a window paints) lets the calling thread see to a window now and then. A
// failure of pause counts as its slice's; no slice starts after it.
void InSlices(int firstRow, int lastRow, int rowsPerSlice, const std::function<void(int first, int last)>& work,
              const std::function<void()>& pause = {});

// Faults in the untouched pages of the blocks on up to SliceThreads()
// threads, a large page's worth each, the contents kept: a block about to be
// filled by many threads at once then costs each of them no wait for the
// system to clear a page that another is filling too. Nothing is done on one
// thread or for a few large pages, which the filling faults in as fast.
void FaultInPages(std::initializer_list<std::span<double>> blocks);

}  // namespace model
