// Written memory handed on from code done with it to code about to fill as
// much, and given back once the last keep of it ends.

#include "rtl/touched_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

using rtl::kLargePageBytes;
using rtl::MappedBuffer;

// Whether [at, at + bytes) is mapped at all: mincore fails with ENOMEM on
// any page that is not.
bool Mapped(const void* at, std::size_t bytes) {
  std::vector<unsigned char> resident(bytes / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + 1);
  return ::mincore(const_cast<void*>(at), bytes, resident.data()) == 0;
}

// `pages` large pages, each written with its number at its start.
MappedBuffer Written(std::size_t pages) {
  MappedBuffer buffer = MappedBuffer::Anonymous(pages * kLargePageBytes, MappedBuffer::Pages::kLarge);
  for (std::size_t page = 0; page < pages; ++page)
    buffer.Data()[page * kLargePageBytes] = static_cast<char>('a' + page);
  return buffer;
}

TEST(TouchedMemory, KeptMemoryIsCutFromTheFrontInLargePagesWithItsContents) {
  EXPECT_FALSE(rtl::KeepingTouched());
  const rtl::KeepingTouchedMemory keeping;
  EXPECT_TRUE(rtl::KeepingTouched());
  MappedBuffer given = Written(4);
  char* const data = given.Data();
  rtl::GiveTouched(std::move(given));

  EXPECT_FALSE(rtl::TakeTouched(4 * kLargePageBytes + 1));  // more than is kept: it stays
  const MappedBuffer first = rtl::TakeTouched(1);
  ASSERT_EQ(first.Data(), data);
  EXPECT_EQ(first.Size(), kLargePageBytes);
  EXPECT_EQ(first.Data()[0], 'a');                                    // the same pages, not new ones
  const MappedBuffer second = rtl::TakeTouched(kLargePageBytes + 1);  // two large pages
  ASSERT_EQ(second.Data(), data + kLargePageBytes);
  EXPECT_EQ(second.Size(), 2 * kLargePageBytes);
  EXPECT_EQ(second.Data()[kLargePageBytes], 'c');
  // Less than a large page would be left after a page: all of it goes.
  const MappedBuffer last = rtl::TakeTouched(1);
  ASSERT_EQ(last.Data(), data + 3 * kLargePageBytes);
  EXPECT_EQ(last.Size(), kLargePageBytes);
  EXPECT_FALSE(rtl::TakeTouched(1));
}

TEST(TouchedMemory, OnlyLargeMappingsOnALargePageAreKeptAndOnlyWhileAKeepLives) {
  {
    MappedBuffer unkept = Written(1);
    char* const data = unkept.Data();
    rtl::GiveTouched(std::move(unkept));  // no keep
    EXPECT_FALSE(Mapped(data, kLargePageBytes));
  }
  const rtl::KeepingTouchedMemory keeping;
  MappedBuffer small = MappedBuffer::Anonymous(kLargePageBytes / 2, MappedBuffer::Pages::kLarge);
  char* const smallData = small.Data();
  rtl::GiveTouched(std::move(small));
  EXPECT_FALSE(Mapped(smallData, kLargePageBytes / 2));
  MappedBuffer offPage = Written(3);
  offPage.SplitFront(4096);  // the rest starts a page after a large page
  char* const offData = offPage.Data();
  rtl::GiveTouched(std::move(offPage));
  EXPECT_FALSE(Mapped(offData, kLargePageBytes));
  EXPECT_FALSE(rtl::TakeTouched(1));
}

TEST(TouchedMemory, WhatIsKeptGoesBackWhenTheLastKeepEnds) {
  char* data = nullptr;
  {
    const rtl::KeepingTouchedMemory outer;
    {
      const rtl::KeepingTouchedMemory inner;
      MappedBuffer given = Written(2);
      data = given.Data();
      rtl::GiveTouched(std::move(given));
    }
    EXPECT_TRUE(rtl::KeepingTouched());
    EXPECT_TRUE(Mapped(data, 2 * kLargePageBytes));
  }
  EXPECT_FALSE(rtl::KeepingTouched());
  EXPECT_FALSE(Mapped(data, 2 * kLargePageBytes));
  const rtl::KeepingTouchedMemory again;
  EXPECT_FALSE(rtl::TakeTouched(1));
}

}  // namespace
