// Opened files read with quoted fields: the fields and records of a table of
// byte fixtures, the refusals that name the line, records across the parts of
// a file large enough to be cut, and the start-up rules left as they were.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "datagrid/layout.h"
#include "datagrid/loader.h"
#include "tests/support/data_grid_form.h"
#include "tests/support/expect_failure.h"
#include "tests/support/scratch_dir.h"
#include "vcl/forms.h"
#include "vcl/stdctrls.h"
#include "vcl/stringgrid/stringgrid.h"
#include "vcl/system.h"

namespace {

using Cells = std::vector<std::string>;

// The label's caption is one that no load gives, so that a load that fails
// can be seen to leave it.
struct Form : testing_support::DataGridForm {
  Form() { numRows.SetCaption("222"); }
};

std::vector<Cells> GridCells(const vcl::TStringGrid& grid) {
  std::vector<Cells> rows;
  for (int r = 0; r < grid.RowCount(); ++r) {
    Cells row;
    for (int c = 0; c < grid.ColCount(); ++c) row.push_back(grid.Cells(c, r));
    rows.push_back(row);
  }
  return rows;
}

// A row of the example's ten columns: the row number (or heading) then the
// data fields.
Cells Row(std::string number, Cells fields) {
  Cells row{std::move(number)};
  row.insert(row.end(), fields.begin(), fields.end());
  row.resize(layout::kDataGridColumns);
  return row;
}

Cells Heading(Cells fields) {
  Cells row = Row(std::string(layout::kRowNumberHeading), std::move(fields));
  for (int k = 0; k < layout::kResultColumns; ++k)
    row[static_cast<std::size_t>(layout::kFirstResultColumn + k)] =
        layout::kResultHeadings[static_cast<std::size_t>(k)];
  return row;
}

struct QuotedCase {
  const char* name;
  std::string bytes;
  std::vector<Cells> cells;
};

TEST(OpenedFile, ReadsQuotedFieldsAndRecordsThatRunOverLines) {
  testing_support::ScratchDirectory dir("quoted_load");
  const std::vector<QuotedCase> cases = {
      {"a comma inside quotes", "H,I\n\"a,b\",c\n", {Heading({"H", "I"}), Row("1", {"a,b", "c"})}},
      {"a doubled quote is one", "H\n\"say \"\"hi\"\"\",\"\"\"\"\n", {Heading({"H"}), Row("1", {"say \"hi\"", "\""})}},
      {"line breaks inside quotes, LF and CR LF",
       "H,I\r\n\"one\ntwo\",x\r\n\"3\r\n4\",\"\r\"\r\nlast,y",
       {Heading({"H", "I"}), Row("1", {"one\ntwo", "x"}), Row("2", {"3\r\n4", "\r"}), Row("3", {"last", "y"})}},
      {"a heading in quotes, as the example's, and plain lines",
       "\"Date\",\"\",Open\n1,2,3\n",
       {Heading({"Date", " ", "Open"}), Row("1", {"1", "2", "3"})}},
      {"a quoted heading", "\"Da,te\",\"O\"\"pen\"\n1,2\n", {Heading({"Da,te", "O\"pen"}), Row("1", {"1", "2"})}},
      {"empty fields, quoted or not, and a missing one",
       "H,I,J\n\"\",,x\n1\n",
       {Heading({"H", "I", "J"}), Row("1", {" ", " ", "x"}), Row("2", {"1"})}},
      {"a quote inside an unquoted field stays", "H\nab\"c,d\"\n", {Heading({"H"}), Row("1", {"ab\"c", "d\""})}},
      {"quoted commas make no more columns",
       "H\n\"a,b,c,d,e,f,g,h,i\"\n",
       {Heading({"H"}), Row("1", {"a,b,c,d,e,f,g,h,i"})}},
  };
  for (const QuotedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Form form;
    LoadDataFile(form.grid, form.numRows, dir.Write("data.csv", c.bytes), {}, FileKind::kOpened);
    EXPECT_EQ(GridCells(form.grid), c.cells);
    EXPECT_EQ(form.numRows.Caption(), std::to_string(c.cells.size() - 1));
  }
}

// Guards against: a broken quote swallowing the rest of the file into one cell, or a half-built grid; and the
// text after a zero byte, or the fields beyond the grid's last column, left out without a word.
TEST(OpenedFile, RefusesABrokenQuoteAZeroByteOrTooManyFieldsNamingWhyAndChangesNothing) {
  using namespace std::string_literals;
  testing_support::ScratchDirectory dir("quoted_load");
  const std::string commas(layout::kMostDataFields, ',');
  const std::string tooWide = "its widest line has " + std::to_string(layout::kMostDataFields + 1) +
                              " fields, more than the " + std::to_string(layout::kMostDataFields) +
                              " the grid can hold";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"H\n1,\"abc\n2,3\n", "line 2 has a quote that is never closed"},
      {"H\n1,2\n\"ab\"c,3\n", "line 3 has text after the closing quote of a field"},
      {"H\n\"a\nb\",\"c\" \n", "line 3 has text after the closing quote of a field"},
      {"H\n1,2\n3\0,4\n5\n"s, "line 3 holds a zero byte, which text does not"},
      {"H\r\n1\r\n\0"s, "line 3 holds a zero byte, which text does not"},
      {"H\n\"a\nb\",1\n\0"s, "line 4 holds a zero byte, which text does not"},
      {"H\n1" + commas + "\n", tooWide},
      {"H\n\"q\"" + commas + "\n", tooWide},
  };
  for (const auto& [bytes, what] : cases) {
    SCOPED_TRACE(what);
    Form form;
    const std::vector<Cells> before = GridCells(form.grid);
    const std::string name = dir.Write("broken.csv", bytes);
    EXPECT_THROW_MSG(LoadDataFile(form.grid, form.numRows, name, {}, FileKind::kOpened), vcl::EStreamError,
                     "Cannot load file " + name + ": " + what);
    EXPECT_EQ(GridCells(form.grid), before);
    EXPECT_EQ(form.numRows.Caption(), "222");
  }
  // As many fields as the grid can hold are all shown, and so are a saved
  // file's, whose results come after them.
  const std::string most = "1" + commas.substr(1);  // kMostDataFields fields
  const std::string results = ",Formula output,Signal,Equity";
  for (const std::string& bytes :
       {"H\n" + most + "\n", "H" + commas.substr(1) + results + "\n" + most + ",o,Long,1\n"}) {
    Form form;
    LoadDataFile(form.grid, form.numRows, dir.Write("wide.csv", bytes), {}, FileKind::kOpened);
    EXPECT_EQ(form.grid.ColCount(), layout::ColumnsForFields(layout::kMostDataFields));
  }
}

// Guards against: parts cut inside a quoted field, and rows counted by lines rather than records.
TEST(OpenedFile, RecordsAcrossThePartsOfALargeFileComeWholeAndCountOnce) {
  testing_support::ScratchDirectory dir("quoted_load");
  // Plain lines first, whose parts take the plain path, then records whose
  // quoted fields, with line breaks and commas, take most of their bytes, so
  // that the parts' borders fall inside them.
  std::string bytes = "N,Text\n";
  std::vector<Cells> rows = {Heading({"N", "Text"})};
  // (Of the eleven borders of this file's parts, nine fall inside quotes.)
  constexpr int kPlain = 20'000, kQuoted = 30'000;
  const std::string pad(150, 'y');
  for (int i = 1; i <= kPlain + kQuoted; ++i) {
    const std::string n = std::to_string(i);
    if (i <= kPlain) {
      bytes += n + ",plain text of the line " + n + "\n";
      rows.push_back(Row(n, {n, "plain text of the line " + n}));
    } else if (i == kPlain + 10) {
      // A quote inside an unquoted field, which leaves an odd count of
      // quotes before every later border.
      bytes += n + ",a \" stays\n";
      rows.push_back(Row(n, {n, "a \" stays"}));
    } else {
      const std::string text = "first, of " + n + "\n" + pad + "\nsecond \"" + n + "\"\r\nthird";
      bytes += n + ",\"first, of " + n + "\n" + pad + "\nsecond \"\"" + n + "\"\"\r\nthird\"\n";
      rows.push_back(Row(n, {n, text}));
    }
  }
  ASSERT_GT(bytes.size(), std::size_t{6} << 20);
  std::string unquoted = bytes;
  unquoted[bytes.find("\" stays")] = ' ';
  // Without that quote, and with it.
  for (const std::string& file : {unquoted, bytes}) {
    SCOPED_TRACE(file == bytes ? "with a quote in an unquoted field" : "without");
    rows[kPlain + 10][2] = file == bytes ? "a \" stays" : "a   stays";
    Form form;
    std::pair<int, int> last;
    LoadDataFile(
        form.grid, form.numRows, dir.Write("large.csv", file),
        [&](int done, int count) {
          last = {done, count};
        },
        FileKind::kOpened);
    EXPECT_EQ(form.numRows.Caption(), std::to_string(kPlain + kQuoted));
    EXPECT_EQ(last, std::make_pair(kPlain + kQuoted + 1, kPlain + kQuoted + 1));
    EXPECT_TRUE(GridCells(form.grid) == rows);
  }
}

// Guards against: the columns counted from other lines than the file's own,
// wherever the widest one lies, with and without quotes.
TEST(OpenedFile, GetsAColumnForEachFieldOfItsWidestRecord) {
  testing_support::ScratchDirectory dir("quoted_load");
  const std::string filler(60, 'x');
  std::string plain = "A,B\n";
  for (int i = 0; i < 40'000; ++i) plain += filler + "\n";
  const std::string wide = "w" + std::string(19, ',') + "z\n";  // 20 fields
  const std::string tail = plain.substr(4);
  for (const bool quoted : {false, true}) {
    SCOPED_TRACE(quoted ? "with quotes" : "without");
    const std::string bytes = plain + wide + (quoted ? "\"q,\nq\",x\n" : "") + tail;
    Form form;
    LoadDataFile(form.grid, form.numRows, dir.Write("wide.csv", bytes), {}, FileKind::kOpened);
    ASSERT_EQ(form.grid.ColCount(), layout::ColumnsForFields(20));
    EXPECT_EQ(form.grid.Cells(20, 40'001), "z");
    EXPECT_EQ(form.grid.Cells(21, 0), layout::kResultHeadings[0]);
  }
  // A file saved with its results keeps them in the result columns.
  Form form;
  LoadDataFile(form.grid, form.numRows,
               dir.Write("saved.csv",
                         "\"Da,te\",B,C,D,E,F,G,Formula output,Signal,Equity\n"
                         "\"1,5\",2,3,4,5,6,7,8,Long,9\n"),
               {}, FileKind::kOpened);
  ASSERT_EQ(form.grid.ColCount(), layout::ColumnsForFields(7));
  EXPECT_EQ(form.grid.Cells(1, 1), "1,5");
  EXPECT_EQ(form.grid.Cells(layout::FirstResultColumn(form.grid.ColCount()) + 1, 1), "Long");
}

// Guards against: the start-up file taking the quoted rules.
TEST(StartUpFile, KeepsQuotesInItsDataAndCutsAtEveryComma) {
  testing_support::ScratchDirectory dir("quoted_load");
  Form form;
  LoadDataFile(form.grid, form.numRows, dir.Write("qqqq.csv", "\"H\",\"I\"\n\"a,b\",\"c\"\"\"\n"));
  EXPECT_EQ(GridCells(form.grid), (std::vector<Cells>{Heading({"H", "I"}), Row("1", {"\"a", "b\"", "\"c\"\"\""})}));
}

}  // namespace
