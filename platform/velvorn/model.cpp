#include "velvorn/model.h"

#include <muParser.h>

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <dlfcn.h>
#include <sched.h>

#include "velvorn/block_program.h"
#include "velvorn/fp_guard.h"

namespace velvorn {
namespace {

constexpr std::size_t kBlock = BlockProgram::kBlock;
constexpr std::size_t kRowsPerThread = 32 * 1024;  // below this a thread costs more than it saves

struct CompileError {
  OpenStatus status;
  std::string message;
};

// Drops muparser's own " at position N" so that the message can say where in
// the file the error is.
std::string CleanParserMessage(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  const std::size_t at = text.rfind(" at position ");
  if (at != std::string::npos && text.find_first_not_of("0123456789", at + 13) == std::string::npos) text.erase(at);
  return text;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return joined.empty() ? "none" : joined;
}

bool IsTrue(double value) { return value < 0 || value > 0; }  // NaN is false

// The cores this process may run on, which a CPU affinity mask may make fewer
// than the machine has.
unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// muparser's bulk mode runs on OpenMP, whose runtime keeps its pool of threads
// after the work is done. Were the runtime unloaded with this server, those
// threads would be left running code that is gone, and the client would crash
// once it lets the server go: the first bulk evaluation keeps the runtime
// loaded for the rest of the process.
void KeepOpenMpRuntimeLoaded() {
  static const bool kept = [] {
    dlopen("libgomp.so.1", RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    return true;
  }();
  (void)kept;
}

}  // namespace

class Expression {
 public:
  // what: "formula" or "long condition"; names: the variables, in column order.
  Expression(const std::string& what, const std::string& text, int line, const std::vector<std::string>& names,
             OpenStatus errorStatus)
      : slots_(names.size(), 0.0), names_(names) {
    try {
      for (std::size_t k = 0; k < names.size(); ++k) parser_.DefineVar(names[k], &slots_[k]);
      parser_.SetExpr(text);
    } catch (const mu::ParserError& error) {
      throw CompileError{OpenStatus::BadInput,
                         "line " + std::to_string(line) + ": " + CleanParserMessage(error.GetMsg())};
    }
    std::vector<std::string> unknown;
    try {
      for (const auto& [name, address] : parser_.GetUsedVar())
        if (address == nullptr) unknown.push_back(name);
    } catch (const mu::ParserError&) {
      // A syntax error: reported by the full parse below.
    }
    try {
      parser_.Eval();
    } catch (const mu::ParserError& error) {
      const std::string token = error.GetToken();
      const bool isUnknown = std::find(unknown.begin(), unknown.end(), token) != unknown.end() ||
                             (error.GetCode() == mu::ecUNASSIGNABLE_TOKEN && unknown.size() == 1 && token.empty());
      if (isUnknown || (!unknown.empty() && error.GetCode() == mu::ecUNASSIGNABLE_TOKEN)) {
        const std::string name = isUnknown && !token.empty() ? token : unknown.front();
        throw CompileError{OpenStatus::UnknownIdentifier,
                           "line " + std::to_string(line) + ": the " + what + " uses \"" + name + "\" at character " +
                               std::to_string(error.GetPos() + 1) +
                               ", which is not a known name (known: " + JoinNames(names) + ")"};
      }
      throw CompileError{errorStatus, "line " + std::to_string(line) + ": the " + what + " has an error at character " +
                                          std::to_string(error.GetPos() + 1) + ": " +
                                          CleanParserMessage(error.GetMsg())};
    }
    if (parser_.GetNumResults() != 1)
      throw CompileError{errorStatus, "line " + std::to_string(line) + ": the " + what +
                                          " holds more than one expression (a comma outside "
                                          "a function's brackets)"};
    if (BlockProgram::Assigns(parser_))
      throw CompileError{errorStatus, "line " + std::to_string(line) + ": the " + what +
                                          " assigns with \"=\", which a model may not do; "
                                          "compare with \"==\""};
    program_ = BlockProgram::Translate(parser_, slots_);
  }

  // The block interpreter's program, or null where muparser evaluates alone.
  const BlockProgram* Program() const { return program_.get(); }

  // muparser's bulk mode over whole columns.
  void EvalBulk(const double* const* columns, std::size_t rows, double* result) {
    for (std::size_t k = 0; k < names_.size(); ++k)
      parser_.DefineVar(names_[k], const_cast<double*>(columns[k]));  // never written: no "="
    parser_.Eval(result, static_cast<int>(rows));
  }

 private:
  mu::Parser parser_;
  std::vector<double> slots_;  // the addresses muparser compiled in; never read
  std::vector<std::string> names_;
  std::unique_ptr<BlockProgram> program_;
};

Model::Model(ModelSource source) : source_(std::move(source)) {}
Model::~Model() = default;

std::unique_ptr<Model> Model::Compile(const ModelSource& source, OpenStatus& status, std::string& message) {
  FloatingPointGuard guard;  // constant folding must not trap in the caller's settings
  try {
    std::unique_ptr<Model> model(new Model(source));
    std::vector<std::string> names;
    {
      mu::Parser probe;
      const auto& functions = probe.GetFunDef();
      const auto& constants = probe.GetConst();
      for (const InputDecl& input : source.inputs) {
        if (functions.count(input.identifier) || constants.count(input.identifier))
          throw CompileError{OpenStatus::BadInput,
                             "line " + std::to_string(input.line) + ": \"" + input.identifier +
                                 "\" is a built-in function or constant and cannot name an input"};
        names.push_back(input.identifier);
      }
    }
    model->formula_ =
        std::make_unique<Expression>("formula", source.formula, source.formulaLine, names, OpenStatus::BadFormula);
    if (source.tradingStrategy) {
      names.push_back("output");
      model->longRule_ = std::make_unique<Expression>("long condition", source.longRule, source.longLine, names,
                                                      OpenStatus::BadSignalRule);
      model->shortRule_ = std::make_unique<Expression>("short condition", source.shortRule, source.shortLine, names,
                                                       OpenStatus::BadSignalRule);
    }
    status = OpenStatus::Opened;
    message.clear();
    return model;
  } catch (const CompileError& error) {
    status = error.status;
    message = error.message;
  } catch (const std::bad_alloc&) {
    status = OpenStatus::OutOfMemory;
    message = "out of memory while compiling the model";
  } catch (const mu::ParserError& error) {
    status = OpenStatus::BadFormula;
    message = CleanParserMessage(error.GetMsg());
  }
  return nullptr;
}

bool Model::Vectorised() const {
  return formula_->Program() && (!longRule_ || (longRule_->Program() && shortRule_->Program()));
}

void Model::FinishRows(const PredictColumns& columns, std::size_t begin, std::size_t count, const double* longValues,
                       const double* shortValues) const {
  const double marker = source_.missingValue;
  double* output = columns.output + begin;
  double* signal = columns.signal + begin;
  for (std::size_t j = 0; j < count; ++j) {
    const double value = output[j];
    const bool missing = !std::isfinite(value) || value == marker;
    output[j] = missing ? marker : value;
    signal[j] = (missing || !longValues)
                    ? 0.0
                    : static_cast<double>(IsTrue(longValues[j])) - static_cast<double>(IsTrue(shortValues[j]));
  }
}

void Model::Predict(const PredictColumns& columns, Engine engine, unsigned threads) const {
  FloatingPointGuard guard;
  bool equityDone = false;
  if (columns.rows > 0) {
    if (engine == Engine::Bulk || !Vectorised())
      PredictBulk(columns);
    else
      equityDone = PredictVector(columns, threads);
  }
  if (columns.open && columns.equity && !equityDone)
    ComputeEquity(columns.signal, columns.open, columns.equity, columns.rows);
}

bool Model::PredictVector(const PredictColumns& columns, unsigned threads) const {
  std::vector<const double*> ruleColumns(columns.inputs);
  ruleColumns.push_back(columns.output);
  const bool trading = longRule_ != nullptr;
  const BlockProgram& formula = *formula_->Program();
  const BlockProgram* const longRule = longRule_ ? longRule_->Program() : nullptr;
  const BlockProgram* const shortRule = shortRule_ ? shortRule_->Program() : nullptr;
  std::size_t scratchSize = formula.ScratchSize();
  if (trading) scratchSize = std::max({scratchSize, longRule->ScratchSize(), shortRule->ScratchSize()});

  auto run = [&](std::size_t begin, std::size_t end) {
    FloatingPointGuard threadGuard;
    std::vector<double> scratch(scratchSize + 2 * kBlock);
    double* longValues = scratch.data() + scratchSize;
    double* shortValues = longValues + kBlock;
    for (std::size_t row = begin; row < end; row += kBlock) {
      const std::size_t count = std::min(kBlock, end - row);
      formula.EvalBlock(columns.inputs.data(), row, count, columns.output + row, scratch.data());
      if (trading) {
        longRule->EvalBlock(ruleColumns.data(), row, count, longValues, scratch.data());
        shortRule->EvalBlock(ruleColumns.data(), row, count, shortValues, scratch.data());
      }
      FinishRows(columns, row, count, trading ? longValues : nullptr, shortValues);
    }
  };

  const std::size_t rows = columns.rows;
  unsigned count = threads ? threads : UsableCores();
  count = static_cast<unsigned>(std::min<std::size_t>(count, std::max<std::size_t>(1, rows / kRowsPerThread)));
  if (count <= 1) {
    run(0, rows);
    return false;
  }
  // Pieces of whole blocks, a few per thread, each taken by whichever thread
  // is free, the caller's among them: a thread the machine holds up for a
  // while delays only the piece it has. After a failure no piece starts.
  const std::size_t blocks = (rows + kBlock - 1) / kBlock;
  const std::size_t pieces = std::min<std::size_t>(blocks, std::size_t{4} * count);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  // Which pieces are done, when the equity is summed as they are (below).
  std::unique_ptr<std::atomic<bool>[]> done;
  std::atomic<bool> stop{false};
  std::exception_ptr failure;
  std::mutex failureMutex;
  const auto work = [&] {
    try {
      for (std::size_t piece; !failed.load(std::memory_order_relaxed) && (piece = next.fetch_add(1)) < pieces;) {
        run(std::min(rows, blocks * piece / pieces * kBlock), std::min(rows, blocks * (piece + 1) / pieces * kBlock));
        if (done) {
          done[piece].store(true, std::memory_order_release);
          done[piece].notify_one();
        }
      }
    } catch (...) {
      std::lock_guard lock(failureMutex);
      if (!failure) failure = std::current_exception();
      failed = true;
    }
  };
  // The equity, when asked for, is summed on a thread of its own while the
  // pieces are worked on: the rows of a piece once it and every piece before
  // it are done, in row order, as ComputeEquity sums them.
  std::thread equityThread;
  if (columns.open && columns.equity) {
    try {
      done.reset(new std::atomic<bool>[pieces]);
      for (std::size_t piece = 0; piece < pieces; ++piece) done[piece].store(false, std::memory_order_relaxed);
      equityThread = std::thread([&] {
        FloatingPointGuard threadGuard;
        EquitySum sum{columns.signal, columns.open, columns.equity};
        for (std::size_t piece = 0; piece < pieces; ++piece) {
          done[piece].wait(false, std::memory_order_acquire);
          if (stop.load(std::memory_order_acquire)) return;
          sum.Rows(std::min(rows, blocks * piece / pieces * kBlock),
                   std::min(rows, blocks * (piece + 1) / pieces * kBlock));
        }
      });
    } catch (const std::system_error&) {
      done.reset();  // no thread for it: summed after, by the caller
    } catch (const std::bad_alloc&) {
      done.reset();
    }
  }
  const bool overlapped = equityThread.joinable();
  std::vector<std::thread> workers;
  for (unsigned t = 1; t < count; ++t) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: those there and the caller do the rest
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  work();
  for (std::thread& worker : workers) worker.join();
  if (overlapped) {
    // After a failure the pieces not done are let go of as done, unsummed.
    if (failure) stop.store(true, std::memory_order_release);
    for (std::size_t piece = 0; piece < pieces; ++piece) {
      if (!done[piece].exchange(true, std::memory_order_acq_rel)) done[piece].notify_one();
    }
    equityThread.join();
  }
  if (failure) std::rethrow_exception(failure);
  return overlapped;
}

void Model::PredictBulk(const PredictColumns& columns) const {
  KeepOpenMpRuntimeLoaded();
  std::lock_guard lock(bulkMutex_);
  formula_->EvalBulk(columns.inputs.data(), columns.rows, columns.output);
  if (!longRule_) {
    FinishRows(columns, 0, columns.rows, nullptr, nullptr);
    return;
  }
  std::vector<const double*> ruleColumns(columns.inputs);
  ruleColumns.push_back(columns.output);
  std::vector<double> longValues(columns.rows);
  std::vector<double> shortValues(columns.rows);
  longRule_->EvalBulk(ruleColumns.data(), columns.rows, longValues.data());
  shortRule_->EvalBulk(ruleColumns.data(), columns.rows, shortValues.data());
  FinishRows(columns, 0, columns.rows, longValues.data(), shortValues.data());
}

void ComputeEquity(const double* signal, const double* open, double* equity, std::size_t rows) {
  EquitySum{signal, open, equity}.Rows(0, rows);
}

}  // namespace velvorn
