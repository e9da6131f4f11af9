#include "ole/local/shared_memory.h"

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "ole/local/local_client.h"
#include "ole/local/wire.h"
#include "rtl/keep_list.h"

namespace ole {

namespace {

// Freed blocks kept for the next arrays of about their size: a client makes
// the same arrays click after click, and a block used again is already mapped
// and paged in, here and in the server (which keeps its mappings of the last
// call that lent arrays). Bounded, and emptied when no local server runs.
constexpr std::size_t kPoolBlocks = 8;
constexpr std::size_t kPoolBytes = wire::BlockCache::kKeptBytes;  // as much as a server keeps mapped

std::mutex blocksMutex;

// By the address of their data. Never destroyed: an array may be destroyed
// by another static's destructor at exit.
std::map<const void*, wire::SharedBlock>& Blocks() {
  static auto* blocks = new std::map<const void*, wire::SharedBlock>;
  return *blocks;
}

// Best fit, wasting at most a quarter of the array; the oldest go first
// when the bounds are reached.
rtl::KeepList<wire::SharedBlock>& Pool() {
  static auto* pool = new rtl::KeepList<wire::SharedBlock>({.maxBytes = kPoolBytes,
                                                            .maxCount = kPoolBlocks,
                                                            .fit = rtl::KeepPolicy::Fit::kBest,
                                                            .wasteDivisor = 4,
                                                            .whenFull = rtl::KeepPolicy::WhenFull::kDropOldest});
  return *pool;
}

}  // namespace

void* AllocateSharedArrayData(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  wire::SharedBlock block;
  {
    std::lock_guard lock(blocksMutex);
    if (std::optional<wire::SharedBlock> kept = Pool().Take(bytes)) block = std::move(*kept);
  }
  // A new block's pages are made where the array is first written, as a
  // malloc'd array's are: by the caller's threads that fill it, and by the
  // server for the elements only it writes (a call's outputs).
  if (block.Data()) {
    std::memset(block.Data(), 0, bytes);  // fresh arrays are zero-filled
  } else if (FAILED(wire::SharedBlock::Create(bytes, &block, wire::SharedBlock::Pages::kOnFirstTouch))) {
    return nullptr;
  }
  void* data = block.Data();
  std::lock_guard lock(blocksMutex);
  Blocks().emplace(data, std::move(block));
  return data;
}

bool FreeSharedArrayData(void* data) {
  if (!data) return false;
  wire::SharedBlock block;
  {
    std::lock_guard lock(blocksMutex);
    auto found = Blocks().find(data);
    if (found == Blocks().end()) return false;
    block = std::move(found->second);
    Blocks().erase(found);
    if (RunningLocalServerCount() > 0) Pool().Keep(std::move(block));
  }
  return true;  // a block not kept unmaps and closes here, outside the lock
}

void DropSharedArrayPool() {
  std::vector<wire::SharedBlock> dropped;  // unmapped and closed outside the lock
  dropped.reserve(kPoolBlocks);
  std::lock_guard lock(blocksMutex);
  Pool().Drain([&](wire::SharedBlock&& block) { dropped.push_back(std::move(block)); });
}

int SharedArrayFd(const void* data, std::size_t bytes) {
  std::lock_guard lock(blocksMutex);
  auto found = Blocks().find(data);
  if (found == Blocks().end() || found->second.Bytes() < bytes) return -1;
  return found->second.Fd();
}

}  // namespace ole
