// The widest line's fields, counted in parts: lines that cross the parts'
// borders, line ends of every kind, and a file saved with its results.

#include "datagrid/load/field_count.h"

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace {

struct CountCase {
  const char* name;
  std::string bytes;
  int fields;
};

TEST(FieldCount, CountsTheWidestLineWhereverItLies) {
  testing_support::ScratchDirectory dir("field_count");
  const std::string filler(700'000, 'x');  // the file runs over several parts of a megabyte
  const std::string wide = "a" + std::string(40, ',') + "b";
  const std::vector<CountCase> cases = {
      {"empty", "", 1},
      {"one line without a break", "a,b,c", 3},
      {"CR, LF and CR LF", "a,b\r\na,b,c,d\ra\n", 4},
      {"a wide line across the parts' borders", "h1,h2\n" + filler + "\n" + filler + wide + filler + "\n" + "x\n", 41},
      {"the widest at the very end", filler + "\n" + filler + filler + "," + filler + ",", 3},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load::WidestLineFields(dir.Write("data.csv", c.bytes)), c.fields);
  }
}

// Guards against: commas or breaks miscounted where they fall on the edges of
// the blocks the scan reads at once.
TEST(FieldCount, AWideLineCountsTheSameAtEveryOffset) {
  testing_support::ScratchDirectory dir("field_count");
  for (const char* ending : {"\n", "\r\n", "\r"}) {
    for (std::size_t offset = 0; offset < 140; ++offset) {
      SCOPED_TRACE(std::string("offset ") + std::to_string(offset) + ", ending " + (ending[0] == '\r' ? "CR" : "LF"));
      // Short lines before and after, the wide one of 70 fields (commas in a
      // row, then one in each pair of bytes) starting `offset` bytes in.
      std::string bytes = std::string(offset, 'x') + ending + ",,,";
      for (int i = 0; i < 30; ++i) bytes += ",";
      for (int i = 0; i < 36; ++i) bytes += "y,";
      bytes += ending + std::string(offset % 7, ',') + ending + std::string(200, 'z') + ",";
      EXPECT_EQ(load::WidestLineFields(dir.Write("data.csv", bytes)), 70);
    }
  }
}

TEST(FieldCount, AFileSavedWithItsResultsKeepsThemOutOfTheDataFields) {
  testing_support::ScratchDirectory dir("field_count");
  EXPECT_EQ(load::DataFieldsOf(dir.Write("saved.csv", "Date,Open,Adj,Formula output,Signal,Equity\n1,2,3,4,Long,5\n")),
            3);
  EXPECT_EQ(load::DataFieldsOf(dir.Write("quoted.csv", "\"Date\",\"Formula output\",\"Signal\",\"Equity\"\r\n")), 1);
  EXPECT_EQ(load::DataFieldsOf(dir.Write("plain.csv", "Date,Open,Signal,Equity\n")), 4);
}

}  // namespace
