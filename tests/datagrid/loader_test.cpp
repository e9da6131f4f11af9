// Loading data files into the grid: line, field and row rules as a table of
// byte fixtures against the resulting cells; failures; splitting; fitting.

#include "datagrid/loader.h"
#include "tests/support/data_grid_form.h"
#include "tests/support/expect_failure.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datagrid/columnwidths.h"
#include "datagrid/layout.h"
#include "rtl/classes.h"
#include "tests/support/fitted_widths.h"
#include "tests/support/scratch_dir.h"
#include "vcl/forms.h"
#include "vcl/stdctrls.h"
#include "vcl/stringgrid/stringgrid.h"
#include "vcl/system.h"

namespace {

using namespace std::string_literals;
using Cells = std::vector<std::string>;  // one grid row, padded to the grid's columns

// The grid and label as the main form sets them up.
// The label's caption is one that no load gives, so that a load that fails
// can be seen to leave it.
struct Form : testing_support::DataGridForm {
  Form() { numRows.SetCaption("222"); }
};

Cells Row(std::vector<std::string> cells) {
  cells.resize(layout::kDataGridColumns);
  return cells;
}

Cells Heading(std::vector<std::string> fields) {
  fields.resize(layout::kFirstResultColumn - 1);
  Cells row{std::string(layout::kRowNumberHeading)};
  row.insert(row.end(), fields.begin(), fields.end());
  row.insert(row.end(), layout::kResultHeadings.begin(), layout::kResultHeadings.end());
  return row;
}

std::vector<Cells> GridCells(const vcl::TStringGrid& grid) {
  std::vector<Cells> rows;
  for (int r = 0; r < grid.RowCount(); ++r) {
    Cells row;
    for (int c = 0; c < grid.ColCount(); ++c) row.push_back(grid.Cells(c, r));
    rows.push_back(row);
  }
  return rows;
}

// A scratch directory for one test's files.
struct TempDir : testing_support::ScratchDirectory {
  TempDir() : ScratchDirectory("loader_test") {}
};

struct LoadCase {
  const char* name;
  std::string bytes;
  std::string numRows;
  int fixedRows;
  std::vector<Cells> cells;
  friend void PrintTo(const LoadCase& row, std::ostream* os) { *os << row.name; }
};

class LoadRules : public testing::TestWithParam<LoadCase> {};

TEST_P(LoadRules, FillTheGrid) {
  const LoadCase& row = GetParam();
  TempDir dir;
  Form form;
  LoadDataFile(form.grid, form.numRows, dir.Write("data.csv", row.bytes));
  EXPECT_EQ(GridCells(form.grid), row.cells);
  EXPECT_EQ(form.numRows.Caption(), row.numRows);
  EXPECT_EQ(form.grid.FixedRows(), row.fixedRows);
  EXPECT_EQ(form.grid.RowHeights(0), 17);
  for (int r = 1; r < form.grid.RowCount(); ++r) EXPECT_EQ(form.grid.RowHeights(r), 16);
}

INSTANTIATE_TEST_SUITE_P(
    LoadDataFile, LoadRules,
    testing::Values(
        // An empty file leaves one ordinary row; the count shows 0, never -1.
        LoadCase{"EmptyFile", "", "0", 0, {Heading({})}},
        LoadCase{"HeadingOnly", "\"Date\",\"Open\"", "0", 0, {Heading({"Date", "Open"})}},
        LoadCase{"HeadingOnlyWithBreak", "\"Date\",\"Open\"\r\n", "0", 0, {Heading({"Date", "Open"})}},
        LoadCase{"HeadingAndOneLine", "A,B,C\n1.5,,2", "1", 1, {Heading({"A", "B", "C"}), Row({"1", "1.5", " ", "2"})}},
        LoadCase{"TwoBreaksAtEnd", "A\n1\n\n", "2", 1, {Heading({"A"}), Row({"1", "1"}), Row({"2", " "})}},
        LoadCase{"CrAlone", "A\r1\r2\r", "2", 1, {Heading({"A"}), Row({"1", "1"}), Row({"2", "2"})}},
        LoadCase{"CrLf", "A\r\n1\r\n2", "2", 1, {Heading({"A"}), Row({"1", "1"}), Row({"2", "2"})}},
        LoadCase{"LfCrMakesABlankRow", "A\n\r1", "2", 1, {Heading({"A"}), Row({"1", " "}), Row({"2", "1"})}},
        LoadCase{"BlankLineInside",
                 "A\n1\n\n2",
                 "3",
                 1,
                 {Heading({"A"}), Row({"1", "1"}), Row({"2", " "}), Row({"3", "2"})}},
        LoadCase{"TrailingCommaAndShortLine",
                 "A,B,C\n1,\n7",
                 "2",
                 1,
                 {Heading({"A", "B", "C"}), Row({"1", "1", " "}), Row({"2", "7"})}},
        LoadCase{"SpacesAreKept", "A\n 1 , 2", "1", 1, {Heading({"A"}), Row({"1", " 1 ", " 2"})}},
        LoadCase{"QuotesGoFromTheHeadingOnly",
                 "\"Da\"te\",\"O,p\"\n\"1,5\",\"x\"",
                 "1",
                 1,
                 {Heading({"Date", "O", "p"}), Row({"1", "\"1", "5\"", "\"x\""})}},
        LoadCase{"MoreThanNineFields",
                 "A\n1,2,3,4,5,6,7,8,9,10,11",
                 "1",
                 1,
                 {Heading({"A"}), Row({"1", "1", "2", "3", "4", "5", "6", "7", "8", "9"})}},
        LoadCase{"SevenOrMoreHeadings", "a,b,c,d,e,f,g,h,i,j", "0", 0, {Heading({"a", "b", "c", "d", "e", "f"})}},
        LoadCase{"NulEndsTheData", "A\n1\0\n2\n"s, "1", 1, {Heading({"A"}), Row({"1", "1"})}},
        LoadCase{"Utf8ByteOrderMarkIsSkipped",
                 "\xEF\xBB\xBF\"Date\",\"Open\"\n1,2",
                 "1",
                 1,
                 {Heading({"Date", "Open"}), Row({"1", "1", "2"})}},
        // Only at the very start: anywhere else the bytes are text.
        LoadCase{"ByteOrderMarkInsideStays",
                 "A\n\xEF\xBB\xBF"
                 "1",
                 "1",
                 1,
                 {Heading({"A"}), Row({"1",
                                       "\xEF\xBB\xBF"
                                       "1"})}},
        LoadCase{"ByteOrderMarkAlone", "\xEF\xBB\xBF", "0", 0, {Heading({})}}),
    [](const testing::TestParamInfo<LoadCase>& row) { return std::string(row.param.name); });

// Every non-empty column is its widest text plus 7; empty ones keep 64. The
// grid has not been drawn yet, so the text is measured in the default font of
// a new canvas, "MS Sans Serif" at 8 points, not in the grid's "Tahoma".
TEST(LoadDataFile, FitsTheColumnsInTheNewCanvasFontBeforeTheGridIsDrawn) {
  TempDir dir;
  Form form;
  LoadDataFile(form.grid, form.numRows, dir.Write("data.csv", "\"Date\"\n2014-01-02,,\n2014-01-03,,wide text here"));
  vcl::TCanvas& canvas = form.grid.Canvas();
  EXPECT_TRUE(canvas.Font().SameAs(fitted_widths::NewCanvasFont()));
  EXPECT_EQ(fitted_widths::ColumnWidths(form.grid),
            fitted_widths::FittedWidths(form.grid, fitted_widths::NewCanvasFont()));
  EXPECT_EQ(form.grid.ColWidths(0), canvas.TextWidth("Row #") + 7);
  EXPECT_EQ(form.grid.ColWidths(1), canvas.TextWidth("2014-01-03") + 7);
  EXPECT_EQ(form.grid.ColWidths(2), canvas.TextWidth(" ") + 7);  // only single spaces
  EXPECT_GT(canvas.TextWidth(" "), 0);
  EXPECT_EQ(form.grid.ColWidths(3), canvas.TextWidth("wide text here") + 7);
  for (int c = 4; c <= 6; ++c) EXPECT_EQ(form.grid.ColWidths(c), 64);
  EXPECT_EQ(form.grid.ColWidths(layout::kOutputColumn), canvas.TextWidth("Formula output") + 7);
}

// Fields of digits, points and minus signs, each with 16 bytes or more of
// the line after its start, as most fields of a large file have: a column's
// width is its widest text as measured, not its longest, nor the one with the
// most digits. Fonts mostly give all digits one advance, and their sums are
// then counted rather than looked up a byte at a time. Enough rows that the
// load measures the font's pairs of printable characters, and keeps the
// widths it sums as the fit's.
// Guards against: the widths summed during a load counting signs as digits, or missing a byte.
TEST(LoadDataFile, FitsFieldsOfDigitsAndSignsAsMeasured) {
  TempDir dir;
  Form form;
  const std::string tail = ",123456789012345678901234567890\n";
  std::string text = "\"Date\",\"Open\",\"High\",\"Low\"\n";
  for (int repeat = 0; repeat < 20000; ++repeat)
    for (const char* fields : {"1.1.1.1.1,-1-1-1,.,1234567890123456", "11111111,--------,1.,12345678901234567",
                               "2014-01-02,.,-9,0.5", "1,-9.75,8-,9999999999999999-"})
      text += std::string(fields) + tail;
  LoadDataFile(form.grid, form.numRows, dir.Write("data.csv", text));
  EXPECT_EQ(fitted_widths::ColumnWidths(form.grid),
            fitted_widths::FittedWidths(form.grid, fitted_widths::NewCanvasFont()));
}

// Once the grid has drawn its cells, its canvas holds the grid's font, and a
// fit measures in that.
TEST(FitColumnWidths, MeasuresInTheGridsFontOnceTheGridHasBeenDrawn) {
  TempDir dir;
  Form form;
  LoadDataFile(form.grid, form.numRows, dir.Write("data.csv", "\"Date\"\n2014-01-02,,\n2014-01-03,,wide text here"));
  const std::vector<int> loaded = fitted_widths::ColumnWidths(form.grid);
  form.host.SetBounds(0, 0, 600, 300);
  form.grid.SetBounds(0, 0, 600, 300);
  form.host.Widget()->show();
  ASSERT_TRUE(fitted_widths::GridHasDrawn(form.grid)) << "the grid has not been drawn";
  EXPECT_EQ(fitted_widths::ColumnWidths(form.grid), loaded) << "drawing fits nothing";
  FitColumnWidths(form.grid);
  EXPECT_EQ(fitted_widths::ColumnWidths(form.grid), fitted_widths::FittedWidths(form.grid, form.grid.Font()));
  EXPECT_EQ(form.grid.ColWidths(layout::kOutputColumn),
            fitted_widths::TextWidth(form.grid.Font(), "Formula output") + 7);
}

// Guards against: a missing data file clearing the grid or its row count before the error.
TEST(LoadDataFile, MissingFileChangesNothing) {
  Form form;
  const auto e =
      testing_support::Raised<vcl::EFOpenError>([&] { LoadDataFile(form.grid, form.numRows, "no-such-dir/qqqq.csv"); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message(), "Cannot open file no-such-dir/qqqq.csv");
  EXPECT_EQ(e->Details(), "No such file or directory");
  EXPECT_EQ(form.grid.RowCount(), 5);
  EXPECT_EQ(form.grid.FixedRows(), 1);
  EXPECT_EQ(form.numRows.Caption(), "222");
  EXPECT_EQ(GridCells(form.grid), std::vector<Cells>(5, Row({})));
  EXPECT_EQ(form.grid.ColWidths(0), 64);
}

// Guards against: a file longer than the grid holds loaded in part without a word.
TEST(LoadDataFile, RefusesMoreLinesThanTheGridHolds) {
  TempDir dir;
  Form form;
  form.grid.SetRowCapacity(3);
  const std::string name = dir.Write("long.csv", "A\n1\n2\n3\n");
  EXPECT_THROW_MSG(LoadDataFile(form.grid, form.numRows, name), vcl::EInvalidGridOperation,
                   "Cannot load file " + name + ": it has 4 lines, more than the 3 rows the grid can hold");
  EXPECT_EQ(form.grid.RowCount(), 5);
  EXPECT_EQ(form.numRows.Caption(), "222");
  EXPECT_EQ(GridCells(form.grid), std::vector<Cells>(5, Row({})));
  // Exactly the capacity loads.
  LoadDataFile(form.grid, form.numRows, dir.Write("fits.csv", "A\n1\n2\n"));
  EXPECT_EQ(form.grid.RowCount(), 3);
}

TEST(LoadDataFile, ReportsProgressFromNoLinesToAllOfThem) {
  TempDir dir;
  Form form;
  // Large enough to be built in several parts.
  const int lineCount = 4 * LoadProgressLines + 5;
  std::string bytes = "\"N\"\n";
  for (int i = 1; i < lineCount; ++i) bytes += std::to_string(1000000 + i) + "\n";
  std::vector<std::pair<int, int>> steps;
  const auto record = [&](int linesRead, int count) { steps.emplace_back(linesRead, count); };
  LoadDataFile(form.grid, form.numRows, dir.Write("data.csv", bytes), record);
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps.front(), std::make_pair(0, lineCount));
  EXPECT_EQ(steps.back(), std::make_pair(lineCount, lineCount));
  for (std::size_t i = 1; i < steps.size(); ++i) {
    EXPECT_GT(steps[i].first, steps[i - 1].first) << "step " << i;
    EXPECT_EQ(steps[i].second, lineCount) << "step " << i;
  }
  EXPECT_EQ(form.grid.RowCount(), lineCount);

  // A refused file reports nothing; an empty one that it is done.
  steps.clear();
  form.grid.SetRowCapacity(3);
  EXPECT_THROW(LoadDataFile(form.grid, form.numRows, dir.Write("long.csv", "A\n1\n2\n3\n"), record),
               vcl::EInvalidGridOperation);
  EXPECT_THROW(LoadDataFile(form.grid, form.numRows, "no-such-dir/qqqq.csv", record), vcl::EFOpenError);
  EXPECT_TRUE(steps.empty());
  LoadDataFile(form.grid, form.numRows, dir.Write("empty.csv", ""), record);
  EXPECT_EQ(steps, (std::vector<std::pair<int, int>>{{0, 0}}));
}

// Files the loader refuses, with the message and the grid and label as they
// were.
struct RefusalCase {
  const char* name;
  std::string bytes;
  std::string message;  // after "Cannot load file <name>: "
  friend void PrintTo(const RefusalCase& row, std::ostream* os) { *os << row.name; }
};

class Refusals : public testing::TestWithParam<RefusalCase> {};

// Guards against: a UTF-16, UTF-32 or zero-byte file loaded as garbage, or a refusal that changes the grid.
TEST_P(Refusals, ChangeNothing) {
  TempDir dir;
  Form form;
  form.grid.SetCells(2, 3, "before");
  const std::string name = dir.Write("data.csv", GetParam().bytes);
  EXPECT_THROW_MSG(LoadDataFile(form.grid, form.numRows, name), vcl::Exception,
                   "Cannot load file " + name + ": " + GetParam().message);
  EXPECT_EQ(form.grid.RowCount(), 5);
  EXPECT_EQ(form.grid.Cells(2, 3), "before");
  EXPECT_EQ(form.numRows.Caption(), "222");
}

INSTANTIATE_TEST_SUITE_P(
    LoadDataFile, Refusals,
    testing::Values(RefusalCase{"Utf16LittleEndian",
                                "\xFF\xFE"
                                "A\0,\0B\0\r\0\n\0"s,
                                "it is UTF-16 (little-endian) text; save it as UTF-8 or as single-byte text"},
                    RefusalCase{"Utf16BigEndian", "\xFE\xFF\0A\0,\0B"s,
                                "it is UTF-16 (big-endian) text; save it as UTF-8 or as single-byte text"},
                    RefusalCase{"Utf32LittleEndian",
                                "\xFF\xFE\0\0"
                                "A\0\0\0"s,
                                "it is UTF-32 (little-endian) text; save it as UTF-8 or as single-byte text"},
                    RefusalCase{"Utf32BigEndian", "\0\0\xFE\xFF\0\0\0A"s,
                                "it is UTF-32 (big-endian) text; save it as UTF-8 or as single-byte text"},
                    RefusalCase{"ZeroByteFirst", "\0A\n1\n"s, "it begins with a zero byte, so it holds no text"},
                    RefusalCase{"ZeroByteAfterByteOrderMark", "\xEF\xBB\xBF\0A"s,
                                "it begins with a zero byte, so it holds no text"},
                    RefusalCase{"MoreLinesThanTheGridHolds", std::string(100'000'001, '\n'),
                                "it has 100000001 lines, more than the 100000000 rows the grid can hold"}),
    [](const testing::TestParamInfo<RefusalCase>& row) { return std::string(row.param.name); });

struct SplitCase {
  const char* name;
  std::string text;
  std::string delimiter;
  std::vector<std::string> fields;
};

class SplitRules : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitRules, CutAtEveryDelimiter) {
  vcl::TStringList target;
  target.Add("replaced");
  SplitDelimited(target, GetParam().text, GetParam().delimiter);
  std::vector<std::string> fields;
  for (int i = 0; i < target.Count(); ++i) fields.push_back(target.Strings(i));
  EXPECT_EQ(fields, GetParam().fields);
  EXPECT_EQ(target.UpdateCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(SplitDelimited, SplitRules,
                         testing::Values(SplitCase{"Plain", "a,b", ",", {"a", "b"}},
                                         SplitCase{"EmptyText", "", ",", {""}},
                                         SplitCase{"DelimiterAtEnd", "a,", ",", {"a", ""}},
                                         SplitCase{"OnlyDelimiters", ",,", ",", {"", "", ""}},
                                         SplitCase{"LongDelimiter", "a::b:c::", "::", {"a", "b:c", ""}},
                                         SplitCase{"OverlapAtTheEnd", "a:", "::", {"a", ""}}),
                         [](const testing::TestParamInfo<SplitCase>& row) { return std::string(row.param.name); });

// A list whose Add fails on its third item.
class FailingList : public vcl::TStringList {
 public:
  int Add(const vcl::AnsiString& s) override {
    if (Count() == 2) throw vcl::EOutOfMemory();
    return TStringList::Add(s);
  }
};

// Guards against: a failed add leaving the list stuck in an update, or an empty delimiter looping forever.
TEST(SplitDelimited, EndsTheUpdateWhenAnAddFailsAndRefusesAnEmptyDelimiter) {
  FailingList target;
  EXPECT_THROW(SplitDelimited(target, "a,b,c,d", ","), vcl::EOutOfMemory);
  EXPECT_EQ(target.UpdateCount(), 0);
  EXPECT_EQ(target.Count(), 2);

  vcl::TStringList kept;
  kept.Add("kept");
  EXPECT_THROW(SplitDelimited(kept, "a,b", ""), vcl::Exception);
  EXPECT_EQ(kept.Count(), 1);
}

TEST(FitColumnWidths, LeavesAllEmptyColumnsAlone) {
  Form form;
  form.grid.SetColWidths(2, 50);
  form.grid.SetColWidths(3, 50);
  form.grid.SetCells(3, 4, "x");
  FitColumnWidths(form.grid);
  EXPECT_EQ(form.grid.ColWidths(2), 50);
  EXPECT_EQ(form.grid.ColWidths(3), form.grid.Canvas().TextWidth("x") + 7);
  EXPECT_EQ(form.grid.ColWidths(0), 64);
}

}  // namespace
