// Firing a model: the column map, the arguments Predict receives, the texts
// written back, and every way a run can stop.

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

#include <QApplication>
#include <QCursor>

#include <gtest/gtest.h>

#include "datagrid/columnwidths.h"
#include "datagrid/layout.h"
#include "gui_support.h"
#include "model/firing.h"
#include "model/slices.h"
#include "model_fixture.h"
#include "rtl/format.h"
#include "tests/support/expect_failure.h"
#include "tests/support/scoped_processors.h"
#include "vcl/system.h"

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

// The three bars with fields of the data file in the signal and equity
// columns, which a run keeps where it gives no result.
std::vector<Texts> ThreeBarsWithResultFields() {
  std::vector<Texts> rows = ThreeBars();
  for (std::size_t r = 1; r < rows.size(); ++r) {
    rows[r].resize(layout::kDataGridColumns);
    rows[r][kSignalColumn] = "keep8";
    rows[r][kEquityColumn] = "keep9";
  }
  return rows;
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
  for (int a = 1; a <= 3; ++a)
    EXPECT_EQ(predict.args[static_cast<std::size_t>(a)].vt, ole::VT_ARRAY | ole::VT_R8 | ole::VT_BYREF);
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

TEST_P(NotTheOpenColumn, GivesThreeArgumentsAndLeavesTheEquityAlone) {
  std::vector<Texts> rows = ThreeBarsWithResultFields();
  rows[0][2] = GetParam().heading;
  rows[3][kEquityColumn] = "";
  FireTest test({"Close"}, rows);
  test.server->predict.outputs = {{1, 1, 5}, {2, 0, 6}, {3, -1, 7}};

  FireModel(*test.window.grid);

  EXPECT_EQ(test.PredictCall().args.size(), 3u);
  EXPECT_EQ(test.window.Column(kOutputColumn), (Texts{"Formula output", "1", "2", "3"}));
  EXPECT_EQ(test.window.Column(kSignalColumn), (Texts{"Signal", "Long", "keep8", "Short"}));
  EXPECT_EQ(test.window.Column(kEquityColumn), (Texts{"Equity", "keep9", "keep9", ""}));
}

INSTANTIATE_TEST_SUITE_P(Headings, NotTheOpenColumn,
                         ::testing::Values(OpenHeadingRow{"LowerCase", "open"}, OpenHeadingRow{"LeadingBlank", " Open"},
                                           OpenHeadingRow{"TrailingBlank", "Open "}),
                         [](const auto& row) { return std::string(row.param.name); });

// With an "Open" column the equity of every row is written; the signal only
// where it is exactly 1 or -1.
// Guards against: signal cells overwritten where the server's signal is neither 1 nor -1.
TEST(FireModel, KeepsTheSignalFieldWhereTheSignalIsNeitherOneNorMinusOne) {
  FireTest test({"Close"}, ThreeBarsWithResultFields());
  test.server->predict.outputs = {{1, 0, 5}, {2, 0.5, 6}, {3, 1, 7}};

  FireModel(*test.window.grid);

  EXPECT_EQ(test.PredictCall().args.size(), 4u);
  EXPECT_EQ(test.window.Column(kSignalColumn), (Texts{"Signal", "keep8", "keep8", "Long"}));
  EXPECT_EQ(test.window.Column(kEquityColumn), (Texts{"Equity", "5", "6", "7"}));
}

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

// Guards against: an input with no column of its name sending the wrong column to the server.
TEST(FireModel, AnInputMatchingNoHeadingStopsBeforePredictWithTheGridUnchanged) {
  FireTest test({"Close", "Adj Close"}, ThreeBars());
  const Texts before = test.window.Column(kOutputColumn);

  EXPECT_THROW_MSG(FireModel(*test.window.grid), vcl::Exception,
                   "The model input \"Adj Close\" matches no column heading.");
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
  const char* details;
};

class UnconvertibleCell : public ::testing::TestWithParam<BadCellRow> {};

// The message is the conversion's own text alone (the default report adds no
// full stop after its ")"); the details name the cell.
// Guards against: a cell that is no number sent as zero, or the grid left half-written, without naming the cell.
TEST_P(UnconvertibleCell, StopsTheRunBeforePredictWithTheGridUnchanged) {
  std::vector<Texts> rows = ThreeBars();
  rows[2][static_cast<std::size_t>(GetParam().col)] = GetParam().text;
  FireTest test({"High", "Close"}, rows);
  vcl::Screen->SetCursor(vcl::crDefault);

  const auto failure = testing_support::Raised<ole::EVariantTypeCastError>([&] { FireModel(*test.window.grid); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->Message(), "Could not convert variant of type (String) into type (Double)");
  EXPECT_EQ(failure->Details(), GetParam().details);
  EXPECT_EQ(vcl::ReportText(failure->Message()), failure->Message());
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
                      BadCellRow{"ControlBytesAndLength", 3,
                                 "\x01"
                                 "2345678901234567890123456789012345678901234",
                                 "Row 2, column \"High\": \"?234567890123456789012345678901234567890...\" is not a "
                                 "number."}),
    [](const auto& row) { return std::string(row.param.name); });

// Guards against: a number beyond a double's range sent as infinity instead of refused as an overflow.
TEST(FireModel, ANumberBeyondADoubleIsAnOverflow) {
  std::vector<Texts> rows = ThreeBars();
  rows[1][5] = "1e999";
  FireTest test({"Close"}, rows);

  const auto failure = testing_support::Raised<ole::EVariantOverflowError>([&] { FireModel(*test.window.grid); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->Message(), "Overflow while converting variant of type (String) into type (Double)");
  EXPECT_EQ(failure->Details(), "Row 1, column \"Close\": \"1e999\" is beyond the range of a number.");
}

// Large grids are read on several threads, in slices of rows; whichever
// slice finds its bad cell first, the failure is the one that reading cell
// after cell would meet first: row after row, input after input (not column
// after column), and the "Open" cells only after all inputs.
struct FirstFailureRow {
  const char* name;
  std::vector<std::tuple<int, int, const char*>> cells;  // (col, row, text)
  const char* details;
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

// Guards against: the error naming a later bad cell than the first when the rows are read on several threads.
TEST_P(ManyRows, TheFirstBadCellInReadingOrderStopsTheRun) {
  std::vector<Texts> rows = ManyBars();
  for (const auto& [col, row, text] : GetParam().cells)
    rows[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)] = text;
  FireTest test({"Close", "High"}, rows);

  const auto failure = testing_support::Raised<ole::EVariantError>([&] { FireModel(*test.window.grid); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->Message().find('\n'), std::string::npos);
  EXPECT_EQ(failure->Details(), GetParam().details);
  EXPECT_EQ(test.server->CallNames(), (Names{"numinputs", "MissingValue", "innames", "innames"}));
  EXPECT_EQ(test.window.grid->Cells(kOutputColumn, 1), "");
}

INSTANTIATE_TEST_SUITE_P(
    Slices, ManyRows,
    ::testing::Values(
        FirstFailureRow{"EarlierRowInALaterInput",
                        {{3, 60000, "x"}, {5, 65000, "y"}, {3, 20000, "z"}},
                        "Row 20000, column \"High\": \"z\" is not a number."},
        FirstFailureRow{"FirstInputBeforeAColumnToItsLeft",
                        {{3, 40000, "left"}, {5, 40000, "1e999"}},
                        "Row 40000, column \"Close\": \"1e999\" is beyond the range of a number."},
        FirstFailureRow{
            "InputsBeforeOpen", {{2, 3, "early"}, {5, 69999, ""}}, "Row 69999, column \"Close\": the cell is empty."},
        FirstFailureRow{
            "OpenInRowOrder", {{2, 50000, "b"}, {2, 30000, "a"}}, "Row 30000, column \"Open\": \"a\" is not a number."},
        FirstFailureRow{"LastRow", {{3, kManyRows, "last"}}, "Row 70000, column \"High\": \"last\" is not a number."}),
    [](const auto& row) { return std::string(row.param.name); });

// Read in slices and written in blocks, every row gets what reading and
// writing it alone gives; read and written on as many threads as the machine
// has, on a few, or on the calling one alone. The signal and equity fields of
// the data file stay where the run gives no signal, and the equity in every
// row of a run without an "Open" column; the refit measures them too.
class ManyRowsOnThreads : public ::testing::TestWithParam<std::tuple<int, bool>> {};

// Guards against: rows read or written on several threads giving other cells than reading them one by one.
TEST_P(ManyRowsOnThreads, AreReadAndWrittenAsOneByOne) {
  const auto [threads, withOpen] = GetParam();
  std::optional<model::ScopedSliceThreads> limit;
  if (threads > 0) limit.emplace(static_cast<std::size_t>(threads));
  std::vector<Texts> rows = ManyBars();
  if (!withOpen) rows[0][2] = "open";
  // Fields in some rows' result columns, one of them wider than any result.
  const std::string wide = "a field wider than any result text";
  const auto signalField = [&](int r) { return r == 4000 ? wide : r % 7 == 0 ? "" : "keep8." + std::to_string(r); };
  const auto equityField = [&](int r) { return r == 7 ? wide : r % 2 == 0 ? "" : "keep9." + std::to_string(r); };
  for (int r = 1; r <= kManyRows; ++r) {
    Texts& row = rows[static_cast<std::size_t>(r)];
    row.resize(layout::kDataGridColumns);
    row[kSignalColumn] = signalField(r);
    row[kEquityColumn] = equityField(r);
  }
  FireTest test({"Close", "High"}, rows);
  vcl::TStringGrid& grid = *test.window.grid;
  FitColumnWidths(grid);  // widths known before, as after a load: the block keeps them
  for (int r = 1; r <= kManyRows; ++r) {
    const double x = r;
    test.server->predict.outputs.push_back({r % 5 == 0 ? -99.0 : x / 3, static_cast<double>(r % 3) - 1, -x * 1e-7});
  }
  test.server->Answer("MissingValue", Value::R8(-99));

  {
    const testing_support::ScopedProcessors processors(threads);
    FireModel(grid);
  }

  const scripted::Call& predict = test.PredictCall();
  const std::vector<double>& inputs = predict.args[1].elements;
  ASSERT_EQ(inputs.size(), 2u * kManyRows);
  ASSERT_EQ(predict.args.size(), withOpen ? 4u : 3u);
  std::vector<int> widest(layout::kDataGridColumns, 0);
  for (int r = 0; r <= kManyRows; ++r)
    for (int c = kOutputColumn; c <= kEquityColumn; ++c)
      widest[static_cast<std::size_t>(c)] =
          std::max(widest[static_cast<std::size_t>(c)], grid.Canvas().TextWidth(grid.Cells(c, r)));
  for (int r = 1; r <= kManyRows; ++r) {
    const auto k = static_cast<std::size_t>(r - 1);
    ASSERT_EQ(inputs[k], -r) << r;
    ASSERT_EQ(inputs[k + kManyRows], 1) << r;
    if (withOpen) {
      ASSERT_EQ(predict.args[3].elements[k], r + 0.5) << r;
    }
    const std::array<double, 3>& o = test.server->predict.outputs[k];
    ASSERT_EQ(grid.Cells(kOutputColumn, r), r % 5 == 0 ? "*" : vcl::FloatToStrGeneral(o[0])) << r;
    ASSERT_EQ(grid.Cells(kSignalColumn, r), r % 3 == 2 ? "Long" : r % 3 == 0 ? "Short" : signalField(r)) << r;
    ASSERT_EQ(grid.Cells(kEquityColumn, r), withOpen ? vcl::FloatToStrGeneral(o[2]) : equityField(r)) << r;
  }
  ASSERT_EQ(kManyRows % 3, 1);  // row 4000 keeps its field
  for (int c = kOutputColumn; c <= kEquityColumn; ++c)
    EXPECT_EQ(grid.ColWidths(c), widest[static_cast<std::size_t>(c)] + 7) << c;
  EXPECT_EQ(grid.ColWidths(kSignalColumn), grid.Canvas().TextWidth(wide) + 7);
}

INSTANTIATE_TEST_SUITE_P(Threads, ManyRowsOnThreads, ::testing::Combine(::testing::Values(0, 1, 3), ::testing::Bool()),
                         [](const auto& row) {
                           const int threads = std::get<0>(row.param);
                           return (threads == 0 ? std::string("All") : "Only" + std::to_string(threads)) +
                                  (std::get<1>(row.param) ? "WithOpen" : "WithoutOpen");
                         });

TEST(FireModel, WritesTheMarkerAsAStarAndSignalsOnlyForExactlyOneOrMinusOne) {
  FireTest test({"Close"}, {kHeadings, {"1"}, {"2"}, {"3"}, {"4"}, {"5"}, {"6"}, {"7"}});
  for (int r = 1; r <= 7; ++r) {
    test.window.grid->SetCells(2, r, "1");  // the open prices
    test.window.grid->SetCells(5, r, "1");
  }
  for (int r = 1; r <= 7; ++r) test.window.grid->SetCells(kSignalColumn, r, "old");
  test.server->Answer("MissingValue", Value::I4(-99));  // an integer marker matches -99.0
  test.server->predict.outputs = {{-99, 1, 0},
                                  {0, -1, 0},
                                  {kNaN, 0.5, 0},
                                  {kInf, 2, 0},
                                  {-kInf, 0, 0},
                                  {-0.0, kNaN, 0},
                                  {-99.000001, 0.9999999, 0}};

  FireModel(*test.window.grid);

  EXPECT_EQ(test.window.Column(kOutputColumn),
            (Texts{"Formula output", "*", "0", "NAN", "INF", "-INF", "0", "-99.000001"}));
  EXPECT_EQ(test.window.Column(kSignalColumn), (Texts{"Signal", "Long", "Short", "old", "old", "old", "old", "old"}));
}

// A second run writes its own results and keeps the first's where it gives
// none: the signals it gives neither 1 nor -1 for, the equity of every row
// when it has no "Open" column. Rows it does not write (the server lowered
// the count) keep the first run's results whole.
// Guards against: a second run wiping the first run's results where it writes none of its own.
TEST(FireModel, ASecondRunKeepsTheFirstsResultsWhereItGivesNone) {
  std::vector<Texts> rows = ThreeBars();
  for (std::size_t r = 1; r < rows.size(); ++r) rows[r].resize(layout::kDataGridColumns);
  rows[2][kSignalColumn] = "field";
  FireTest test({"Close"}, rows);
  vcl::TStringGrid& grid = *test.window.grid;
  test.server->predict.outputs = {{1, 1, 10}, {2, 0.5, 20}, {3, -1, 30}};
  FireModel(grid);
  ASSERT_EQ(test.window.Column(kSignalColumn), (Texts{"Signal", "Long", "field", "Short"}));
  ASSERT_EQ(test.window.Column(kEquityColumn), (Texts{"Equity", "10", "20", "30"}));

  grid.SetCells(2, 0, "open");  // no "Open" column in the second run
  test.server->calls.clear();
  test.server->predict.outputs = {{4, 0, 99}, {5, -1, 99}, {6, 1, 99}};
  test.server->predict.rowsAfter = 2;
  FireModel(grid);

  EXPECT_EQ(test.PredictCall().args.size(), 3u);
  EXPECT_EQ(test.window.Column(kOutputColumn), (Texts{"Formula output", "4", "5", "3"}));
  EXPECT_EQ(test.window.Column(kSignalColumn), (Texts{"Signal", "Long", "Short", "Short"}));
  EXPECT_EQ(test.window.Column(kEquityColumn), (Texts{"Equity", "10", "20", "30"}));
}

// Rows the grid takes one by one (an output array that the server replaced
// by one not from 1, which only the checked access reads) follow the same
// rule as those written in bulk.
// Guards against: rows from an output array the server replaced written otherwise than rows written in bulk.
TEST(FireModel, RowsWrittenOneByOneKeepTheSameCells) {
  for (const bool withOpen : {true, false}) {
    SCOPED_TRACE(withOpen);
    std::vector<Texts> rows = ThreeBarsWithResultFields();
    if (!withOpen) rows[0][2] = "open";
    FireTest test({"Close"}, rows);
    test.server->predict.outputs = {{1, 1, 5}, {-999, 0, 6}, {3, -1, 7}};
    test.server->predict.replaceOutputRows = 3;
    test.server->predict.replaceOutputLowBound = 0;

    FireModel(*test.window.grid);

    EXPECT_EQ(test.window.Column(kOutputColumn), (Texts{"Formula output", "1", "*", "3"}));
    EXPECT_EQ(test.window.Column(kSignalColumn), (Texts{"Signal", "Long", "keep8", "Short"}));
    EXPECT_EQ(test.window.Column(kEquityColumn),
              withOpen ? (Texts{"Equity", "5", "6", "7"}) : (Texts{"Equity", "keep9", "keep9", "keep9"}));
  }
}

TEST(FireModel, AMarkerOfZeroTurnsAZeroOutputIntoAStar) {
  FireTest test({"Close"}, ThreeBars());
  test.server->Answer("MissingValue", Value::R8(0));
  test.server->predict.outputs = {{0, 0, 0}, {1, 0, 0}, {-0.0, 0, 0}};

  FireModel(*test.window.grid);

  EXPECT_EQ(test.window.Column(kOutputColumn), (Texts{"Formula output", "*", "1", "*"}));
}

// Guards against: rows past the count the server leaves written with stale or unread outputs.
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

// Guards against: rows beyond the server's outputs read past the end of its arrays.
TEST_P(RowsBeyondTheOutputs, FailAtTheFirstSuchRowWithTheRowsBeforeWritten) {
  FireTest test({"Close"}, ThreeBars());
  test.server->predict.outputs = {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
  test.server->predict.rowsAfter = GetParam().rowsAfter;
  test.server->predict.replaceOutputRows = GetParam().replaceOutputRows;

  EXPECT_THROW_MSG(FireModel(*test.window.grid), ole::EVariantBadIndexError, "Variant array index out of bounds");
  const Texts column = test.window.Column(kOutputColumn);
  EXPECT_EQ(column[1], "1");
  EXPECT_EQ(column[3], GetParam().replaceOutputRows ? "" : "3");
  EXPECT_EQ(vcl::Screen->Cursor(), vcl::crDefault);
}

INSTANTIATE_TEST_SUITE_P(Servers, RowsBeyondTheOutputs,
                         ::testing::Values(BeyondRow{"RaisedCount", 4, std::nullopt},
                                           BeyondRow{"SmallerArray", std::nullopt, 2}),
                         [](const auto& row) { return std::string(row.param.name); });

// Guards against: a failed Predict leaving part of its results in the grid.
TEST(FireModel, AFailingPredictWritesNothing) {
  FireTest test({"Close"}, ThreeBars());
  test.server->Raise("Predict", "Rows must be positive.");

  EXPECT_THROW_MSG(FireModel(*test.window.grid), ole::EOleException, "Rows must be positive");
  EXPECT_EQ(test.window.Column(kOutputColumn), (Texts{"Formula output", "", "", ""}));
  EXPECT_EQ(vcl::Screen->Cursor(), vcl::crDefault);
}

// Guards against: a grid without data rows crashing on empty arrays or skipping the server's call.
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

// Guards against: a negative input count from the server used as a size before it is checked.
TEST(FireModel, ANegativeInputCountIsARangeErrorBeforeAnyName) {
  FireTest test({"Close"}, ThreeBars());
  test.server->Answer("numinputs", Value::I4(-1));

  EXPECT_THROW_MSG(FireModel(*test.window.grid), vcl::ERangeError, "Range check error");
  EXPECT_EQ(test.server->CallNames(), (Names{"numinputs", "MissingValue"}));
}

// The screen-wide cursor as the user sees it: the facade's value and the
// shape of Qt's override cursor over all windows (none: the normal one).
struct SeenCursor {
  vcl::TCursor cursor = vcl::crDefault;
  std::optional<Qt::CursorShape> shape;
  bool operator==(const SeenCursor&) const = default;
};

void PrintTo(const SeenCursor& seen, std::ostream* out) {
  *out << "cursor " << seen.cursor << ", Qt " << (seen.shape ? std::to_string(*seen.shape) : "none");
}

SeenCursor CursorNow() {
  const QCursor* overridden = QApplication::overrideCursor();
  return {vcl::Screen->Cursor(), overridden ? std::optional(overridden->shape()) : std::nullopt};
}

const SeenCursor kBusy{vcl::crHourGlass, Qt::WaitCursor};
const SeenCursor kNormal{vcl::crDefault, std::nullopt};

struct CursorRow {
  const char* name;
  std::function<void(FireTest&)> arrange;
  Names calls;  // the server calls the run makes, each seeing the busy cursor
  bool fails;
};

void PrintTo(const CursorRow& row, std::ostream* out) { *out << row.name; }

class CursorOfAFire : public ::testing::TestWithParam<CursorRow> {};

// The busy cursor shows from the run's start, over every server call, Predict
// among them, and the normal one is back after it, however it ended.
// Guards against: the busy cursor left showing after a run that failed, or gone during a slow server call.
TEST_P(CursorOfAFire, IsBusyDuringTheRunAndNormalAfter) {
  FireTest test({"Close"}, ThreeBars());
  test.server->predict.outputs = {{1, 1, 0}, {2, -1, 0}, {3, 0, 0}};
  GetParam().arrange(test);
  std::vector<std::pair<std::string, SeenCursor>> seen;
  test.server->onCall = [&seen](const scripted::Call& call) { seen.emplace_back(call.member, CursorNow()); };
  ASSERT_EQ(CursorNow(), kNormal);

  bool failed = false;
  try {
    FireModel(*test.window.grid);
  } catch (const vcl::Exception&) {
    failed = true;
  }
  test.server->onCall = nullptr;

  EXPECT_EQ(failed, GetParam().fails);
  std::vector<std::pair<std::string, SeenCursor>> expected;
  for (const std::string& member : GetParam().calls) expected.emplace_back(member, kBusy);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(CursorNow(), kNormal);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CursorOfAFire,
    ::testing::Values(
        CursorRow{"Success", [](FireTest&) {}, {"numinputs", "MissingValue", "innames", "Predict"}, false},
        CursorRow{"FailingPredict",
                  [](FireTest& test) { test.server->Raise("Predict", "Rows must be positive."); },
                  {"numinputs", "MissingValue", "innames", "Predict"},
                  true},
        CursorRow{"UnconvertibleCell",
                  [](FireTest& test) { test.window.grid->SetCells(5, 2, "n/a"); },
                  {"numinputs", "MissingValue", "innames"},
                  true},
        CursorRow{"RowBeyondTheOutputs",
                  [](FireTest& test) { test.server->predict.rowsAfter = 4; },
                  {"numinputs", "MissingValue", "innames", "Predict"},
                  true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(FireModel, RefitsTheResultColumns) {
  FireTest test({"Close"}, ThreeBars());
  test.server->predict.outputs = {{123456.78, 1, 0}, {1, 1, 0}, {1, 1, 0}};
  vcl::TStringGrid& grid = *test.window.grid;
  grid.SetColWidths(kOutputColumn, 5);

  FireModel(grid);

  EXPECT_EQ(grid.ColWidths(kOutputColumn), grid.Canvas().TextWidth("Formula output") + 7);
}

}  // namespace
