// The two readings of a data file against a file that changes while it is
// read: what each finds, and what the grid holds after a refusal.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "datagrid/layout.h"
#include "datagrid/load/readings.h"
#include "datagrid/loader.h"
#include "tests/support/data_grid_form.h"
#include "tests/support/expect_failure.h"
#include "tests/support/expected_load.h"
#include "tests/support/scratch_dir.h"
#include "vcl/forms.h"
#include "vcl/stdctrls.h"
#include "vcl/stringgrid/stringgrid.h"

namespace {

using Form = testing_support::DataGridForm;

// A text of `lines` lines of six fields each.
std::string Lines(int lines, int first = 0) {
  std::string text;
  for (int i = first; i < first + lines; ++i) {
    for (int f = 0; f < 6; ++f) text += (f ? "," : "") + std::to_string(i * 31 + f);
    text += '\n';
  }
  return text;
}

void Write(const std::string& name, const std::string& bytes) {
  std::ofstream(name, std::ios::binary | std::ios::trunc) << bytes;
}

// Sets the file's change of data a second back from what it is, its bytes as
// they were.
void Touch(const std::string& name) {
  struct stat now {};
  ASSERT_EQ(::stat(name.c_str(), &now), 0);
  const timespec times[2] = {now.st_atim, {now.st_mtim.tv_sec - 1, now.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
}

class Readings : public ::testing::Test {
 protected:
  const std::string& Name() const { return name_; }
  std::string Refusal() const { return "Cannot load file " + name_ + ": the file changed while it was read"; }

 private:
  testing_support::ScratchDirectory dir_{"readings_test"};
  std::string name_ = dir_.Write("data.csv", "");
};

// A load refused because the file changed while it was read, over grids as
// the program holds them: the example loaded at start-up (more rows than the
// grid keeps in a chunk), a few rows, and rows sized but empty. The grid's
// row count, cells and label stay as they were.
// Guards against: a refused second reading leaving a grid of more than a chunk of rows with the new count of empty
// rows.
TEST_F(Readings, ARefusedLoadLeavesTheGridAsItWas) {
  const struct {
    const char* name;
    std::function<void(Form&)> before;
  } grids[] = {
      {"2520 rows loaded",
       [this](Form& form) {
         Write(Name(), Lines(2520));
         LoadDataFile(form.grid, form.numRows, Name());
       }},
      {"10 rows loaded",
       [this](Form& form) {
         Write(Name(), Lines(10));
         LoadDataFile(form.grid, form.numRows, Name());
       }},
      {"200 empty rows", [](Form& form) { form.grid.SetRowCount(200); }},
  };
  for (const auto& before : grids) {
    SCOPED_TRACE(before.name);
    Form loaded, expected;
    before.before(loaded);
    before.before(expected);
    // The new file is cut short once its lines are counted: its parts read
    // again differ, and the whole reading finds it shorter than at first.
    Write(Name(), Lines(40'000, 7));
    bool cut = false;
    EXPECT_THROW_MSG(LoadDataFile(loaded.grid, loaded.numRows, Name(),
                                  [&](int, int) {
                                    if (cut) return;
                                    cut = true;
                                    Write(Name(), Lines(30'000, 7));
                                  }),
                     vcl::EStreamError, Refusal());
    EXPECT_TRUE(cut);
    EXPECT_EQ(expected_load::Difference(loaded.grid, loaded.numRows, expected.grid, expected.numRows), "");
  }
}

// The whole reading's look at the file once its bytes are read: a file whose
// bytes or times moved meanwhile is refused, the grid untouched; one left as
// it was loads.
// Guards against: the whole reading building rows from a file written to while it was read.
TEST_F(Readings, TheWholeReadingRefusesAFileThatChangedWhileItWasRead) {
  const std::string text = Lines(3000);
  const struct {
    const char* name;
    std::function<void()> change;  // empty: none
  } cases[] = {
      {"as long, other bytes", [&] { Write(Name(), Lines(3000, 1).substr(0, text.size())); }},
      {"longer", [&] { Write(Name(), text + text); }},
      {"shorter", [&] { Write(Name(), text.substr(0, text.size() / 2)); }},
      {"its time alone", [&] { Touch(Name()); }},
      {"unchanged", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(Name(), text);
    Form loaded, expected;
    int calls = 0;
    const auto afterRead = [&] {
      ++calls;
      if (c.change) c.change();
    };
    if (c.change) {
      EXPECT_THROW_MSG(load::LoadWhole(loaded.grid, loaded.numRows, Name(), {}, 0, FileKind::kStartUp, afterRead),
                       vcl::EStreamError, Refusal());
      EXPECT_EQ(expected_load::Difference(loaded.grid, loaded.numRows, expected.grid, expected.numRows), "");
    } else {
      load::LoadWhole(loaded.grid, loaded.numRows, Name(), {}, 0, FileKind::kStartUp, afterRead);
      EXPECT_EQ(loaded.grid.RowCount(), 3000);
      EXPECT_EQ(loaded.numRows.Caption(), "2999");
      EXPECT_EQ(loaded.grid.Cells(6, 2999), std::to_string(2999 * 31 + 5));
    }
    EXPECT_EQ(calls, 1);
  }
}

// The reading in pieces gives up on a file whose times alone moved between its
// two readings (every part's bytes the same), having changed nothing, and
// names the size it opened; the load then reads it whole as it is.
// Guards against: rows built from a file that was written to between the readings in pieces, unseen since its parts
// read the same bytes.
TEST_F(Readings, TheReadingInPiecesGivesUpOnAFileWhoseTimesMoved) {
  const std::string text = Lines(40'000);
  Write(Name(), text);
  Form loaded, expected;
  bool touched = false;
  const load::PiecesOutcome outcome = load::LoadInPieces(loaded.grid, loaded.numRows, Name(), [&](int, int) {
    if (touched) return;
    touched = true;
    Touch(Name());
  });
  EXPECT_TRUE(touched);
  EXPECT_FALSE(outcome.loaded);
  EXPECT_EQ(outcome.changedFromSize, text.size());
  EXPECT_EQ(expected_load::Difference(loaded.grid, loaded.numRows, expected.grid, expected.numRows), "");

  touched = false;
  LoadDataFile(loaded.grid, loaded.numRows, Name(), [&](int, int) {
    if (touched) return;
    touched = true;
    Touch(Name());
  });
  expected_load::Fill(expected.grid, expected.numRows, text);
  EXPECT_EQ(expected_load::Difference(loaded.grid, loaded.numRows, expected.grid, expected.numRows), "");
}

}  // namespace
