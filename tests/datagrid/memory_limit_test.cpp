// Loading under an address-space limit swept across the load's peak, and
// with no thread to be had besides the main one: every child either loads the
// file whole or reports "Out of memory" with whole rows; none dies by a signal.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/font_caches.h"
#include "tests/support/scratch_dir.h"

namespace {

using testing_support::RunChild;

// A sanitizer's allocator and shadow memory reserve far more address space
// than any limit here leaves.
#if defined(VELVORN_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr int kLines = 200'000;

class DataFile {
 public:
  DataFile() : path_(dir_ / "data.csv") {
    std::ofstream out(path_, std::ios::binary);
    out << "\"Date\",\"Open\",\"High\",\"Low\",\"Close\",\"Volume\"\n";
    for (int i = 1; i < kLines; ++i)
      out << "2014-01-02," << 100 + i % 97 << ".25," << 101 + i % 89 << ".5," << 99 + i % 83 << ".75," << 100 + i % 79
          << ".0," << 10000 + i << "\n";
  }
  std::string Name() const { return path_.string(); }

  // Lets every user read the file, as a child that has given up the
  // superuser's rights must: the scratch directory is its owner's alone.
  void ShareForReading() const {
    namespace fs = std::filesystem;
    fs::permissions(dir_.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(path_,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }

 private:
  testing_support::ScratchDirectory dir_{"memory_limit_test"};
  std::filesystem::path path_;
};

// Guards against: a load under a memory limit crashing or leaving part of the file instead of saying out of memory.
TEST(MemoryLimits, EveryLimitLoadsWholeOrSaysOutOfMemory) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
  const DataFile file;
  const testing_support::FontCachesApartForChildren fonts;
  std::map<int, std::vector<int>> outcomes;  // exit status: budgets in MiB
  for (int mib = 0; mib <= 160; mib += 4) {
    const int status = RunChild({LOAD_UNDER_LIMIT, file.Name(), std::to_string(kLines), std::to_string(mib << 10)});
    outcomes[status].push_back(mib);
    EXPECT_TRUE(status == 0 || status == 2) << "budget " << mib << " MiB: status " << status;
  }
  // The sweep reaches from too little to enough.
  EXPECT_TRUE(outcomes.contains(0)) << "no budget was enough";
  EXPECT_TRUE(outcomes.contains(2)) << "no budget was too little";
  for (const auto& [status, budgets] : outcomes)
    std::printf("status %d at %zu budgets, from %d MiB\n", status, budgets.size(), budgets.front());
}

// The superuser is held to no thread limit: run as root, the child becomes
// the unprivileged user "nobody" before it sets one, and so reads the file as
// that user.
// Guards against: a load limited to one thread failing or giving another grid than a load on all cores.
TEST(MemoryLimits, OneThreadLoadsAsAll) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
  const DataFile file;
  const testing_support::FontCachesApartForChildren fonts;
  file.ShareForReading();
  EXPECT_EQ(RunChild({LOAD_UNDER_LIMIT, file.Name(), std::to_string(kLines), std::to_string(1 << 30), "1"}), 0)
      << "66: the child could not give up the superuser's rights; 67: as \"nobody\" it cannot reach " << file.Name();
}

}  // namespace
