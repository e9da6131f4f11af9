#pragma once
// A compiled model and its evaluation over the caller's columns.
//
// muparser parses and optimises each expression (the formula and the two
// signal conditions). The compiled byte code is then run by one of two engines:
//  - Engine::Vector: the block interpreter (block_program.h), which applies one
//    instruction to a few hundred rows at a time and so pays the dispatch once
//    per block instead of once per row; it runs in parallel chunks;
//  - Engine::Bulk: muparser's own bulk mode, each variable bound with DefineVar
//    to the start of its column. Used for byte code the block interpreter does
//    not know, and as the reference the tests compare the vector engine with.
// Engine::Vector runs a model whose expressions are not all Vectorised() in
// bulk mode too.
// Either way the inputs are read in place: input i's values for all rows are
// contiguous in the caller's array, so no row is copied.

#include <cmath>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velvorn/model_file.h"

namespace velvorn {

class Expression;

enum class Engine { Automatic, Vector, Bulk };

// Column pointers into the caller's arrays, each holding `rows` values.
struct PredictColumns {
  std::size_t rows = 0;
  std::vector<const double*> inputs;  // one per model input
  double* output = nullptr;           // formula output, or the missing-value marker
  double* signal = nullptr;           // 1 long, -1 short, 0 none
  double* equity = nullptr;           // written only when open is given
  const double* open = nullptr;       // opening prices, or null
};

struct CompileResult;

class Model {
 public:
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Compiles the parsed file; on failure returns null and fills status and message.
  static std::unique_ptr<Model> Compile(const ModelSource& source, OpenStatus& status, std::string& message);

  const std::string& Formula() const { return source_.formula; }
  int NumInputs() const { return static_cast<int>(source_.inputs.size()); }
  const std::string& InputHeading(int index) const { return source_.inputs.at(index).heading; }
  bool IsTradingStrategy() const { return source_.tradingStrategy; }
  double MissingValue() const { return source_.missingValue; }

  // True when the block interpreter runs every expression of this model.
  bool Vectorised() const;

  // Fills output, signal and (with opening prices) equity for every row.
  // threads == 0 uses the machine's cores.
  void Predict(const PredictColumns& columns, Engine engine = Engine::Automatic, unsigned threads = 0) const;

 private:
  explicit Model(ModelSource source);
  // True when it summed the equity too.
  bool PredictVector(const PredictColumns& columns, unsigned threads) const;
  void PredictBulk(const PredictColumns& columns) const;
  void FinishRows(const PredictColumns& columns, std::size_t begin, std::size_t count, const double* longValues,
                  const double* shortValues) const;

  ModelSource source_;
  std::unique_ptr<Expression> formula_;
  std::unique_ptr<Expression> longRule_;
  std::unique_ptr<Expression> shortRule_;
  mutable std::mutex bulkMutex_;  // the bulk engine rebinds the parsers' variables
};

// The equity of a position that follows the signals, traded at the next open.
void ComputeEquity(const double* signal, const double* open, double* equity, std::size_t rows);

// The same summed a run of rows at a time, the runs one after another from
// row 0 on: each run needs the signals up to two rows before its last.
struct EquitySum {
  const double* signal;
  const double* open;
  double* equity;
  double position = 0;
  double total = 0;

  // Rows [begin, end), begin where the run before ended.
  void Rows(std::size_t begin, std::size_t end) {
    // The signal of row r is acted on at the open of row r + 1, so the
    // position held from open(r - 1) to open(r) was set by the signals up to
    // row r - 2.
    if (begin == 0 && end > 0) equity[begin++] = 0;
    for (std::size_t r = begin; r < end; ++r) {
      if (r >= 2 && signal[r - 2] != 0) position = signal[r - 2];
      const double change = open[r] - open[r - 1];
      if (position != 0 && std::isfinite(change)) total += position * change;
      equity[r] = total;
    }
  }
};

}  // namespace velvorn
