#pragma once
// Array data in shared memory, for local servers. While a local server runs
// in this process, the data of a large array of plain values (numbers, dates,
// booleans) is made in a sealed memfd rather than from malloc, so that a call
// hands the server the array's own memory: the server reads the caller's
// elements and writes its results into them, and nothing is copied either way.
// Such an array is marked FADF_STATIC (its data is not the descriptor's to
// free): SafeArrayDestroy returns the block here, which keeps a few freed
// blocks for the next arrays while local servers run.

#include <cstddef>

namespace ole {

inline constexpr std::size_t kSharedArrayMinBytes = 64 * 1024;

// A zero-filled block of `bytes`, or nullptr (then the caller uses malloc).
void* AllocateSharedArrayData(std::size_t bytes);
// Frees a block made by AllocateSharedArrayData; false for any other pointer.
bool FreeSharedArrayData(void* data);
// The memfd of the block that starts at `data` and holds at least `bytes`;
// -1 for memory of any other kind.
int SharedArrayFd(const void* data, std::size_t bytes);
// Lets go of the freed blocks kept for reuse (when the last local server ends).
void DropSharedArrayPool();

}  // namespace ole
