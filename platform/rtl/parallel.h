#pragma once
// Work split over threads for speed, never needing them: parts run on as many
// threads as can be had, down to the calling one alone, with the same result.

#include <cstddef>
#include <functional>

namespace vcl {

// Runs work(part) once for every part in [0, parts), on up to maxThreads
// threads counting the calling one. The other threads are kept for the life
// of the process and shared by all callers; work may call ParallelFor itself. A thread that cannot be started (a
// process or memory limit) leaves its share to the others. When parts fail,
// the failure of the lowest-numbered one is raised once all have ended; the
// parts after a failed one may or may not have run.
void ParallelFor(std::size_t parts, const std::function<void(std::size_t part)>& work, std::size_t maxThreads);

// The threads worth starting: the logical processors this process may run
// on, at least 1.
std::size_t HardwareThreads();

}  // namespace vcl
