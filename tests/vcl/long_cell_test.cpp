// A cell of tens of megabytes, loaded, drawn, scrolled and fitted in a child
// process under an address-space limit far below what laying out its whole
// text would take.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/font_caches.h"
#include "tests/support/scratch_dir.h"

namespace {

using testing_support::RunChild;

#if defined(VELVORN_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr std::size_t kLength = std::size_t{48} << 20;
constexpr int kLines = 3000;
constexpr const char* kStatuses =
    "0 is done, 2 out of memory, 3 another failure, 4 a wrong grid, 5 too much memory, above 128 a signal";

// A data file whose first data line holds a cell of kLength bytes.
class LongCellFile {
 public:
  LongCellFile() {
    std::ofstream out(Name(), std::ios::binary);
    out << "\"Date\",\"Open\",\"High\",\"Low\",\"Close\",\"Volume\"\n";
    out << "2014-01-02," << std::string(kLength, '7') << ",101.5,99.75,100.0,10000\n";
    for (int i = 2; i < kLines; ++i) out << "2014-01-03,100.25,101.5,99.75,100.0," << 10000 + i << "\n";
  }
  std::string Name() const { return (dir_ / "long.csv").string(); }

 private:
  testing_support::ScratchDirectory dir_{"long_cell_test"};
};

// Guards against: a long cell laid out whole when drawn or measured, which dies inside the text layout.
TEST(LongCell, LoadsDrawsScrollsAndFitsUnderAMemoryLimit) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
  const LongCellFile file;
  const testing_support::FontCachesApartForChildren fonts;
  // Laying out the whole cell would take about 16 bytes a character: 768 MiB.
  const int status = RunChild({LONG_CELL_UNDER_LIMIT, file.Name(), std::to_string(kLines), std::to_string(kLength),
                               std::to_string(std::size_t{320} << 10)});
  EXPECT_EQ(status, 0) << kStatuses;
}

// On all cores (an address-space limit keeps the load to few threads), the
// load holds the line's text once where it is read and the cell once in the
// grid: every part inside the line reading it on to its end held it once per
// thread.
// Guards against: a line longer than a part read whole by every part it spans, a copy per thread.
TEST(LongCell, LoadsOnAllCoresInResidentMemoryOfAFewTimesTheLine) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator takes memory of its own";
  const LongCellFile file;
  const testing_support::FontCachesApartForChildren fonts;
  const int status = RunChild({LONG_CELL_UNDER_LIMIT, file.Name(), std::to_string(kLines), std::to_string(kLength), "0",
                               std::to_string(4 * kLength >> 10)});
  EXPECT_EQ(status, 0) << kStatuses;
}

}  // namespace
