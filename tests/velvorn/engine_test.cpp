// The block interpreter must give exactly what muparser's own bulk mode gives,
// for every kind of instruction, on awkward values, in one chunk or many.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>

#include "velvorn/model.h"
#include "velvorn/model_file.h"

namespace velvorn {
namespace {

// A failed step is only recorded with EXPECT, so the function still returns, possibly with a null
// model. That is why callers check the pointer with ASSERT_TRUE before using it.
std::unique_ptr<Model> Build(const std::string& text) {
  ParseResult parsed = ParseModelText(text);
  EXPECT_EQ(parsed.status, OpenStatus::Opened) << parsed.message;
  OpenStatus status{};
  std::string message;
  auto model = Model::Compile(parsed.source, status, message);
  EXPECT_EQ(status, OpenStatus::Opened) << message;
  return model;
}

// Comparing bytes tells 0.0 from -0.0, which == would call equal. Two NaNs count as the same
// whatever their sign and payload bits.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

struct Results {
  // Three columns one after the other, each as long as the input: output, signal, equity. With 257
  // rows, element 300 is row 43 of the signals, counting from 0.
  std::vector<double> out;
  std::vector<double> equity;
};

// Three inputs a, b, c over `rows` rows with zeros, negatives, NaN and infinities mixed in.
class Columns {
 public:
  // The fixed seed gives the same rows on each run, so a reported mismatch can be reproduced.
  // Input i occupies the elements from i * rows up to (i + 1) * rows.
  explicit Columns(std::size_t rows) : rows_(rows), data_(3 * rows), open_(rows) {
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> value(-5, 5);
    const double specials[] = {
        0.0, -0.0, 1.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 2.5};
    // About one element in nine is a special value. The rest are rounded to quarters, for example
    // 1.37 * 4 = 5.48, rounded to 5, gives 1.25. So few distinct values make ties between columns
    // common, which the comparisons, min and max need. Small negatives such as -0.1 round to -0.0.
    for (std::size_t i = 0; i < data_.size(); ++i)
      data_[i] = (random() % 9 == 0) ? specials[random() % 7] : std::round(value(random) * 4) / 4;
    // The prices are a random walk with steps between -5 and 5, so they stay finite and the equity
    // column is compared on ordinary numbers.
    double price = 100;
    for (double& p : open_) p = price += value(random);
  }
  Results Predict(const Model& model, Engine engine, unsigned threads) const {
    // The buffer starts at 42 so that an element one engine writes and the other skips shows up as
    // a difference.
    Results run{std::vector<double>(3 * rows_, 42.0), {}};
    PredictColumns columns;
    columns.rows = rows_;
    // Inputs are bound by position, in the order the model declares them. The model may have at
    // most three, because data_ holds no more columns.
    for (int i = 0; i < model.NumInputs(); ++i) columns.inputs.push_back(data_.data() + i * rows_);
    columns.output = run.out.data();
    columns.signal = run.out.data() + rows_;
    columns.equity = run.out.data() + 2 * rows_;
    columns.open = open_.data();
    model.Predict(columns, engine, threads);
    return run;
  }

 private:
  std::size_t rows_;
  std::vector<double> data_;
  std::vector<double> open_;
};

// Each formula may use only a, b and c, the inputs that the test's model text declares. The bare
// constant and the bare variable are there because they contain no operator at all.
const char* const kFormulas[] = {
    "a + b * 2 - c / 3",
    "a^2 + b^3 - c^4 + a^b",
    "2 * a * b + 1",
    "-a + -(b - c)",
    "3",
    "c",
    "_pi * a + _e",
    "sin(a) * cos(b) + tan(c / 10)",
    "abs(a) + sqrt(abs(b)) + ln(abs(c) + 1) + log10(abs(a) + 1) + exp(b / 10)",
    "min(a, b, c) + max(a, b) + sum(a, b, c, 1) + avg(a, b, c, a, b, c)",
    // Signed zeros show through the division, and whether a NaN wins.
    "1 / min(a, b) - 1 / max(c, a) + 1 / min(-0, a, 0) + 1 / max(0, b, -0) + min(c) * max(a, b, c, a)",
    "sign(b) * rint(a)",
    "a > b ? a : (b < c ? b : c)",
    "a == b || b != c && c >= 0",
    "a <= b ? (c > 0 ? 1 : -1) : (a < 0 ? a * 2 : b / 0)",
    "(a + b) * (a - b) / (c + 0.5)",
};

TEST(VectorEngine, MatchesMuparserBulkModeBitForBit) {
  // One row is the smallest call. 257 is prime, so blocks of 2 to 256 rows cannot divide it evenly
  // and a partial block is left at the end. 70000 rows give four threads something to share.
  for (const std::size_t rows : {std::size_t{1}, std::size_t{257}, std::size_t{70000}}) {
    const Columns columns(rows);
    for (const char* formula : kFormulas) {
      SCOPED_TRACE(std::string(formula) + " over " + std::to_string(rows) + " rows");
      // Both rules read `output`, so the signal column depends on the formula too, and a wrong
      // result can show in more than one column.
      auto model = Build(std::string("velvorn model 1\nkind = trading strategy\ninput a\ninput b\ninput c\n") +
                         "formula = " + formula +
                         "\nlong = output > a && b > 0\nshort = output < c\n"
                         "missing = -7\n");
      ASSERT_TRUE(model);
      // This establishes that the block interpreter accepts the formula, so that the comparison
      // below really sets two engines against each other.
      ASSERT_TRUE(model->Vectorised());
      const Results bulk = columns.Predict(*model, Engine::Bulk, 1);
      // Both runs are held against the same single-threaded bulk result, so how the rows are
      // divided among threads must not change a bit.
      for (unsigned threads : {1u, 4u}) {
        const Results vector = columns.Predict(*model, Engine::Vector, threads);
        // The count rises only on a mismatch, because && skips the increment otherwise. Just the
        // first three are printed, since 70000 rows make 210000 elements.
        std::size_t mismatches = 0;
        for (std::size_t i = 0; i < bulk.out.size(); ++i)
          if (!SameBits(bulk.out[i], vector.out[i]) && mismatches++ < 3)
            ADD_FAILURE() << "element " << i << ": bulk " << bulk.out[i] << ", vector " << vector.out[i] << " (threads "
                          << threads << ")";
      }
    }
  }
}

// The example model over the example data, both engines on the same columns.
TEST(VectorEngine, TheExampleModelGivesWhatMuparserGivesBitForBit) {
  std::ifstream modelFile(VELVORN_EXAMPLES "/qqqq.md");
  std::ifstream dataFile(VELVORN_EXAMPLES "/qqqq.csv");
  ASSERT_TRUE(modelFile && dataFile);
  std::stringstream modelText;
  modelText << modelFile.rdbuf();
  auto model = Build(modelText.str());
  ASSERT_TRUE(model);
  ASSERT_TRUE(model->Vectorised());

  // The data's columns by heading (the headings are quoted, the values not).
  std::string line;
  std::getline(dataFile, line);
  std::vector<std::string> headings;
  // The stream holds its own copy of the heading row, so the loop can reuse `line` for each field.
  for (std::stringstream fields(line); std::getline(fields, line, ',');) {
    std::erase(line, '"');
    headings.push_back(line);
  }
  std::map<std::string, std::vector<double>> data;
  // A field that is empty or absent is read as 0 by strtod, so each row adds one value to each
  // column and the columns stay equally long.
  while (std::getline(dataFile, line)) {
    std::stringstream fields(line);
    for (const std::string& heading : headings) {
      std::string field;
      std::getline(fields, field, ',');
      data[heading].push_back(std::strtod(field.c_str(), nullptr));
    }
  }
  const std::size_t rows = data["Open"].size();
  ASSERT_GT(rows, 2000u);

  // Looking up a heading the data lacks creates an empty column. The size check stops the test
  // here, before a pointer to too few rows reaches Predict.
  for (int i = 0; i < model->NumInputs(); ++i)
    ASSERT_EQ(data[model->InputHeading(i)].size(), rows) << model->InputHeading(i);
  auto run = [&](Engine engine) {
    std::vector<double> out(3 * rows, 42.0);
    PredictColumns columns;
    columns.rows = rows;
    for (int i = 0; i < model->NumInputs(); ++i) columns.inputs.push_back(data[model->InputHeading(i)].data());
    columns.output = out.data();
    columns.signal = out.data() + rows;
    columns.equity = out.data() + 2 * rows;
    columns.open = data["Open"].data();
    model->Predict(columns, engine, 4);
    return out;
  };
  const std::vector<double> bulk = run(Engine::Bulk);
  const std::vector<double> vector = run(Engine::Vector);
  for (std::size_t i = 0; i < bulk.size(); ++i)
    ASSERT_TRUE(SameBits(bulk[i], vector[i]))
        << "row " << i % rows << ", column " << i / rows << ": bulk " << bulk[i] << ", vector " << vector[i];
}

// A call with more arguments than the block interpreter takes goes to muparser's bulk mode.
// Guards against: a call with more arguments than the block interpreter takes overrunning it or giving wrong results.
TEST(VectorEngine, WideExpressionsFallBackToBulkMode) {
  // The loop adds 99 arguments to the first, so the call has 100 and the result is 100 * a: 2.5
  // gives 250. The closing parenthesis comes with the model text below.
  std::string formula = "sum(a";
  for (int i = 1; i < 100; ++i) formula += ", a";
  auto model = Build("velvorn model 1\nkind = prediction\ninput a\nformula = " + formula + ")\n");
  ASSERT_TRUE(model);
  EXPECT_FALSE(model->Vectorised());
  std::vector<double> a{1, 2.5, -3};
  std::vector<double> out(9, 0);
  PredictColumns columns;
  columns.rows = 3;
  columns.inputs = {a.data()};
  columns.output = out.data();
  // No column is set for the last three elements, so they must keep their starting 0.
  columns.signal = out.data() + 3;
  model->Predict(columns);
  EXPECT_EQ(out, (std::vector<double>{100, 250, -300, 0, 0, 0, 0, 0, 0}));
}

// Guards against: a NaN or infinite output written as a number instead of the marker.
TEST(VectorEngine, OutputsAreMarkerOrFiniteAndSignalsAreWholeSteps) {
  const Columns columns(5000);
  auto model = Build(
      "velvorn model 1\nkind = trading strategy\ninput a\ninput b\ninput c\n"
      "formula = a / b\nlong = output\nshort = c\nmissing = -7\n");
  const Results run = columns.Predict(*model, Engine::Automatic, 0);
  for (std::size_t r = 0; r < 5000; ++r) {
    const double output = run.out[r];
    const double signal = run.out[5000 + r];
    ASSERT_TRUE(std::isfinite(output)) << r;
    ASSERT_TRUE(signal == 1 || signal == 0 || signal == -1) << r;
    if (output == -7) {
      ASSERT_EQ(signal, 0) << "a missing output gives no signal, row " << r;
    }
  }
}

// A signal in row r takes its position at the open of row r + 1, and 0 keeps the position held. In
// "long then reversed" the long starts at 11 and gains 2 at 13. The reversal comes at 12, leaving
// 1, and the short loses 3 at 15, ending at -2. After a NaN price the move from 11 to 14 is not
// made up later.
TEST(Equity, FollowsTheSignalFromTheNextOpen) {
  struct Case {
    const char* name;
    std::vector<double> signal;
    std::vector<double> open;
    std::vector<double> equity;
  } cases[] = {
      {"one row", {1}, {10}, {0}},
      {"flat before the first signal", {0, 0, 1, 0, 0}, {10, 12, 11, 15, 14}, {0, 0, 0, 0, -1}},
      {"long then reversed", {1, 0, -1, 0, 0}, {10, 11, 13, 12, 15}, {0, 0, 2, 1, -2}},
      {"a repeated signal keeps the position", {-1, -1, -1, 0}, {5, 4, 2, 3}, {0, 0, 2, 1}},
      {"a price that is not a number adds nothing",
       {1, 0, 0, 0},
       {10, 11, std::numeric_limits<double>::quiet_NaN(), 14},
       {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from 99 shows a row left unwritten, including the first, whose equity must be set
    // to 0.
    std::vector<double> equity(c.signal.size(), 99);
    ComputeEquity(c.signal.data(), c.open.data(), equity.data(), equity.size());
    EXPECT_EQ(equity, c.equity);
  }
}

TEST(ModelText, AcceptsTheFormsAPersonWrites) {
  const std::string text =
      "\xEF\xBB\xBF# A model with everything a file may hold\r\n"
      "\r\n"
      "VELVORN Model 1\r\n"
      "kind = Trading Strategy\r\n"
      "input Close\r\n"
      "input AdjClose = \"Adj \\\"Close\\\" \\\\ #1\"\r\n"
      "   # an indented comment\r\n"
      "formula = Close + \\\r\n"
      "          AdjClose\r\n"
      "long = output > Close\r\n"
      "short = 0\r\n"
      "missing = +1.5e3\r\n";
  ParseResult parsed = ParseModelText(text);
  ASSERT_EQ(parsed.status, OpenStatus::Opened) << parsed.message;
  const ModelSource& model = parsed.source;
  ASSERT_EQ(model.inputs.size(), 2u);
  EXPECT_EQ(model.inputs[1].identifier, "AdjClose");
  // The backslash escapes inside the quotes are resolved, and a # there is part of the heading
  // rather than the start of a comment.
  EXPECT_EQ(model.inputs[1].heading, "Adj \"Close\" \\ #1");
  EXPECT_EQ(model.formula, "Close + AdjClose");
  // Blank and comment lines count, and a continued formula is placed at the line where it begins,
  // here 8 and not 9.
  EXPECT_EQ(model.formulaLine, 8);
  EXPECT_TRUE(model.tradingStrategy);
  EXPECT_EQ(model.missingValue, 1500);
}

TEST(ModelText, ErrorsNameTheLineAndTheCharacter) {
  ParseResult parsed = ParseModelText("velvorn model 1\nkind = prediction\ninput a\n\nformula = a + (a * \n");
  ASSERT_EQ(parsed.status, OpenStatus::Opened);
  OpenStatus status{};
  std::string message;
  EXPECT_EQ(Model::Compile(parsed.source, status, message), nullptr);
  EXPECT_EQ(status, OpenStatus::BadFormula);
  EXPECT_EQ(message.rfind("line 5: the formula has an error at character", 0), 0u) << message;
}

}  // namespace
}  // namespace velvorn
