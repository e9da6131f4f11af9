// Writing a file whole or not at all: the target takes the new bytes only on
// Commit, and a write that fails on the way (here a file size limit, which
// the system enforces as it would a full disk) leaves it as it was, with
// nothing left beside it.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rtl/savefile.h"
#include "tests/support/expect_failure.h"
#include "tests/support/scratch_dir.h"

namespace {

std::string Contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int EntryCount(const std::filesystem::path& dir) {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++count;
  return count;
}

// Lowers the largest file this process may write for the object's lifetime.
// SIGXFSZ keeps its default, which ends the process: a save must not let a
// write beyond the limit raise it.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit lower = saved_;
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(SaveFile, ReplacesTheTargetOnlyOnCommitKeepingItsPermissions) {
  testing_support::ScratchDirectory dir("savefile");
  const std::string target = dir.Write("out.csv", "old");
  ::chmod(target.c_str(), 0640);
  {
    rtl::SaveFile file(target);
    file.Write("new ");
    file.Write("bytes");
    EXPECT_EQ(Contents(target), "old") << "the target before Commit";
    EXPECT_EQ(EntryCount(dir.Path()), 2) << "the file beside it";
    file.Commit();
  }
  EXPECT_EQ(Contents(target), "new bytes");
  EXPECT_EQ(EntryCount(dir.Path()), 1);
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST(SaveFile, WithoutCommitLeavesNoFileBehind) {
  testing_support::ScratchDirectory dir("savefile");
  { rtl::SaveFile(dir / "new.csv").Write("never kept"); }
  EXPECT_EQ(EntryCount(dir.Path()), 0);
}

// Guards against: a write that fails part way leaving a half-written file under the user's name.
// Guards against: a write beyond the largest file the process may write ending the process with SIGXFSZ.
TEST(SaveFile, AFailingWriteLeavesTheTargetAsItWasAndNothingBeside) {
  ASSERT_EQ(::signal(SIGXFSZ, SIG_DFL), SIG_DFL);
  testing_support::ScratchDirectory dir("savefile");
  const std::string target = dir.Write("out.csv", "the old results");
  const std::function<void(rtl::SaveFile&, std::size_t, std::string_view)> ways[] = {
      [](rtl::SaveFile& file, std::size_t, std::string_view bytes) { file.Write(bytes); },
      [](rtl::SaveFile& file, std::size_t offset, std::string_view bytes) { file.WriteAt(offset, bytes); }};
  for (const auto& write : ways) {
    {
      FileSizeLimit limit(4096);
      rtl::SaveFile file(target);
      write(file, 0, std::string(4000, 'x'));
      const auto failure =
          testing_support::Raised<rtl::EWriteError>([&] { write(file, 4000, std::string(1000, 'y')); });
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->Message(), "Error writing file " + target);
      EXPECT_EQ(failure->Details(), "File too large");
    }
    EXPECT_EQ(Contents(target), "the old results");
    EXPECT_EQ(EntryCount(dir.Path()), 1);
    EXPECT_EQ(::signal(SIGXFSZ, SIG_DFL), SIG_DFL) << "the signal as it was once the save is over";
  }
}

// Guards against: ranges written at once landing out of place, or the file
// ending where the room set aside ends rather than where the furthest range does.
TEST(SaveFile, RangesWrittenAtOnceFromSeveralThreadsEachTakeTheirPlace) {
  testing_support::ScratchDirectory dir("savefile");
  const std::string target = dir.Write("out.csv", "old");
  constexpr int kThreads = 8, kRangesEach = 16;
  const auto range = [](int i) { return std::string(1000 + 37 * i, static_cast<char>('a' + i % 26)); };
  std::string expected;
  std::vector<std::size_t> offsets;
  for (int i = 0; i < kThreads * kRangesEach; ++i) {
    offsets.push_back(expected.size());
    expected += range(i);
  }
  {
    rtl::SaveFile file(target);
    file.Reserve(expected.size() + 100000);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // From the last range of the file down, every kThreads-th one.
        for (int i = kThreads * kRangesEach - 1 - t; i >= 0; i -= kThreads) file.WriteAt(offsets[i], range(i));
      });
    for (std::thread& thread : threads) thread.join();
    file.Commit();
  }
  EXPECT_EQ(Contents(target), expected);
}

// Guards against: room set aside past the bytes written staying in the file
// as trailing zeros, and room the file may not have being tried for (which
// raises SIGXFSZ) rather than refused.
TEST(SaveFile, RoomIsSetAsideUpFrontAndWhatIsLeftOverGivenBack) {
  testing_support::ScratchDirectory dir("savefile");
  const std::string target = dir.Write("out.csv", "old");
  {
    rtl::SaveFile file(target);
    file.Reserve(1 << 20);
    file.Write("abc");
    file.Commit();
  }
  EXPECT_EQ(Contents(target), "abc");
  {
    FileSizeLimit limit(4096);
    rtl::SaveFile file(target);
    const auto failure = testing_support::Raised<rtl::EWriteError>([&] { file.Reserve(4097); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->Message(), "Error writing file " + target);
    EXPECT_EQ(failure->Details(), "File too large");
    file.Reserve(4096);
  }
  EXPECT_EQ(Contents(target), "abc");
  EXPECT_EQ(EntryCount(dir.Path()), 1);
}

TEST(SaveFile, AFolderThatCannotTakeTheFileIsRefusedAtOnce) {
  testing_support::ScratchDirectory dir("savefile");
  const std::string target = (dir / "missing" / "out.csv").string();
  const auto failure = testing_support::Raised<rtl::EFCreateError>([&] { rtl::SaveFile file(target); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->Message(), "Cannot create file " + target);
  EXPECT_EQ(failure->Details(), "No such file or directory");
}

// Guards against: a save over a device or a pipe (such as /dev/null) putting a
// regular file in its place, or over a link replacing the link.
TEST(SaveFile, OnlyARegularFileIsReplacedAndALinkIsFollowed) {
  testing_support::ScratchDirectory dir("savefile");
  const std::string pipe = (dir / "pipe").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string folder = (dir / "folder").string();
  std::filesystem::create_directory(folder);
  struct Refusal {
    std::string name;
    std::string reason;
  };
  for (const Refusal& refusal : {Refusal{pipe, "Not a regular file"}, Refusal{"/dev/null", "Not a regular file"},
                                 Refusal{folder, "Is a directory"}}) {
    const auto failure = testing_support::Raised<rtl::EFCreateError>([&] { rtl::SaveFile file(refusal.name); });
    ASSERT_TRUE(failure) << refusal.name;
    EXPECT_EQ(failure->Details(), refusal.reason) << refusal.name;
  }
  struct stat info {};
  ASSERT_EQ(::stat(pipe.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  ASSERT_EQ(::stat("/dev/null", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));

  const std::string real = dir.Write("real.csv", "old");
  const std::string link = (dir / "link.csv").string();
  std::filesystem::create_symlink(real, link);
  {
    rtl::SaveFile file(link);
    file.Write("new");
    file.Commit();
  }
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(Contents(real), "new");
  EXPECT_EQ(EntryCount(dir.Path()), 4) << "the pipe, the folder, the file and its link";
}

// A save over a file that the user may not write is refused, as writing it
// in place would be, though the folder would let the rename replace it. Run
// as a user who owns neither (a root test run's child takes one), since root
// may write any file.
// Guards against: a save replacing a read-only file through the rename.
TEST(SaveFile, AFileTheUserMayNotWriteIsRefusedAndKept) {
  testing_support::ScratchDirectory dir("savefile");
  ::chmod(dir.Path().c_str(), 0777);
  const std::string target = dir.Write("kept.csv", "old");
  ::chmod(target.c_str(), 0444);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(3);
    const auto failure = testing_support::Raised<rtl::EFCreateError>([&] {
      rtl::SaveFile file(target);
      file.Write("new");
      file.Commit();
    });
    ::_exit(!failure ? 1 : failure->Details() == "Permission denied" ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no user to run the save as";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the file was replaced; 2: refused for another reason";
  EXPECT_EQ(Contents(target), "old");
  EXPECT_EQ(EntryCount(dir.Path()), 1);
}

}  // namespace
