// Mapped buffers: what each way of making one gives, and that growing,
// cutting and handing one over keep exactly the pages they should.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rtl/memory.h"

namespace {

using rtl::MappedBuffer;

std::size_t Page() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// Whether [at, at + bytes) is mapped at all: mincore fails with ENOMEM on
// any page that is not.
bool Mapped(const void* at, std::size_t bytes) {
  std::vector<unsigned char> resident(bytes / Page() + 1);
  return ::mincore(const_cast<void*>(at), bytes, resident.data()) == 0;
}

TEST(MappedBuffer, AnonymousMemoryIsZeroedWholePagesAndGoesBackWhenReleased) {
  MappedBuffer buffer = MappedBuffer::Anonymous(10);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer.Size(), Page());
  for (std::size_t i = 0; i < buffer.Size(); ++i) ASSERT_EQ(buffer.Data()[i], 0) << i;
  char* const data = buffer.Data();
  buffer.Release();
  EXPECT_FALSE(buffer);
  EXPECT_FALSE(Mapped(data, Page()));
}

TEST(MappedBuffer, LargePagesStartOnALargePage) {
  MappedBuffer buffer = MappedBuffer::Anonymous(3 * rtl::kLargePageBytes + 1, MappedBuffer::Pages::kLarge);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.Data()) % rtl::kLargePageBytes, 0u);
  EXPECT_GE(buffer.Size(), 3 * rtl::kLargePageBytes + 1);
  std::memset(buffer.Data(), 1, buffer.Size());
}

// The flags the system shows for the mapping that holds `at` (/proc/self/smaps
// VmFlags), or empty when none does.
std::string MappingFlags(const void* at) {
  std::ifstream smaps("/proc/self/smaps");
  const auto address = reinterpret_cast<std::uintptr_t>(at);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> begin >> dash >> end && dash == '-') {
      inside = begin <= address && address < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return {};
}

// Guards against: a buffer of a single large page (a writer's slab) left on
// small pages, faulted in 512 times.
TEST(MappedBuffer, EvenOneLargePageIsAdvisedToTakeALargePage) {
  if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) GTEST_SKIP() << "no large pages here";
  MappedBuffer buffer = MappedBuffer::Anonymous(rtl::kLargePageBytes, MappedBuffer::Pages::kLarge);
  ASSERT_TRUE(buffer);
  EXPECT_NE(MappingFlags(buffer.Data()).find(" hg"), std::string::npos) << MappingFlags(buffer.Data());
  MappedBuffer small = MappedBuffer::Anonymous(rtl::kLargePageBytes);
  ASSERT_TRUE(small);
  EXPECT_EQ(MappingFlags(small.Data()).find(" hg"), std::string::npos) << MappingFlags(small.Data());
}

TEST(MappedBuffer, GrowingKeepsTheContentsAndCuttingGivesBackTheTail) {
  MappedBuffer buffer;
  ASSERT_TRUE(buffer.Grow(100));
  std::memcpy(buffer.Data(), "kept", 4);
  ASSERT_TRUE(buffer.Grow(64 * Page()));
  EXPECT_EQ(buffer.Size(), 64 * Page());
  EXPECT_EQ(std::memcmp(buffer.Data(), "kept", 4), 0);
  buffer.Data()[64 * Page() - 1] = 'x';

  buffer.KeepFirst(Page() + 1);
  EXPECT_EQ(buffer.Size(), 2 * Page());
  EXPECT_TRUE(Mapped(buffer.Data(), 2 * Page()));
  EXPECT_FALSE(Mapped(buffer.Data() + 2 * Page(), Page()));
  EXPECT_EQ(std::memcmp(buffer.Data(), "kept", 4), 0);
  buffer.KeepFirst(64 * Page());  // more than it holds: nothing changes
  EXPECT_EQ(buffer.Size(), 2 * Page());
}

// Guards against: a size beyond the address space wrapping to a small mapping or crashing.
TEST(MappedBuffer, ASizeBeyondTheAddressSpaceGivesAnEmptyBuffer) {
  EXPECT_FALSE(MappedBuffer::Anonymous(SIZE_MAX));
  EXPECT_FALSE(MappedBuffer::Anonymous(SIZE_MAX / 2, MappedBuffer::Pages::kLarge));
  EXPECT_FALSE(MappedBuffer::Reserved(SIZE_MAX - 1));
  MappedBuffer buffer = MappedBuffer::Anonymous(1);
  std::memcpy(buffer.Data(), "a", 1);
  EXPECT_FALSE(buffer.Grow(SIZE_MAX));
  EXPECT_EQ(buffer.Size(), Page());  // as it was
  EXPECT_EQ(buffer.Data()[0], 'a');
}

TEST(MappedBuffer, MovingHandsTheMappingOnAndDetachingLeavesItMapped) {
  MappedBuffer first = MappedBuffer::Anonymous(3 * Page());
  char* const data = first.Data();
  MappedBuffer second = std::move(first);
  EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
  EXPECT_EQ(second.Data(), data);
  second = MappedBuffer::Anonymous(Page());
  EXPECT_FALSE(Mapped(data, Page()));  // the old mapping went when replaced

  char* const detached = second.Detach();
  EXPECT_FALSE(second);
  EXPECT_TRUE(Mapped(detached, Page()));
  rtl::UnmapPages(detached, Page());
  EXPECT_FALSE(Mapped(detached, Page()));
}

TEST(MappedBuffer, ReservedRoomIsMappedAndCutLikeAnyOther) {
  MappedBuffer room = MappedBuffer::Reserved(8 * Page());
  ASSERT_TRUE(room);
  EXPECT_TRUE(Mapped(room.Data(), 8 * Page()));
  room.KeepFirst(Page());
  EXPECT_FALSE(Mapped(room.Data() + Page(), Page()));
}

TEST(MappedBuffer, SplittingOffTheFrontLeavesBothPartsMappedAndOwnedApart) {
  struct Case {
    std::size_t bytes;  // asked of a buffer of four pages
    std::size_t front;  // pages split off
  };
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{Page() + 1, 2}, Case{4 * Page(), 4}, Case{SIZE_MAX, 4}}) {
    SCOPED_TRACE(c.bytes);
    MappedBuffer buffer = MappedBuffer::Anonymous(4 * Page());
    char* const data = buffer.Data();
    data[0] = 'f';
    data[4 * Page() - 1] = 'b';
    MappedBuffer front = buffer.SplitFront(c.bytes);
    EXPECT_EQ(front.Size(), c.front * Page());
    EXPECT_EQ(buffer.Size(), (4 - c.front) * Page());
    if (c.front != 0) {
      EXPECT_EQ(front.Data(), data);
      EXPECT_EQ(front.Data()[0], 'f');
    }
    if (c.front != 4) {
      EXPECT_EQ(buffer.Data(), data + c.front * Page());
    }
    front.Release();
    if (c.front != 0) {
      EXPECT_FALSE(Mapped(data, c.front * Page()));
    }
    if (c.front != 4) {
      EXPECT_TRUE(Mapped(buffer.Data(), buffer.Size()));
      EXPECT_EQ(buffer.Data()[buffer.Size() - 1], 'b');
    }
  }
}

}  // namespace
