// Saving the grid as a comma-separated file: the quoting of fields, the
// result numbers written with "." under any locale, the file loading back
// into the grid cell for cell (over many parts on two threads; an empty cell
// comes back as the loader shows an empty field), and a write that fails
// leaving the target as it was.

#include "datagrid/save/csv.h"

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "datagrid/layout.h"
#include "datagrid/loader.h"
#include "tests/support/data_grid_form.h"
#include "tests/support/expect_failure.h"
#include "tests/support/scoped_processors.h"
#include "tests/support/scratch_dir.h"
#include "vcl/forms.h"
#include "vcl/stdctrls.h"
#include "vcl/stringgrid/stringgrid.h"

namespace {

using Form = testing_support::DataGridForm;

std::vector<std::vector<std::string>> GridCells(const vcl::TStringGrid& grid) {
  std::vector<std::vector<std::string>> rows;
  for (int r = 0; r < grid.RowCount(); ++r) {
    rows.emplace_back();
    for (int c = 0; c < grid.ColCount(); ++c) rows.back().push_back(grid.Cells(c, r));
  }
  return rows;
}

std::string Contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct FieldCase {
  std::string text, field;
};

TEST(CsvField, QuotesOnlyWhereACommaAQuoteOrALineBreakIsInside) {
  const std::vector<FieldCase> cases = {
      {"100.27", "100.27"},
      {"", ""},
      {" ", " "},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {"'single'", "'single'"},
  };
  for (const FieldCase& c : cases) {
    std::string out = "x,";
    save::AppendField(out, c.text);
    EXPECT_EQ(out, "x," + c.field) << c.text;
  }
}

TEST(CsvField, ResultNumbersOfACommaLocaleAreWrittenWithAPoint) {
  const std::vector<FieldCase> cases = {
      {"99,5275", "99.5275"},
      {"-1,5E-07", "-1.5E-07"},
      {"+2,25e+10", "+2.25e+10"},
      {"*", "*"},
      {"Long", "Long"},
      {"1,2,3", "\"1,2,3\""},
      {"12", "12"},
      {",", "\",\""},
      {"1,5E", "\"1,5E\""},
  };
  for (const FieldCase& c : cases) {
    std::string out;
    save::AppendResultField(out, c.text, ',');
    EXPECT_EQ(out, c.field) << c.text;
  }
  std::string point;
  save::AppendResultField(point, "1.5", '.');
  EXPECT_EQ(point, "1.5");
}

// Guards against: parts written out of order, or a row lost between two parts.
TEST(CsvSave, TheSavedFileLoadsBackCellForCellOverSeveralBatches) {
  testing_support::ScopedProcessors two(2);
  testing_support::ScratchDirectory dir("csv_save");
  std::string data = "\"Date\",\"Open\",\"High\",\"Low\",\"Close\",\"Volume\"\n";
  constexpr int kRows = 40'000;
  for (int r = 1; r <= kRows; ++r)
    data += "2014-01-" + std::to_string(r) + "," + std::to_string(r) + ".25,2,1,," + std::to_string(r % 7) + "\n";
  Form before;
  LoadDataFile(before.grid, before.numRows, dir.Write("in.csv", data));
  for (int r = 1; r <= kRows; r += 97) {
    before.grid.SetCells(layout::kOutputColumn, r, r % 2 ? "*" : "101.5");
    before.grid.SetCells(layout::kSignalColumn, r, "Long");
    before.grid.SetCells(layout::kEquityColumn, r, "-3.25E-05");
  }
  std::vector<std::pair<int, int>> steps;
  const std::string saved = (dir / "out.csv").string();
  save::SaveGrid(before.grid, saved, [&](int written, int count) { steps.emplace_back(written, count); });

  const std::string text = Contents(saved);
  EXPECT_EQ(text.substr(0, text.find('\n')), "Date,Open,High,Low,Close,Volume,Formula output,Signal,Equity");
  EXPECT_NE(text.find("\n2014-01-98,98.25,2,1, ,0,101.5,Long,-3.25E-05\n"), std::string::npos);
  Form after;
  LoadDataFile(after.grid, after.numRows, saved);
  EXPECT_EQ(after.numRows.Caption(), std::to_string(kRows));
  // An empty cell is an empty field, which loads as " " (as every empty field
  // of a data file does); every other cell comes back as it was.
  std::vector<std::vector<std::string>> expected = GridCells(before.grid);
  for (std::size_t r = 1; r < expected.size(); ++r)
    for (std::string& cell : expected[r])
      if (cell.empty()) cell = " ";
  EXPECT_EQ(GridCells(after.grid), expected);

  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps.front(), std::make_pair(0, kRows + 1));
  EXPECT_EQ(steps.back(), std::make_pair(kRows + 1, kRows + 1));
  // Rising to the end, which may come again while the disk takes the file.
  for (std::size_t i = 1; i < steps.size(); ++i)
    if (steps[i - 1].first <= kRows)
      EXPECT_LT(steps[i - 1].first, steps[i].first);
    else
      EXPECT_EQ(steps[i].first, kRows + 1);
}

// While the disk takes the file, the saving thread is told the end again and
// again, so that a window showing it is painted; a failure the telling raises
// then (a Cancel come too late) does not stop the save, which is past its
// last chance to stop.
// Guards against: a save's window frozen while the disk takes the file.
TEST(CsvSave, TheEndIsToldAgainWhileTheDiskTakesTheFile) {
  testing_support::ScratchDirectory dir("csv_save");
  Form form;
  LoadDataFile(form.grid, form.numRows, dir.Write("in.csv", "Date,Open\n2014-01-02,1\n2014-01-03,2\n"));
  save::SetBeforeCommit([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
  struct Reset {
    ~Reset() { save::SetBeforeCommit({}); }
  } reset;
  for (const bool throwing : {false, true}) {
    SCOPED_TRACE(throwing ? "the telling raises" : "the telling returns");
    const std::string saved = (dir / "out.csv").string();
    std::filesystem::remove(saved);
    const std::thread::id caller = std::this_thread::get_id();
    int ends = 0;
    bool elsewhere = false;
    save::SaveGrid(form.grid, saved, [&](int written, int count) {
      elsewhere |= std::this_thread::get_id() != caller;
      if (written < count) return;
      if (++ends > 1 && throwing) throw std::runtime_error("a Cancel come too late");
    });
    EXPECT_FALSE(elsewhere);
    EXPECT_GE(ends, throwing ? 2 : 3);
    EXPECT_EQ(Contents(saved),
              "Date,Open,,,,,Formula output,Signal,Equity\n2014-01-02,1,,,,,,,\n2014-01-03,2,,,,,,,\n");
  }
}

// Guards against: a batch holding a field to quote being written unquoted, or
// twice, while the batches around it are copied as they are.
TEST(CsvSave, FieldsToQuoteInOneBatchAmongPlainOnes) {
  testing_support::ScratchDirectory dir("csv_save");
  std::string data = "Date,Open\n";
  constexpr int kRows = 20'000;  // three batches
  for (int r = 1; r <= kRows; ++r) data += "2014-01-02," + std::to_string(r) + "\n";
  Form before;
  LoadDataFile(before.grid, before.numRows, dir.Write("in.csv", data));
  const std::vector<FieldCase> quoted = {{"a,b", "\"a,b\""},
                                         {"say \"hi\"", "\"say \"\"hi\"\"\""},
                                         {"two\nlines", "\"two\nlines\""},
                                         {"cr\rhere", "\"cr\rhere\""}};
  for (std::size_t i = 0; i < quoted.size(); ++i)
    before.grid.SetCells(layout::kSignalColumn, 10'000 + static_cast<int>(i), quoted[i].text);
  const std::string saved = (dir / "out.csv").string();
  save::SaveGrid(before.grid, saved);

  const std::string text = Contents(saved);
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    const std::string line = "\n2014-01-02," + std::to_string(10'000 + i) + ",,,,,," + quoted[i].field + ",\n";
    EXPECT_EQ(text.find(line), text.rfind(line)) << quoted[i].text;
    EXPECT_NE(text.find(line), std::string::npos) << quoted[i].text;
  }
  EXPECT_NE(text.find("\n2014-01-02,9999,,,,,,,\n2014-01-02,10000,"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n2014-01-02,20000,,,,,,,\n"));
  int lines = 0;
  for (std::size_t at = text.find("\n2014-"); at != std::string::npos; at = text.find("\n2014-", at + 1)) ++lines;
  EXPECT_EQ(lines, kRows) << "every row once";
}

TEST(CsvSave, ResultsWrittenUnderACommaLocaleAreSavedWithAPoint) {
  testing_support::ScratchDirectory dir("csv_save");
  Form form;
  LoadDataFile(form.grid, form.numRows, dir.Write("in.csv", "Date,Open\n2014-01-02,100.27\n"));
  form.grid.SetCells(layout::kOutputColumn, 1, "99,5275");
  form.grid.SetCells(layout::kSignalColumn, 1, "Short");
  form.grid.SetCells(layout::kEquityColumn, 1, "-1,25");
  save::SaveGrid(form.grid, (dir / "out.csv").string(), {}, ',');
  EXPECT_EQ(Contents(dir / "out.csv"),
            "Date,Open,,,,,Formula output,Signal,Equity\n2014-01-02,100.27,,,,,99.5275,Short,-1.25\n");
}

// Guards against: room for the whole file guessed from its first batch
// refusing a file that fits, and a file that cannot fit being written before
// it is refused.
TEST(CsvSave, AFileTooLargeIsRefusedBeforeItIsWrittenAndOneThatFitsIsNot) {
  testing_support::ScratchDirectory dir("csv_save");
  std::string data = "Date,Open\n";
  constexpr int kRows = 4 * 8192;  // the first batch's rows long, the others short
  for (int r = 1; r <= kRows; ++r) data += r < 8192 ? "2014-01-02," + std::string(60, '7') + "\n" : "2014-01-02,1\n";
  Form form;
  LoadDataFile(form.grid, form.numRows, dir.Write("in.csv", data));
  const std::string whole = (dir / "whole.csv").string();
  save::SaveGrid(form.grid, whole);
  const std::string text = Contents(whole);
  const std::string target = dir.Write("out.csv", "kept");

  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  const sighandler_t previous = ::signal(SIGXFSZ, SIG_IGN);
  const auto limitTo = [&](rlim_t bytes) {
    rlimit lower = saved;
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  };
  limitTo(text.size() - 1);
  std::vector<int> steps;
  const auto refused = testing_support::Raised<vcl::EWriteError>(
      [&] { save::SaveGrid(form.grid, target, [&](int written, int) { steps.push_back(written); }); });
  const std::string kept = Contents(target);
  limitTo(text.size());
  EXPECT_NO_THROW(save::SaveGrid(form.grid, target));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);

  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Message(), "Error writing file " + target);
  EXPECT_EQ(refused->Details(), "File too large");
  EXPECT_EQ(kept, "kept");
  EXPECT_EQ(steps, std::vector<int>{0}) << "no row written before the refusal";
  EXPECT_EQ(Contents(target), text);
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path())) ++entries;
  EXPECT_EQ(entries, 3) << "in.csv, whole.csv and out.csv, nothing beside them";
}

// Guards against: a write failing on a saving thread being lost, and the half-written file taking the name.
// Guards against: a part that fails after the parts before it are written being lost among those written.
// Guards against: the parts waiting for room held by a part that failed waiting for ever.
TEST(CsvSave, AWriteThatFailsIsRaisedAndTheTargetStaysAsItWas) {
  struct Case {
    const char* name;
    int rows;
    std::string (*line)(int row);
    rlim_t limit;
    void (*dress)(vcl::TStringGrid& grid) = nullptr;  // cells set after the load
  };
  // Six parts of 8192 rows on two threads, the first short enough that the
  // room set aside for six of it fits under the limit: the first part is
  // written, the second fails.
  constexpr int kPart = 8192;
  const Case cases[] = {
      {"one part", 2000, [](int) { return std::string("2014-01-02,100.27\n"); }, 8192},
      {"a later part of several", 6 * kPart,
       [](int r) { return r < kPart ? std::string("2014-01-02,1\n") : "2014-01-02," + std::string(60, '7') + "\n"; },
       static_cast<rlim_t>(6 * 13 * kPart + 4096)},
      // The first part slow to make (long fields to quote), the others quick:
      // they fill every slot and wait for room while it fails.
      {"the first part, while the others wait for room", 12 * kPart, [](int) { return std::string("2014-01-02,1\n"); },
       1 << 20,
       [](vcl::TStringGrid& grid) {
         const std::string quoted(2000, '"');
         for (int r = 1; r < kPart; ++r) grid.SetCells(layout::kSignalColumn, r, quoted);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ScopedProcessors two(2);
    testing_support::ScratchDirectory dir("csv_save");
    std::string data = "Date,Open\n";
    for (int r = 1; r <= c.rows; ++r) data += c.line(r);
    Form form;
    LoadDataFile(form.grid, form.numRows, dir.Write("in.csv", data));
    if (c.dress) c.dress(form.grid);
    const std::string target = dir.Write("out.csv", "kept");
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    const sighandler_t previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = saved;
    lower.rlim_cur = c.limit;
    ::setrlimit(RLIMIT_FSIZE, &lower);
    const auto failure = testing_support::Raised<vcl::EWriteError>([&] { save::SaveGrid(form.grid, target); });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->Message(), "Error writing file " + target);
    EXPECT_EQ(failure->Details(), "File too large");
    EXPECT_EQ(Contents(target), "kept");
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path())) ++entries;
    EXPECT_EQ(entries, 2) << "in.csv and out.csv, nothing beside them";
  }
}

}  // namespace
