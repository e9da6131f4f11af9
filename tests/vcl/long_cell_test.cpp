// A cell of tens of megabytes, loaded, drawn, scrolled and fitted in a child
// process under an address-space limit far below what laying out its whole
// text would take.

#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

extern char** environ;

namespace {

#if defined(VELVORN_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The child's exit status, or 128 + the signal that ended it.
int RunChild(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Guards against: a long cell laid out whole when drawn or measured, which dies inside the text layout.
TEST(LongCell, LoadsDrawsScrollsAndFitsUnderAMemoryLimit) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
  constexpr std::size_t kLength = std::size_t{48} << 20;
  constexpr int kLines = 3000;
  const testing_support::ScratchDirectory dir("long_cell_test");
  const std::string file = (dir / "long.csv").string();
  {
    std::ofstream out(file, std::ios::binary);
    out << "\"Date\",\"Open\",\"High\",\"Low\",\"Close\",\"Volume\"\n";
    out << "2014-01-02," << std::string(kLength, '7') << ",101.5,99.75,100.0,10000\n";
    for (int i = 2; i < kLines; ++i) out << "2014-01-03,100.25,101.5,99.75,100.0," << 10000 + i << "\n";
  }
  // Laying out the whole cell would take about 16 bytes a character: 768 MiB.
  const int status = RunChild({LONG_CELL_UNDER_LIMIT, file, std::to_string(kLines), std::to_string(kLength),
                               std::to_string(std::size_t{320} << 10)});
  EXPECT_EQ(status, 0) << "0 is done, 2 out of memory, 3 another failure, 4 a wrong grid, above 128 a signal";
}

}  // namespace
