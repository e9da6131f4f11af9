// Firing a model: the column map, the arguments Predict receives, the texts
// written back, and every way a run can stop.

#include <cmath>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

#include "grid/layout.h"
#include "gui_support.h"
#include "model/firing.h"
#include "model/slices.h"
#include "model_fixture.h"
#include "rtl/format.h"

namespace {

using scripted::Value;
using Names = std::vector<std::string>;
using Texts = std::vector<std::string>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A window with an opened trading-strategy model whose inputs are `inputs`,
// and the grid filled with `rows`.
struct FireTest : ModelTest {
  FireTest(Names inputs, const std::vector<Texts>& rows) {
    server->SetInputs(std::move(inputs));
    window.FillGrid(rows);
    LoadModel(window.Controls(), "qqqq.md");
    EXPECT_TRUE(window.cmdFireVelvorn->Enabled());
    server->calls.clear();
  }

  const scripted::Call& PredictCall() {
    for (const scripted::Call& call : server->calls)
      if (call.member == "Predict") return call;
    throw std::runtime_error("Predict was not called");
  }
};

using layout::kEquityColumn;
using layout::kOutputColumn;
using layout::kSignalColumn;

// The heading row as the loader writes it over the example's fields.
const Texts kHeadings = [] {
  Texts headings{std::string(layout::kRowNumberHeading), "Date", "Open", "High", "Low", "Close", "Volume"};
  for (const std::string_view heading : layout::kResultHeadings) headings.emplace_back(heading);
  return headings;
}();

std::vector<Texts> ThreeBars() {
  return {kHeadings,
          {"1", "2020-01-02", "10", "12", "9", "11", "100"},
          {"2", "2020-01-03", "11", "13", "10", "12.5", "200"},
          {"3", "2020-01-06", "12", "12", "8", "9", "300"}};
}

TEST(FireModel, SendsTheMappedColumnsAndTheOpenPricesInOneCall) {
  FireTest test({"Close", "Volume"}, ThreeBars());
  test.server->predict.outputs = {{1.5, 1, 0}, {-2.25, -1, 3}, {7, 0, -1.5}};

  FireModel(*test.window.grid);

  EXPECT_EQ(test.server->CallNames(), (Names{"numinputs", "MissingValue", "innames", "innames", "Predict"}));
  const scripted::Call& predict = test.PredictCall();
  EXPECT_EQ(predict.flags, ole::DISPATCH_METHOD);
  ASSERT_EQ(predict.args.size(), 4u);
  EXPECT_EQ(predict.args[0].vt, ole::VT_I4 | ole::VT_BYREF);
  EXPECT_EQ(predict.args[0].value.integer, 3);
  for (int a = 1; a <= 3; ++a) EXPECT_EQ(predict.args[static_cast<std::size_t>(a)].vt, ole::VT_ARRAY | ole::VT_R8 | ole::VT_BYREF);
  EXPECT_EQ(predict.args[1].lowBounds, (std::vector<std::int32_t>{1, 1}));
  EXPECT_EQ(predict.args[1].counts, (std::vector<std::uint32_t>{3, 2}));
  EXPECT_EQ(predict.args[1].elements, (std::vector<double>{11, 12.5, 9, 100, 200, 300}));  // first index fastest
  EXPECT_EQ(predict.args[2].counts, (std::vector<std::uint32_t>{3, 3}));
  EXPECT_EQ(predict.args[2].elements, std::vector<double>(9, 0.0));  // zero-filled
  EXPECT_EQ(predict.args[3].counts, (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(predict.args[3].elements, (std::vector<double>{10, 11, 12}));

  EXPECT_EQ(test.window.Column(kOutputColumn), (Texts{"Formula output", "1.5", "-2.25", "7"}));
  EXPECT_EQ(test.window.Column(kSignalColumn), (Texts{"Signal", "Long", "Short", ""}));
  EXPECT_EQ(test.window.Column(kEquityColumn), (Texts{"Equity", "0", "3", "-1.5"}));
  EXPECT_EQ(vcl::Screen->Cursor(), vcl::crDefault);
}

struct OpenHeadingRow {
  const char* name;
  const char* heading;
};

class NotTheOpenColumn : public ::testing::TestWithParam<OpenHeadingRow> {};

TEST_P(NotTheOpenColumn, GivesThreeArgumentsAndEmptiesTheEquity) {
  std::vector<Texts> rows = ThreeBars();
  rows[0][2] = GetParam().heading;
  rows[1].resize(layout::kDataGridColumns);
  rows[1][kEquityColumn] = "kept";
  FireTest test({"Close"}, rows);
  test.server->predict.outputs = {{1, 1, 5}, {2, 1, 6}, {3, 1, 7}};

  FireModel(*test.window.grid);

  EXPECT_EQ(test.PredictCall().args.size(), 3u);
  EXPECT_EQ(test.window.Column(kEquityColumn), (Texts{"Equity", "", "", ""}));  // "kept" was not this run's
  EXPECT_EQ(test.window.Column(kOutputColumn), (Texts{"Formula output", "1", "2", "3"}));
}

INSTANTIATE_TEST_SUITE_P(Headings, NotTheOpenColumn,
                         ::testing::Values(OpenHeadingRow{"LowerCase", "open"}, OpenHeadingRow{"LeadingBlank", " Open"},
                                           OpenHeadingRow{"TrailingBlank", "Open "}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(FireModel, TheLeftmostOfEqualHeadingsCounts) {
  std::vector<Texts> rows = ThreeBars();
  rows[0][4] = "Open";   // a second "Open" right of column 2
  rows[0][6] = "Close";  // a second "Close" right of column 5
  FireTest test({"Close"}, rows);

  FireModel(*test.window.grid);

  const scripted::Call& predict = test.PredictCall();
  EXPECT_EQ(predict.args[1].elements, (std::vector<double>{11, 12.5, 9}));
  EXPECT_EQ(predict.args[3].elements, (std::vector<double>{10, 11, 12}));
}

TEST(FireModel, AnInputNamedRowNumberReadsTheRowNumbers) {
  FireTest test({"Row #"}, ThreeBars());

  FireModel(*test.window.grid);

  EXPECT_EQ(test.PredictCall().args[1].elements, (std::vector<double>{1, 2, 3}));
}

TEST(FireModel, AnInputMatchingNoHeadingStopsBeforePredictWithTheGridUnchanged) {
  FireTest test({"Close", "Adj Close"}, ThreeBars());
  const Texts before = test.window.Column(kOutputColumn);

  try {
    FireModel(*test.window.grid);
    FAIL() << "expected the unmatched input to stop the run";
  } catch (const vcl::Exception& failure) {
    EXPECT_EQ(failure.Message(), "The model input \"Adj Close\" matches no column heading.");
  }
  EXPECT_EQ(test.server->CallNames(), (Names{"numinputs", "MissingValue", "innames", "innames"}));
  EXPECT_EQ(test.window.Column(kOutputColumn), before);
  EXPECT_EQ(vcl::Screen->Cursor(), vcl::crDefault);
}

TEST(FireModel, AnInputNamedSignalReadsWhatAnEarlierRunWrote) {
  FireTest test({"Close"}, ThreeBars());
  test.server->predict.outputs = {{1, 1, 0}, {2, 0, 0}, {3, 0, 0}};
  FireModel(*test.window.grid);
  EXPECT_EQ(test.window.grid->Cells(kSignalColumn, 1), "Long");

  test.server->SetInputs({"Signal"});
  EXPECT_THROW(FireModel(*test.window.grid), ole::EVariantTypeCastError);
}

struct BadCellRow {
  const char* name;
  int col;
  const char* text;
  const char* secondLine;
};

class UnconvertibleCell : public ::testing::TestWithParam<BadCellRow> {};

// The box's first line is the conversion's own text, as callers compare it;
// the second names the cell.
TEST_P(UnconvertibleCell, StopsTheRunBeforePredictWithTheGridUnchanged) {
  std::vector<Texts> rows = ThreeBars();
  rows[2][static_cast<std::size_t>(GetParam().col)] = GetParam().text;
  FireTest test({"High", "Close"}, rows);
  vcl::Screen->SetCursor(vcl::crDefault);

  try {
    FireModel(*test.window.grid);
    FAIL() << "expected a conversion failure";
  } catch (const ole::EVariantTypeCastError& failure) {
    EXPECT_EQ(failure.Message(),
              std::string("Could not convert variant of type (String) into type (Double)\n") + GetParam().secondLine);
  }
  EXPECT_EQ(test.server->CallNames(), (Names{"numinputs", "MissingValue", "innames", "innames"}));
  EXPECT_EQ(test.window.Column(kOutputColumn), (Texts{"Formula output", "", "", ""}));
  EXPECT_EQ(vcl::Screen->Cursor(), vcl::crDefault);
}

INSTANTIATE_TEST_SUITE_P(
    Cells, UnconvertibleCell,
    ::testing::Values(BadCellRow{"EmptyField", 5, " ", "Row 2, column \"Close\": \" \" is not a number."},
                      BadCellRow{"EmptyCell", 3, "", "Row 2, column \"High\": the cell is empty."},
                      BadCellRow{"Word", 5, "n/a", "Row 2, column \"Close\": \"n/a\" is not a number."},
                      BadCellRow{"OpenColumn", 2, " ", "Row 2, column \"Open\": \" \" is not a number."},
                      BadCellRow{"GermanDecimal", 5, "12,5", "Row 2, column \"Close\": \"12,5\" is not a number."},
                      BadCellRow{"ControlBytesAndLength", 3, "\x01" "2345678901234567890123456789012345678901234",
                                 "Row 2, column \"High\": \"?234567890123456789012345678901234567890...\" is not a "
                                 "number."}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(FireModel, ANumberBeyondADoubleIsAnOverflow) {
  std::vector<Texts> rows = ThreeBars();
  rows[1][5] = "1e999";
  FireTest test({"Close"}, rows);

  try {
    FireModel(*test.window.grid);
    FAIL() << "expected an overflow";
  } catch (const ole::EVariantOverflowError& failure) {
    EXPECT_EQ(failure.Message(),
              "Overflow while converting variant of type (String) into type (Double)\n"
              "Row 1, column \"Close\": \"1e999\" is beyond the range of a number.");
  }
}

// Large grids are read on several threads, in slices of rows; whichever
// slice finds its bad cell first, the failure is the one that reading cell
// after cell would meet first: row after row, input after input (not column
// after column), and the "Open" cells only after all inputs.
struct FirstFailureRow {
  const char* name;
  std::vector<std::tuple<int, int, const char*>> cells;  // (col, row, text)
  const char* secondLine;
};

class ManyRows : public ::testing::TestWithParam<FirstFailureRow> {};

constexpr int kManyRows = 70000;  // a few slices of rows

std::vector<Texts> ManyBars() {
  std::vector<Texts> rows{kHeadings};
  for (int r = 1; r <= kManyRows; ++r) {
    const std::string n = std::to_string(r);
    rows.push_back({n, "2020-01-02", n + ".5", "1", "2", "-" + n, "7"});
  }
  return rows;
}

TEST_P(ManyRows, TheFirstBadCellInReadingOrderStopsTheRun) {
  std::vector<Texts> rows = ManyBars();
  for (const auto& [col, row, text] : GetParam().cells) rows[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)] = text;
  FireTest test({"Close", "High"}, rows);

  try {
    FireModel(*test.window.grid);
    FAIL() << "expected a conversion failure";
  } catch (const ole::EVariantError& failure) {
    const std::string& message = failure.Message();
    EXPECT_EQ(message.substr(message.find('\n') + 1), GetParam().secondLine);
  }
  EXPECT_EQ(test.server->CallNames(), (Names{"numinputs", "MissingValue", "innames", "innames"}));
  EXPECT_EQ(test.window.grid->Cells(kOutputColumn, 1), "");
}

INSTANTIATE_TEST_SUITE_P(
    Slices, ManyRows,
    ::testing::Values(
        FirstFailureRow{"EarlierRowInALaterInput", {{3, 60000, "x"}, {5, 65000, "y"}, {3, 20000, "z"}},
                        "Row 20000, column \"High\": \"z\" is not a number."},
        FirstFailureRow{"FirstInputBeforeAColumnToItsLeft", {{3, 40000, "left"}, {5, 40000, "1e999"}},
                        "Row 40000, column \"Close\": \"1e999\" is beyond the range of a number."},
        FirstFailureRow{"InputsBeforeOpen", {{2, 3, "early"}, {5, 69999, ""}},
                        "Row 69999, column \"Close\": the cell is empty."},
        FirstFailureRow{"OpenInRowOrder", {{2, 50000, "b"}, {2, 30000, "a"}},
                        "Row 30000, column \"Open\": \"a\" is not a number."},
        FirstFailureRow{"LastRow", {{3, kManyRows, "last"}}, "Row 70000, column \"High\": \"last\" is not a number."}),
    [](const auto& row) { return std::string(row.param.name); });

// Read in slices and written in blocks, every row gets what reading and
// writing it alone gives; read on as many threads as the machine has, on a
// few, or on the calling one alone.
class ManyRowsOnThreads : public ::testing::TestWithParam<int> {};

TEST_P(ManyRowsOnThreads, AreReadAndWrittenAsOneByOne) {
  std::optional<model::ScopedSliceThreads> limit;
  if (GetParam() > 0) limit.emplace(static_cast<std::size_t>(GetParam()));
  FireTest test({"Close", "High"}, ManyBars());
  for (int r = 1; r <= kManyRows; ++r) {
    const double x = r;
    test.server->predict.outputs.push_back({r % 5 == 0 ? -99.0 : x / 3, static_cast<double>(r % 3) - 1, -x * 1e-7});
  }
  test.server->Answer("MissingValue", Value::R8(-99));

  FireModel(*test.window.grid);

  const scripted::Call& predict = test.PredictCall();
  const std::vector<double>& inputs = predict.args[1].elements;
  const std::vector<double>& open = predict.args[3].elements;
  ASSERT_EQ(inputs.size(), 2u * kManyRows);
  ASSERT_EQ(open.size(), static_cast<std::size_t>(kManyRows));
  const vcl::TStringGrid& grid = *test.window.grid;
  for (int r = 1; r <= kManyRows; ++r) {
    const auto k = static_cast<std::size_t>(r - 1);
    ASSERT_EQ(inputs[k], -r) << r;
    ASSERT_EQ(inputs[k + kManyRows], 1) << r;
    ASSERT_EQ(open[k], r + 0.5) << r;
    const std::array<double, 3>& o = test.server->predict.outputs[k];
    ASSERT_EQ(grid.Cells(kOutputColumn, r), r % 5 == 0 ? "*" : vcl::FloatToStrGeneral(o[0])) << r;
    ASSERT_EQ(grid.Cells(kSignalColumn, r), r % 3 == 2 ? "Long" : r % 3 == 0 ? "Short" : "") << r;
    ASSERT_EQ(grid.Cells(kEquityColumn, r), vcl::FloatToStrGeneral(o[2])) << r;
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, ManyRowsOnThreads, ::testing::Values(0, 1, 3),
                         [](const auto& row) { return row.param == 0 ? std::string("All") : "Only" + std::to_string(row.param); });

TEST(FireModel, WritesTheMarkerAsAStarAndSignalsOnlyForExactlyOneOrMinusOne) {
  FireTest test({"Close"}, {kHeadings, {"1"}, {"2"}, {"3"}, {"4"}, {"5"}, {"6"}, {"7"}});
  for (int r = 1; r <= 7; ++r) {
    test.window.grid->SetCells(2, r, "1");  // the open prices
    test.window.grid->SetCells(5, r, "1");
  }
  for (int r = 1; r <= 7; ++r) test.window.grid->SetCells(kSignalColumn, r, "old");
  test.server->Answer("MissingValue", Value::I4(-99));  // an integer marker matches -99.0
  test.server->predict.outputs = {{-99, 1, 0},   {0, -1, 0},       {kNaN, 0.5, 0}, {kInf, 2, 0},
                                  {-kInf, 0, 0}, {-0.0, kNaN, 0},  {-99.000001, 0.9999999, 0}};

  FireModel(*test.window.grid);

  EXPECT_EQ(test.window.Column(kOutputColumn), (Texts{"Formula output", "*", "0", "NAN", "INF", "-INF", "0", "-99.000001"}));
  EXPECT_EQ(test.window.Column(kSignalColumn), (Texts{"Signal", "Long", "Short", "", "", "", "", ""}));
}

// A second run leaves nothing of the first beside its own results: no signal
// where it gives none, no equity when it has no "Open" column. Rows it does
// not write (the server lowered the count) keep the first run's results whole.
TEST(FireModel, ASecondRunLeavesNoResultOfTheFirstInTheRowsItWrites) {
  std::vector<Texts> rows = ThreeBars();
  for (std::size_t r = 1; r < rows.size(); ++r) rows[r].resize(layout::kDataGridColumns);
  rows[2][kSignalColumn] = "field";
  FireTest test({"Close"}, rows);
  vcl::TStringGrid& grid = *test.window.grid;
  test.server->predict.outputs = {{1, 1, 10}, {2, 0.5, 20}, {3, -1, 30}};
  FireModel(grid);
  ASSERT_EQ(test.window.Column(kSignalColumn), (Texts{"Signal", "Long", "", "Short"}));
  ASSERT_EQ(test.window.Column(kEquityColumn), (Texts{"Equity", "10", "20", "30"}));

  grid.SetCells(2, 0, "open");  // no "Open" column in the second run
  test.server->calls.clear();
  test.server->predict.outputs = {{4, 0, 99}, {5, 2, 99}, {6, 0, 99}};
  test.server->predict.rowsAfter = 2;
  FireModel(grid);

  EXPECT_EQ(test.PredictCall().args.size(), 3u);
  EXPECT_EQ(test.window.Column(kOutputColumn), (Texts{"Formula output", "4", "5", "3"}));
  EXPECT_EQ(test.window.Column(kSignalColumn), (Texts{"Signal", "", "", "Short"}));
  EXPECT_EQ(test.window.Column(kEquityColumn), (Texts{"Equity", "", "", "30"}));
}

TEST(FireModel, AMarkerOfZeroTurnsAZeroOutputIntoAStar) {
  FireTest test({"Close"}, ThreeBars());
  test.server->Answer("MissingValue", Value::R8(0));
  test.server->predict.outputs = {{0, 0, 0}, {1, 0, 0}, {-0.0, 0, 0}};

  FireModel(*test.window.grid);

  EXPECT_EQ(test.window.Column(kOutputColumn), (Texts{"Formula output", "*", "1", "*"}));
}

TEST(FireModel, WritesAsManyRowsAsTheServerLeavesInTheCount) {
  FireTest test({"Close"}, ThreeBars());
  test.server->predict.outputs = {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
  test.server->predict.rowsAfter = 2;

  FireModel(*test.window.grid);

  EXPECT_EQ(test.window.Column(kOutputColumn), (Texts{"Formula output", "1", "2", ""}));
}

struct BeyondRow {
  const char* name;
  std::optional<std::int32_t> rowsAfter;
  std::optional<std::int32_t> replaceOutputRows;
};

class RowsBeyondTheOutputs : public ::testing::TestWithParam<BeyondRow> {};

TEST_P(RowsBeyondTheOutputs, FailAtTheFirstSuchRowWithTheRowsBeforeWritten) {
  FireTest test({"Close"}, ThreeBars());
  test.server->predict.outputs = {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
  test.server->predict.rowsAfter = GetParam().rowsAfter;
  test.server->predict.replaceOutputRows = GetParam().replaceOutputRows;

  try {
    FireModel(*test.window.grid);
    FAIL() << "expected a bad index";
  } catch (const ole::EVariantBadIndexError& failure) {
    EXPECT_EQ(failure.Message(), "Variant array index out of bounds");
  }
  const Texts column = test.window.Column(kOutputColumn);
  EXPECT_EQ(column[1], "1");
  EXPECT_EQ(column[3], GetParam().replaceOutputRows ? "" : "3");
  EXPECT_EQ(vcl::Screen->Cursor(), vcl::crDefault);
}

INSTANTIATE_TEST_SUITE_P(Servers, RowsBeyondTheOutputs,
                         ::testing::Values(BeyondRow{"RaisedCount", 4, std::nullopt}, BeyondRow{"SmallerArray", std::nullopt, 2}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(FireModel, AFailingPredictWritesNothing) {
  FireTest test({"Close"}, ThreeBars());
  test.server->Raise("Predict", "Rows must be positive.");

  try {
    FireModel(*test.window.grid);
    FAIL() << "expected the server's exception";
  } catch (const ole::EOleException& failure) {
    EXPECT_EQ(failure.Message(), "Rows must be positive");
  }
  EXPECT_EQ(test.window.Column(kOutputColumn), (Texts{"Formula output", "", "", ""}));
  EXPECT_EQ(vcl::Screen->Cursor(), vcl::crDefault);
}

TEST(FireModel, AHeadingOnlyGridStillCallsPredictWithEmptyArrays) {
  FireTest test({"Close"}, {kHeadings});

  FireModel(*test.window.grid);

  const scripted::Call& predict = test.PredictCall();
  EXPECT_EQ(predict.args[0].value.integer, 0);
  EXPECT_EQ(predict.args[1].counts, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(predict.args[2].counts, (std::vector<std::uint32_t>{0, 3}));
}

TEST(FireModel, NoInputsGiveAnEmptySecondDimension) {
  FireTest test({}, ThreeBars());

  FireModel(*test.window.grid);

  EXPECT_EQ(test.server->CallNames(), (Names{"numinputs", "MissingValue", "Predict"}));
  EXPECT_EQ(test.PredictCall().args[1].counts, (std::vector<std::uint32_t>{3, 0}));
}

TEST(FireModel, ANegativeInputCountIsARangeErrorBeforeAnyName) {
  FireTest test({"Close"}, ThreeBars());
  test.server->Answer("numinputs", Value::I4(-1));

  try {
    FireModel(*test.window.grid);
    FAIL() << "expected a range error";
  } catch (const vcl::ERangeError& failure) {
    EXPECT_EQ(failure.Message(), "Range check error");
  }
  EXPECT_EQ(test.server->CallNames(), (Names{"numinputs", "MissingValue"}));
}

TEST(FireModel, RefitsTheResultColumns) {
  FireTest test({"Close"}, ThreeBars());
  test.server->predict.outputs = {{123456.78, 1, 0}, {1, 1, 0}, {1, 1, 0}};
  vcl::TStringGrid& grid = *test.window.grid;
  grid.SetColWidths(kOutputColumn, 5);

  FireModel(grid);

  EXPECT_EQ(grid.ColWidths(kOutputColumn), grid.Canvas().TextWidth("Formula output") + 7);
}

}  // namespace
