#include "ole/local/shared_memory.h"

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "ole/local/local_client.h"
#include "ole/local/wire.h"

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

std::vector<wire::SharedBlock>& Pool() {
  static auto* pool = new std::vector<wire::SharedBlock>;
  return *pool;
}

std::size_t PoolBytes() {
  std::size_t total = 0;
  for (const wire::SharedBlock& block : Pool()) total += block.Bytes();
  return total;
}

}  // namespace

void* AllocateSharedArrayData(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  wire::SharedBlock block;
  {
    std::lock_guard lock(blocksMutex);
    auto& pool = Pool();
    // The smallest kept block that fits without wasting more than a quarter.
    auto best = pool.end();
    for (auto it = pool.begin(); it != pool.end(); ++it)
      if (it->Bytes() >= bytes && it->Bytes() - bytes <= bytes / 4 &&
          (best == pool.end() || it->Bytes() < best->Bytes()))
        best = it;
    if (best != pool.end()) {
      block = std::move(*best);
      pool.erase(best);
    }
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
    auto& pool = Pool();
    if (RunningLocalServerCount() > 0 && block.Bytes() <= kPoolBytes) {
      while (!pool.empty() && (pool.size() >= kPoolBlocks || PoolBytes() + block.Bytes() > kPoolBytes))
        pool.erase(pool.begin());  // the oldest go first
      pool.push_back(std::move(block));
      return true;
    }
  }
  return true;  // the block unmaps and closes here, outside the lock
}

void DropSharedArrayPool() {
  std::vector<wire::SharedBlock> dropped;
  std::lock_guard lock(blocksMutex);
  dropped.swap(Pool());
}

int SharedArrayFd(const void* data, std::size_t bytes) {
  std::lock_guard lock(blocksMutex);
  auto found = Blocks().find(data);
  if (found == Blocks().end() || found->second.Bytes() < bytes) return -1;
  return found->second.Fd();
}

}  // namespace ole
