// The text rules of the application object: its title and the default report.

#include <gtest/gtest.h>

#include "vcl/forms.h"

namespace {

// One row of a table: the name only labels a failure, the input goes to the function under test,
// and expected is compared byte for byte.
struct TextCase {
  const char* name;
  vcl::AnsiString input;
  vcl::AnsiString expected;
};

// The directory has to go before the cut at the first dot: cutting "/home/a.b/Tool" first would
// leave "/home/a" and give "a", not "Tool". Lower case applies from the second character on, so
// "VELVORN.EXE" gives "Velvorn".
TEST(ApplicationTitle, FollowsTheExecutableName) {
  const TextCase cases[] = {
      {"plain name", "velvorn_example", "velvorn_example"},
      {"directory and extension dropped", "/opt/bin/Project1.exe", "Project1"},
      {"all capitals", "/usr/bin/VELVORN.EXE", "Velvorn"},
      {"cut at the first dot", "My.Tool.v2", "My"},
      {"dot in the directory only", "/home/a.b/Tool", "Tool"},
      {"first character kept as it is", "vELVORN", "velvorn"},
      {"starts with a dot", "/x/.hidden", ""},
      {"empty", "", ""},
      {"non-ASCII bytes untouched", "\xC9TUDE.exe", "\xC9tude"},
  };
  for (const TextCase& c : cases) {
    // Names the row in a failure message; EXPECT_EQ doesn't stop the loop, so the later rows still
    // run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vcl::TitleFromExeName(c.input), c.expected);
  }
}

// The last character's code must be compared as unsigned: \xE9 is 233, above 46, but as a signed
// char it would be -23 and get no full stop.
TEST(DefaultReport, AppendsAFullStopAfterCharactersAboveIt) {
  const TextCase cases[] = {
      {"letter", "Cannot open file qqqq.csv", "Cannot open file qqqq.csv."},
      {"digit", "Error 42", "Error 42."},
      {"slash (code 47)", "a/", "a/."},
      {"full stop itself (46)", "Done.", "Done."},
      {"hyphen (45)", "x-", "x-"},
      {"closing parenthesis (41)", "(OLE error)", "(OLE error)"},
      {"exclamation mark (33)", "Stop!", "Stop!"},
      {"blank (32)", "trailing ", "trailing "},
      {"empty", "", ""},
      {"Latin-1 letter above 127", "caf\xE9", "caf\xE9."},
      {"cell failure, ends with ')'", "Could not convert variant of type (String) into type (Double)",
       "Could not convert variant of type (String) into type (Double)"},
      // Only the last character counts: a line break inside is text like any other.
      {"several lines, the last ending in a letter", "a\nb", "a\nb."},
      {"several lines, the last ending in ')'", "a\nc)", "a\nc)"},
      {"ends with a line break (10)", "a\n", "a\n"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vcl::ReportText(c.input), c.expected);
  }
}

}  // namespace
