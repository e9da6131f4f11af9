// The store's array of chunks: new chunks empty, wherever they start and
// however many are made at once (a large count is made on several threads),
// and the chunks it held kept through its growth.

#include <cstddef>

#include <gtest/gtest.h>

#include "tests/support/scoped_processors.h"
#include "vcl/cellstore/chunk.h"

namespace {

using vcl::cellstore_detail::Chunk;
using vcl::cellstore_detail::Chunks;
using vcl::cellstore_detail::kChunkRows;
using vcl::cellstore_detail::kEmpty;

// The first chunk in [from, to) that is not empty, or to.
std::size_t FirstNotEmpty(const Chunks& chunks, std::size_t from, std::size_t to) {
  for (std::size_t index = from; index < to; ++index) {
    const Chunk& chunk = chunks[index];
    if (chunk.data != nullptr || chunk.size != 0 || chunk.numbered != 0 || chunk.wide != nullptr) return index;
    for (int local = 0; local < kChunkRows; ++local)
      if (chunk.Start(local) != kEmpty) return index;
  }
  return to;
}

// Guards against: chunks made on several threads left unmade, or made over those held, past the first piece.
TEST(Chunks, GrowingMakesEmptyChunksAndKeepsTheHeldOnes) {
  const testing_support::ScopedProcessors fourThreads(4);
  // Counts of many megabytes of chunks, starting at 0 and at a count that is
  // not a multiple of what a thread makes.
  constexpr std::size_t kFirst = 30'001, kSecond = 75'003;
  Chunks chunks;
  chunks.resize(kFirst);
  ASSERT_EQ(chunks.size(), kFirst);
  EXPECT_EQ(FirstNotEmpty(chunks, 0, kFirst), kFirst);
  for (const std::size_t index : {std::size_t{0}, std::size_t{12'345}, kFirst - 1}) {
    chunks[index].SetStart(3, 7);
    chunks[index].numbered = index + 1;
  }
  chunks.resize(kSecond);
  ASSERT_EQ(chunks.size(), kSecond);
  for (const std::size_t index : {std::size_t{0}, std::size_t{12'345}, kFirst - 1}) {
    EXPECT_EQ(chunks[index].Start(3), 7u) << index;
    EXPECT_EQ(chunks[index].numbered, index + 1) << index;
  }
  EXPECT_EQ(FirstNotEmpty(chunks, kFirst, kSecond), kSecond);
  // Made again within its room once cleared: every chunk empty.
  chunks.clear();
  chunks.resize(kSecond);
  EXPECT_EQ(FirstNotEmpty(chunks, 0, kSecond), kSecond);
  chunks.resize(5);
  EXPECT_EQ(chunks.size(), 5u);
}

}  // namespace
