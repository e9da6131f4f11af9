// The loader against the grid the file rules describe: random and crafted
// byte files, small and large enough to be split over several threads, must
// give that grid in every cell, count, height and width.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datagrid/loader.h"
#include "tests/support/expect_failure.h"
#include "tests/support/expected_load.h"
#include "tests/support/scoped_processors.h"
#include "tests/support/scratch_dir.h"
#include "vcl/forms.h"
#include "vcl/stdctrls.h"
#include "vcl/stringgrid/stringgrid.h"

namespace {

using namespace std::string_literals;

struct Form {
  explicit Form(int cols) : grid(&host), numRows(&host) { grid.SetColCount(cols); }
  vcl::TForm host{nullptr};  // holds the controls; never shown
  vcl::TStringGrid grid;
  vcl::TLabel numRows;
};

class DataFile {
 public:
  explicit DataFile(const std::string& bytes) : name_(dir_.Write("data.csv", bytes)) {}
  const std::string& Name() const { return name_; }

 private:
  testing_support::ScratchDirectory dir_{"bulk_load_test"};
  std::string name_;
};

// Loads bytes both ways into grids of `cols` columns, and gives where they
// differ: grids that held something in more than a chunk of rows before and
// grids of one row with a heading.
std::string Compare(const std::string& bytes, int cols) {
  const DataFile file(bytes);
  for (const int before : {70, 1}) {
    Form bulk(cols), expected(cols);
    for (Form* form : {&bulk, &expected}) {
      form->grid.SetRowCount(before);
      form->grid.SetCells(2, before - 1, "old");
      form->grid.SetRowHeights(before > 3 ? 3 : 0, 40);
    }
    LoadDataFile(bulk.grid, bulk.numRows, file.Name());
    std::string_view body = bytes;
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    expected_load::Fill(expected.grid, expected.numRows, body);
    const std::string difference = expected_load::Difference(bulk.grid, bulk.numRows, expected.grid, expected.numRows);
    if (!difference.empty()) return "(after " + std::to_string(before) + " rows) " + difference;
  }
  return {};
}

// A text of `lines` lines of `fields` fields each.
std::string Lines(int lines, int fields, const std::string& breakText = "\n") {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    for (int f = 0; f < fields; ++f) text += (f ? "," : "") + std::to_string(i * 31 + f);
    text += breakText;
  }
  return text;
}

struct Crafted {
  const char* name;
  std::string bytes;
};

// The loader splits its work at every 512 KiB of text; these files put
// breaks, long lines and chunks of 64 rows across those places.
std::vector<Crafted> CraftedFiles() {
  constexpr std::size_t kPart = std::size_t{1} << 19;
  std::vector<Crafted> files = {
      {"Empty", ""},
      {"HeadingOnly", "\"Date\",\"Open\""},
      {"EveryBreak", "A,B\r\n1,2\r3,4\n5,6\n\r7,8\r\r\n\n9"},
      {"ZeroByteInside", "A\n1,2\n3\0,4\n5\n"s},
      {"QuotesAndEmptyFields", "\"A\",,\"B\"\n\"1\",,,\"2\"\n,,\n,"},
      {"MoreThanNineFields", "A\n" + Lines(3, 25)},
      {"ByteOrderMark",
       "\xEF\xBB\xBF"
       "Date,Open\n1,2\n"},
      {"OneRowPerChunkEdge", Lines(64, 3) + Lines(65, 2) + Lines(1, 1)},
      {"ManyParts", Lines(40'000, 6)},
      {"ManyPartsCrOnly", Lines(50'000, 4, "\r")},
      {"ManyPartsCrLf", Lines(30'000, 7, "\r\n")},
      {"OnlyBreaks", std::string(3 * kPart, '\n')},
      {"LongLines", std::string(kPart * 2 + 7, 'x') + "\n" + std::string(kPart / 3, ',') + "\n1,2"},
  };
  // A CR LF cut by the first split, one byte either way.
  for (int shift = -1; shift <= 1; ++shift) {
    std::string text = Lines(20'000, 3);
    text.resize(2 * kPart, 'y');
    const std::size_t at = kPart + static_cast<std::size_t>(shift);
    text[at - 1] = '\r';
    text[at] = '\n';
    text[at + 1] = '\r';
    files.push_back({"CrLfAtASplit", text});
  }
  return files;
}

TEST(BulkLoad, CraftedFilesGiveTheGridTheRulesDescribe) {
  for (const Crafted& file : CraftedFiles()) {
    // 13: fields beyond the tenth kept; 8: too narrow for the headings' columns.
    for (const int cols : file.bytes.size() < 100'000 ? std::vector<int>{10, 13, 8} : std::vector<int>{10}) {
      SCOPED_TRACE(std::string(file.name) + ", " + std::to_string(cols) + " columns");
      try {
        EXPECT_EQ(Compare(file.bytes, cols), "");
      } catch (const vcl::Exception& e) {
        // Both paths fail alike only on the narrow grid.
        EXPECT_EQ(cols, 8) << e.Message();
      }
    }
  }
}

TEST(BulkLoad, RandomFilesGiveTheGridTheRulesDescribe) {
  std::mt19937 random(17);
  const std::string alphabet = "ab1.,,,,\"\" \r\n\n\n\xE9\xFF";
  for (int round = 0; round < 24; ++round) {
    const std::size_t size = round % 4 == 0 ? 1'500'000 + random() % 1'000'000 : random() % 3000;
    std::string bytes(size, ' ');
    for (char& ch : bytes) ch = alphabet[random() % alphabet.size()];
    if (round % 6 == 5) bytes[random() % size] = '\0';
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(Compare(bytes, 10), "");
  }
}

// A file rewritten after its lines were counted, before its rows are built
// (where the load first tells its progress): the rows are those of the file as
// it is now, read again; a file found shorter than at first is refused, as its
// last line may have been cut, and the grid keeps what it held. A file that
// only grew may be read as it was.
// Guards against: a file rewritten while it loads giving a grid of old and new rows mixed, or a crash.
TEST(BulkLoad, AFileRewrittenWhileLoadingGivesItsNewGrid) {
  const std::string before = Lines(40'000, 6);
  const std::pair<const char*, std::string> rewrites[] = {
      {"shorter", Lines(25'000, 6)},
      {"as long, one byte other", before.substr(0, 700'000) + "9" + before.substr(700'001)},
      {"as long, other lines", Lines(20'000, 13).substr(0, before.size())},
      {"longer", Lines(60'000, 6)},
  };
  for (const auto& rewrite : rewrites) {
    SCOPED_TRACE(rewrite.first);
    const std::string& after = rewrite.second;
    const DataFile file(before);
    Form bulk(10), expected(10);
    bool rewritten = false;
    const auto load = [&] {
      LoadDataFile(bulk.grid, bulk.numRows, file.Name(), [&](int, int) {
        if (rewritten) return;
        rewritten = true;
        std::ofstream(file.Name(), std::ios::binary | std::ios::trunc) << after;
      });
    };
    if (after.size() < before.size()) {
      EXPECT_THROW_MSG(load(), vcl::EStreamError,
                       "Cannot load file " + file.Name() + ": the file changed while it was read");
      EXPECT_EQ(expected_load::Difference(bulk.grid, bulk.numRows, expected.grid, expected.numRows), "");
      continue;
    }
    load();
    ASSERT_TRUE(rewritten);
    expected_load::Fill(expected.grid, expected.numRows, after);
    const std::string fromNew = expected_load::Difference(bulk.grid, bulk.numRows, expected.grid, expected.numRows);
    if (fromNew.empty()) continue;
    EXPECT_GT(after.size(), before.size()) << "only a grown file may load as it was: " << fromNew;
    Form old(10);
    expected_load::Fill(old.grid, old.numRows, before);
    EXPECT_EQ(expected_load::Difference(bulk.grid, bulk.numRows, old.grid, old.numRows), "") << "new: " << fromNew;
  }
}

// A file written to in place while its rows are built, on one thread so that
// the change falls between the parts (the load tells its progress after each):
// the parts built before it were read as the file was, those after as it is.
// Rewritten with the same lines' layout, the file is read again and the grid
// holds it as it is now; cut inside a line, it is refused.
// Guards against: a same-shape rewrite in place giving rows part old, part new without a word.
// Guards against: a line cut by a truncation loaded as if it were whole.
TEST(BulkLoad, AFileWrittenToWhileItsRowsAreBuiltIsReadAgainOrRefused) {
  const std::string before = Lines(60'000, 6);
  std::string ones = before;
  std::replace(ones.begin(), ones.end(), '1', '2');
  const std::size_t cut = before.find('\n', before.size() / 2) - 3;
  const struct {
    const char* name;
    std::function<void(int fd)> change;
    std::string after;  // empty: refused
  } cases[] = {
      {"every 1 a 2, in place",
       [&](int fd) { ASSERT_EQ(::pwrite(fd, ones.data(), ones.size(), 0), ssize_t(ones.size())); }, ones},
      {"cut inside a line", [&](int fd) { ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(cut)), 0); }, ""},
  };
  const testing_support::ScopedProcessors oneThread(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DataFile file(before);
    Form bulk(10), expected(10);
    int changes = 0;
    const auto load = [&] {
      LoadDataFile(bulk.grid, bulk.numRows, file.Name(), [&](int done, int count) {
        if (done == 0 || done == count || changes != 0) return;
        ++changes;
        const int fd = ::open(file.Name().c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        c.change(fd);
        ::close(fd);
      });
    };
    if (c.after.empty()) {
      EXPECT_THROW_MSG(load(), vcl::EStreamError,
                       "Cannot load file " + file.Name() + ": the file changed while it was read");
    } else {
      load();
      expected_load::Fill(expected.grid, expected.numRows, c.after);
      EXPECT_EQ(expected_load::Difference(bulk.grid, bulk.numRows, expected.grid, expected.numRows), "");
    }
    EXPECT_EQ(changes, 1);
  }
}

}  // namespace
