// The string list's line rules, its item operations and file opening.

#include "rtl/classes.h"
#include "rtl/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace {

using rtl::TStringList;

std::vector<std::string> Items(const TStringList& list) {
  std::vector<std::string> items;
  for (int i = 0; i < list.Count(); ++i) items.push_back(list.Strings(i));
  return items;
}

struct LineCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> lines;
  friend void PrintTo(const LineCase& row, std::ostream* os) { *os << row.name; }
};

class LineRules : public testing::TestWithParam<LineCase> {};

TEST_P(LineRules, CutsTextIntoLines) {
  TStringList list;
  list.SetText(GetParam().bytes);
  EXPECT_EQ(Items(list), GetParam().lines);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    TStringList, LineRules,
    testing::Values(LineCase{"Empty", "", {}}, LineCase{"OneLineNoBreak", "a,b", {"a,b"}},
                    LineCase{"OneLineWithBreak", "a\r\n", {"a"}}, LineCase{"OnlyABreak", "\n", {""}},
                    LineCase{"TwoBreaksAtEnd", "a\n\n", {"a", ""}}, LineCase{"CrLf", "a\r\nb\r\nc", {"a", "b", "c"}},
                    LineCase{"LfAlone", "a\nb\n", {"a", "b"}}, LineCase{"CrAlone", "a\rb\r", {"a", "b"}},
                    LineCase{"LfCrIsTwoBreaks", "a\n\rb", {"a", "", "b"}},
                    LineCase{"CrCrLf", "a\r\r\nb", {"a", "", "b"}},
                    LineCase{"BlankLineInside", "a\n\nb", {"a", "", "b"}},
                    LineCase{"NulEndsText", "a\nb\0c\nd"s, {"a", "b"}}, LineCase{"NulFirst", "\0abc"s, {}},
                    LineCase{"Utf16StopsAtFirstZero",
                             "\xFF\xFE"
                             "a\0b\0"s,
                             {"\xFF\xFE"
                              "a"}},
                    LineCase{"BytesKept", "\xEF\xBB\xBF\"x\" , \xE9\t", {"\xEF\xBB\xBF\"x\" , \xE9\t"}}),
    [](const testing::TestParamInfo<LineCase>& row) { return std::string(row.param.name); });

TEST(TStringList, AddPutClearAndIndexErrors) {
  TStringList list;
  EXPECT_EQ(list.Add("one"), 0);
  EXPECT_EQ(list.Add(""), 1);
  EXPECT_EQ(list.Add("three"), 2);
  list.Put(0, "uno, a longer text than before");
  EXPECT_EQ(Items(list), (std::vector<std::string>{"uno, a longer text than before", "", "three"}));
  // Many replacements repack the buffer without losing anything.
  for (int i = 0; i < 2000; ++i) list.Put(1, std::string(static_cast<std::size_t>(i % 37), 'x'));
  EXPECT_EQ(list.Strings(1), std::string(1999 % 37, 'x'));
  EXPECT_EQ(list.Strings(2), "three");

  EXPECT_THROW(list.Strings(3), rtl::EStringListError);
  EXPECT_THROW(list.Put(-1, "x"), rtl::EStringListError);
  try {
    list.Strings(7);
  } catch (const rtl::EStringListError& e) {
    EXPECT_EQ(e.Message(), "List index out of bounds (7)");
  }
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

class CountingList : public TStringList {
 public:
  std::vector<bool> states;

 protected:
  void SetUpdateState(bool updating) override { states.push_back(updating); }
};

TEST(TStrings, UpdatesNestAndOnlyTheOutermostCounts) {
  CountingList list;
  list.BeginUpdate();
  list.BeginUpdate();
  list.EndUpdate();
  EXPECT_EQ(list.UpdateCount(), 1);
  list.EndUpdate();
  list.EndUpdate();  // unbalanced: ignored
  EXPECT_EQ(list.states, (std::vector<bool>{true, false}));
  EXPECT_EQ(list.UpdateCount(), 0);
}

class LoadFromFile : public testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) { return dir_.Write(name, bytes); }

  // The failure's message and, apart, its details.
  using Failure = std::pair<std::string, std::string>;
  static Failure OpenFailure(const std::string& name) {
    try {
      TStringList list;
      list.LoadFromFile(name);
    } catch (const rtl::EFOpenError& e) {
      return {e.Message(), e.Details()};
    }
    return {"(opened)", ""};
  }

  testing_support::ScratchDirectory dir_{"classes_test"};
};

TEST_F(LoadFromFile, ReadsTheLinesOfAFile) {
  TStringList list;
  list.Add("replaced");
  list.LoadFromFile(Write("data.csv", "h1,h2\r\n1,2\n3,4"));
  EXPECT_EQ(Items(list), (std::vector<std::string>{"h1,h2", "1,2", "3,4"}));
  list.LoadFromFile(Write("empty.csv", ""));
  EXPECT_EQ(list.Count(), 0);
}

TEST_F(LoadFromFile, FailuresNameTheFileAsPassedAndWhy) {
  const std::string unreadable = Write("unreadable.csv", "a\n");
  ::chmod(unreadable.c_str(), 0);
  const bool ownerOverrides = ::access(unreadable.c_str(), R_OK) == 0;  // root reads it anyway
  struct Case {
    std::string name;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"no-such-file.csv", "No such file or directory"},
      {"", "No such file or directory"},
      {std::string("a\0b", 3), "The name holds a zero byte"},
      {dir_.Path().string(), "Is a directory"},
      {"/dev/zero", "Not a regular file"},  // would never end
      {unreadable, ownerOverrides ? nullptr : "Permission denied"},
      {Write("data.csv", "a\n") + "/inside", "Not a directory"},
  };
  for (const Case& c : cases) {
    if (c.reason == nullptr) continue;
    SCOPED_TRACE(c.name);
    // The message names the file alone; the reason is in the details.
    EXPECT_EQ(OpenFailure(c.name), Failure("Cannot open file " + c.name, c.reason));
  }
}

// Guards against: a failed open clearing the list it was to fill.
TEST_F(LoadFromFile, AFailedOpenKeepsTheItems) {
  TStringList list;
  list.Add("kept");
  EXPECT_THROW(list.LoadFromFile("no-such-file.csv"), rtl::EFOpenError);
  EXPECT_EQ(Items(list), std::vector<std::string>{"kept"});
}

// Guards against: a file still being written read in part as if it were whole.
TEST_F(LoadFromFile, RefusedWhileAWriterHoldsTheFile) {
  const std::string name = Write("busy.csv", "a\n");
  {
    // An exclusive lock, as a cooperating writer takes.
    const int fd = ::open(name.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_EQ(OpenFailure(name), Failure("Cannot open file " + name, "Another program holds it locked for writing"));
    ::close(fd);
  }
  {
    // Open for writing without a lock: detectable where the system grants
    // leases on our own files, as it does for their owner.
    const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(OpenFailure(name), Failure("Cannot open file " + name, "Another program holds it open for writing"));
    ::close(fd);
  }
  EXPECT_EQ(OpenFailure(name).first, "(opened)");
}

// The bytes this process has read from files so far.
std::size_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::size_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// ReadFileOnAllCores reads on several threads, in stretches of 4 MiB within blocks
// of 64 MiB: its text is ReadFileIntoString's, whatever the size and wherever a NUL
// falls, and its failures are the same.
TEST_F(LoadFromFile, ReadFileTextGivesReadTextFilesText) {
  std::string big(9 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 37) big[i] = '\n';
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"small", "h1,h2\r\n1,2\n"},
      {"a page's size", std::string(4095, 'a')},  // the NUL after it starts a page
      {"across stretches", big},
      {"a NUL in a later stretch", big.substr(0, 6 << 20) + '\0' + big.substr(6 << 20)},
      {"a NUL first", std::string("\0abc", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = Write("read.csv", c.bytes);
    const rtl::FileText text = rtl::ReadFileOnAllCores(name);
    const std::string expected = rtl::ReadFileIntoString(name);
    ASSERT_EQ(text.View().size(), expected.size());
    EXPECT_TRUE(text.View() == expected);
    EXPECT_EQ(text.View().data()[text.View().size()], '\0');
  }
  const auto openFailure = [](const std::string& name) {
    try {
      rtl::ReadFileOnAllCores(name);
    } catch (const rtl::EFOpenError& e) {
      return Failure(e.Message(), e.Details());
    }
    return Failure("(opened)", "");
  };
  for (const std::string& name : {std::string("no-such-file.csv"), dir_.Path().string(), std::string("/dev/zero")})
    EXPECT_EQ(openFailure(name), OpenFailure(name));
}

// Guards against: a sparse gigabyte of zeros after the text read whole instead of only to the first block of them.
TEST_F(LoadFromFile, ReadFileTextStopsAtTheBlockHoldingANul) {
  // A sparse gigabyte of zeros after a line: read no further than the
  // first 64 MiB.
  const std::string name = Write("sparse.csv", "a,b\n");
  std::filesystem::resize_file(name, std::size_t{1} << 30);
  const std::size_t before = BytesRead();
  const rtl::FileText text = rtl::ReadFileOnAllCores(name);
  const std::size_t read = BytesRead() - before;
  EXPECT_LE(text.View().size(), std::size_t{64} << 20);
  EXPECT_EQ(text.View().substr(0, 5), std::string_view("a,b\n\0", 5));
  EXPECT_LE(read, (std::size_t{64} << 20) + 4096);  // and this process's look at what it read
}

}  // namespace
