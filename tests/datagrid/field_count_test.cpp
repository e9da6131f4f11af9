// The widest line's fields, counted in parts: lines that cross the parts'
// borders, line ends of every kind, and a file saved with its results.

#include "datagrid/load/field_count.h"

#include <string>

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

TEST(FieldCount, AFileSavedWithItsResultsKeepsThemOutOfTheDataFields) {
  testing_support::ScratchDirectory dir("field_count");
  EXPECT_EQ(load::DataFieldsOf(dir.Write("saved.csv", "Date,Open,Adj,Formula output,Signal,Equity\n1,2,3,4,Long,5\n")),
            3);
  EXPECT_EQ(load::DataFieldsOf(dir.Write("quoted.csv", "\"Date\",\"Formula output\",\"Signal\",\"Equity\"\r\n")), 1);
  EXPECT_EQ(load::DataFieldsOf(dir.Write("plain.csv", "Date,Open,Signal,Equity\n")), 4);
}

}  // namespace
