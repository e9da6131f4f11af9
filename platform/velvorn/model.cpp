#include "velvorn/model.h"

#include <muParser.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <exception>
#include <thread>

#include <sched.h>

#include "velvorn/fp_guard.h"

namespace velvorn {
namespace {

constexpr std::size_t kBlock = 256;                // rows per interpreted instruction
constexpr std::size_t kRowsPerThread = 32 * 1024;  // below this a thread costs more than it saves

struct CompileError {
  OpenStatus status;
  std::string message;
};

// One instruction of the block interpreter: a muparser byte-code token with the
// variable's address turned into a column index.
struct Op {
  mu::ECmdCode code = mu::cmEND;
  int column = -1;
  double factor = 0;  // cmVARMUL: x * factor + offset
  double offset = 0;  // cmVAL: the constant
  mu::generic_callable_type fun{};
  int argc = 0;
};

// Drops muparser's own " at position N" so that the message can say where in
// the file the error is.
std::string CleanParserMessage(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  const std::size_t at = text.rfind(" at position ");
  if (at != std::string::npos &&
      text.find_first_not_of("0123456789", at + 13) == std::string::npos)
    text.erase(at);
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

}  // namespace

class Expression {
 public:
  // what: "formula" or "long condition"; names: the variables, in column order.
  Expression(const std::string& what, const std::string& text, int line,
             const std::vector<std::string>& names, OpenStatus errorStatus)
      : slots_(names.size(), 0.0), names_(names) {
    try {
      for (std::size_t k = 0; k < names.size(); ++k) parser_.DefineVar(names[k], &slots_[k]);
      parser_.SetExpr(text);
    } catch (const mu::ParserError& error) {
      throw CompileError{OpenStatus::BadInput, "line " + std::to_string(line) + ": " +
                                                   CleanParserMessage(error.GetMsg())};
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
      const bool isUnknown =
          std::find(unknown.begin(), unknown.end(), token) != unknown.end() ||
          (error.GetCode() == mu::ecUNASSIGNABLE_TOKEN && unknown.size() == 1 && token.empty());
      if (isUnknown || (!unknown.empty() && error.GetCode() == mu::ecUNASSIGNABLE_TOKEN)) {
        const std::string name = isUnknown && !token.empty() ? token : unknown.front();
        throw CompileError{OpenStatus::UnknownIdentifier,
                           "line " + std::to_string(line) + ": the " + what + " uses \"" + name +
                               "\" at character " + std::to_string(error.GetPos() + 1) +
                               ", which is not a known name (known: " + JoinNames(names) + ")"};
      }
      throw CompileError{errorStatus, "line " + std::to_string(line) + ": the " + what +
                                          " has an error at character " +
                                          std::to_string(error.GetPos() + 1) + ": " +
                                          CleanParserMessage(error.GetMsg())};
    }
    if (parser_.GetNumResults() != 1)
      throw CompileError{errorStatus, "line " + std::to_string(line) + ": the " + what +
                                          " holds more than one expression (a comma outside "
                                          "a function's brackets)"};
    const mu::ParserByteCode& code = parser_.GetByteCode();
    const mu::SToken* tokens = code.GetBase();
    for (std::size_t i = 0; i < code.GetSize(); ++i)
      if (tokens[i].Cmd == mu::cmASSIGN)
        throw CompileError{errorStatus, "line " + std::to_string(line) + ": the " + what +
                                            " assigns with \"=\", which a model may not do; "
                                            "compare with \"==\""};
    vectorised_ = BuildProgram(tokens, code.GetSize());
  }

  bool Vectorised() const { return vectorised_; }
  std::size_t ScratchSize() const { return (maxStack_ + maxNesting_) * kBlock; }

  // Rows [begin, begin + count) of the columns into result[0, count); count <= kBlock.
  void EvalBlock(const double* const* columns, std::size_t begin, std::size_t count,
                 double* result, double* scratch) const {
    const double* top[kMaxStack];
    double* conditions = scratch + maxStack_ * kBlock;
    std::size_t nesting = 0;
    int sp = -1;
    auto slot = [&](int position) { return scratch + static_cast<std::size_t>(position) * kBlock; };
    for (const Op& op : program_) {
      switch (op.code) {
        case mu::cmVAR:
          top[++sp] = columns[op.column] + begin;
          break;
        case mu::cmVAL: {
          double* d = slot(++sp);
          std::fill(d, d + count, op.offset);
          top[sp] = d;
          break;
        }
        case mu::cmVARMUL: {
          const double* x = columns[op.column] + begin;
          double* d = slot(++sp);
          for (std::size_t j = 0; j < count; ++j) d[j] = x[j] * op.factor + op.offset;
          top[sp] = d;
          break;
        }
        case mu::cmVARPOW2:
        case mu::cmVARPOW3:
        case mu::cmVARPOW4: {
          const double* x = columns[op.column] + begin;
          double* d = slot(++sp);
          if (op.code == mu::cmVARPOW2)
            for (std::size_t j = 0; j < count; ++j) d[j] = x[j] * x[j];
          else if (op.code == mu::cmVARPOW3)
            for (std::size_t j = 0; j < count; ++j) d[j] = x[j] * x[j] * x[j];
          else
            for (std::size_t j = 0; j < count; ++j) d[j] = x[j] * x[j] * x[j] * x[j];
          top[sp] = d;
          break;
        }
        case mu::cmIF:
          std::copy(top[sp], top[sp] + count, conditions + nesting * kBlock);
          ++nesting;
          --sp;
          break;
        case mu::cmELSE:
          break;  // both branches are computed; cmENDIF picks per row
        case mu::cmENDIF: {
          --nesting;
          const double* c = conditions + nesting * kBlock;
          const double* t = top[sp - 1];
          const double* e = top[sp];
          double* d = slot(--sp);
          for (std::size_t j = 0; j < count; ++j) d[j] = c[j] != 0 ? t[j] : e[j];
          top[sp] = d;
          break;
        }
        case mu::cmFUNC:
          sp = CallFunction(op, top, sp, count, slot);
          break;
        case mu::cmEND:
          break;
        default: {
          const double* a = top[sp - 1];
          const double* b = top[sp];
          double* d = slot(--sp);
          Binary(op.code, a, b, d, count);
          top[sp] = d;
          break;
        }
      }
    }
    std::copy(top[0], top[0] + count, result);
  }

  // muparser's bulk mode over whole columns.
  void EvalBulk(const double* const* columns, std::size_t rows, double* result) {
    for (std::size_t k = 0; k < names_.size(); ++k)
      parser_.DefineVar(names_[k], const_cast<double*>(columns[k]));  // never written: no "="
    parser_.Eval(result, static_cast<int>(rows));
  }

 private:
  static constexpr std::size_t kMaxStack = 128;

  static void Binary(mu::ECmdCode code, const double* a, const double* b, double* d,
                     std::size_t n) {
    switch (code) {
      case mu::cmLE: for (std::size_t j = 0; j < n; ++j) d[j] = a[j] <= b[j]; break;
      case mu::cmGE: for (std::size_t j = 0; j < n; ++j) d[j] = a[j] >= b[j]; break;
      case mu::cmNEQ: for (std::size_t j = 0; j < n; ++j) d[j] = a[j] != b[j]; break;
      case mu::cmEQ: for (std::size_t j = 0; j < n; ++j) d[j] = a[j] == b[j]; break;
      case mu::cmLT: for (std::size_t j = 0; j < n; ++j) d[j] = a[j] < b[j]; break;
      case mu::cmGT: for (std::size_t j = 0; j < n; ++j) d[j] = a[j] > b[j]; break;
      case mu::cmADD: for (std::size_t j = 0; j < n; ++j) d[j] = a[j] + b[j]; break;
      case mu::cmSUB: for (std::size_t j = 0; j < n; ++j) d[j] = a[j] - b[j]; break;
      case mu::cmMUL: for (std::size_t j = 0; j < n; ++j) d[j] = a[j] * b[j]; break;
      case mu::cmDIV: for (std::size_t j = 0; j < n; ++j) d[j] = a[j] / b[j]; break;
      case mu::cmPOW: for (std::size_t j = 0; j < n; ++j) d[j] = std::pow(a[j], b[j]); break;
      case mu::cmLAND:
        for (std::size_t j = 0; j < n; ++j) d[j] = (a[j] != 0) && (b[j] != 0);
        break;
      case mu::cmLOR:
        for (std::size_t j = 0; j < n; ++j) d[j] = (a[j] != 0) || (b[j] != 0);
        break;
      default: break;  // excluded by BuildProgram
    }
  }

  template <typename Slot>
  static int CallFunction(const Op& op, const double** top, int sp, std::size_t count, Slot slot) {
    const int argc = op.argc >= 0 ? op.argc : -op.argc;
    const int first = sp - argc + 1;
    double* d = slot(first);
    const double* const* a = top + first;
    const mu::generic_callable_type& f = op.fun;
    // Each row's arguments are read before its result is stored, so d may be an argument's slot.
    switch (op.argc) {
      case 0: for (std::size_t j = 0; j < count; ++j) d[j] = f.call_fun<0>(); break;
      case 1: for (std::size_t j = 0; j < count; ++j) d[j] = f.call_fun<1>(a[0][j]); break;
      case 2: for (std::size_t j = 0; j < count; ++j) d[j] = f.call_fun<2>(a[0][j], a[1][j]); break;
      case 3:
        for (std::size_t j = 0; j < count; ++j) d[j] = f.call_fun<3>(a[0][j], a[1][j], a[2][j]);
        break;
      case 4:
        for (std::size_t j = 0; j < count; ++j)
          d[j] = f.call_fun<4>(a[0][j], a[1][j], a[2][j], a[3][j]);
        break;
      case 5:
        for (std::size_t j = 0; j < count; ++j)
          d[j] = f.call_fun<5>(a[0][j], a[1][j], a[2][j], a[3][j], a[4][j]);
        break;
      default: {
        double args[kMaxStack];
        for (std::size_t j = 0; j < count; ++j) {
          for (int k = 0; k < argc; ++k) args[k] = a[k][j];
          d[j] = f.call_multfun(args, argc);
        }
        break;
      }
    }
    top[first] = d;
    return first;
  }

  // Translates the byte code, checking the stack discipline as it goes; false
  // when a token is one the block interpreter does not run.
  bool BuildProgram(const mu::SToken* tokens, std::size_t size) {
    int depth = 0;
    int nesting = 0;
    for (std::size_t i = 0; i < size; ++i) {
      const mu::SToken& token = tokens[i];
      Op op;
      op.code = token.Cmd;
      switch (token.Cmd) {
        case mu::cmVAR:
        case mu::cmVARMUL:
        case mu::cmVARPOW2:
        case mu::cmVARPOW3:
        case mu::cmVARPOW4: {
          const double* address = token.Val.ptr;
          if (address < slots_.data() || address >= slots_.data() + slots_.size()) return false;
          op.column = static_cast<int>(address - slots_.data());
          op.factor = token.Val.data;
          op.offset = token.Val.data2;
          ++depth;
          break;
        }
        case mu::cmVAL:
          op.offset = token.Val.data2;
          ++depth;
          break;
        case mu::cmLE: case mu::cmGE: case mu::cmNEQ: case mu::cmEQ: case mu::cmLT:
        case mu::cmGT: case mu::cmADD: case mu::cmSUB: case mu::cmMUL: case mu::cmDIV:
        case mu::cmPOW: case mu::cmLAND: case mu::cmLOR:
          if (depth < 2) return false;
          --depth;
          break;
        case mu::cmIF:
          if (depth < 1) return false;
          --depth;
          maxNesting_ = std::max(maxNesting_, static_cast<std::size_t>(++nesting));
          break;
        case mu::cmELSE:
          break;
        case mu::cmENDIF:
          if (depth < 2 || nesting < 1) return false;
          --depth;
          --nesting;
          break;
        case mu::cmFUNC: {
          op.fun = token.Fun.cb;
          op.argc = token.Fun.argc;
          const int argc = op.argc >= 0 ? op.argc : -op.argc;
          if (!op.fun || argc > depth || argc > 64) return false;
          depth += 1 - argc;
          break;
        }
        case mu::cmEND:
          if (depth != 1 || nesting != 0) return false;
          program_.push_back(op);
          return true;
        default:
          return false;
      }
      if (depth < 0 || static_cast<std::size_t>(depth) >= kMaxStack) return false;
      maxStack_ = std::max(maxStack_, static_cast<std::size_t>(depth));
      program_.push_back(op);
    }
    return false;  // no end token
  }

  mu::Parser parser_;
  std::vector<double> slots_;  // the addresses muparser compiled in; never read
  std::vector<std::string> names_;
  std::vector<Op> program_;
  std::size_t maxStack_ = 1;
  std::size_t maxNesting_ = 0;
  bool vectorised_ = false;
};

Model::Model(ModelSource source) : source_(std::move(source)) {}
Model::~Model() = default;

std::unique_ptr<Model> Model::Compile(const ModelSource& source, OpenStatus& status,
                                      std::string& message) {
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
    model->formula_ = std::make_unique<Expression>("formula", source.formula, source.formulaLine,
                                                   names, OpenStatus::BadFormula);
    if (source.tradingStrategy) {
      names.push_back("output");
      model->longRule_ = std::make_unique<Expression>("long condition", source.longRule,
                                                      source.longLine, names,
                                                      OpenStatus::BadSignalRule);
      model->shortRule_ = std::make_unique<Expression>("short condition", source.shortRule,
                                                       source.shortLine, names,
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
  return formula_->Vectorised() &&
         (!longRule_ || (longRule_->Vectorised() && shortRule_->Vectorised()));
}

void Model::FinishRows(const PredictColumns& columns, std::size_t begin, std::size_t count,
                       const double* longValues, const double* shortValues) const {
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
  if (columns.rows > 0) {
    if (engine == Engine::Bulk || (engine == Engine::Automatic && !Vectorised()))
      PredictBulk(columns);
    else
      PredictVector(columns, threads);
  }
  if (columns.open && columns.equity) ComputeEquity(columns.signal, columns.open, columns.equity, columns.rows);
}

void Model::PredictVector(const PredictColumns& columns, unsigned threads) const {
  std::vector<const double*> ruleColumns(columns.inputs);
  ruleColumns.push_back(columns.output);
  const bool trading = longRule_ != nullptr;
  std::size_t scratchSize = formula_->ScratchSize();
  if (trading)
    scratchSize = std::max({scratchSize, longRule_->ScratchSize(), shortRule_->ScratchSize()});

  auto run = [&](std::size_t begin, std::size_t end) {
    FloatingPointGuard threadGuard;
    std::vector<double> scratch(scratchSize + 2 * kBlock);
    double* longValues = scratch.data() + scratchSize;
    double* shortValues = longValues + kBlock;
    for (std::size_t row = begin; row < end; row += kBlock) {
      const std::size_t count = std::min(kBlock, end - row);
      formula_->EvalBlock(columns.inputs.data(), row, count, columns.output + row, scratch.data());
      if (trading) {
        longRule_->EvalBlock(ruleColumns.data(), row, count, longValues, scratch.data());
        shortRule_->EvalBlock(ruleColumns.data(), row, count, shortValues, scratch.data());
      }
      FinishRows(columns, row, count, trading ? longValues : nullptr, shortValues);
    }
  };

  const std::size_t rows = columns.rows;
  unsigned count = threads ? threads : UsableCores();
  count = static_cast<unsigned>(std::min<std::size_t>(count, std::max<std::size_t>(1, rows / kRowsPerThread)));
  if (count <= 1) {
    run(0, rows);
    return;
  }
  // Chunks of whole blocks; the caller's thread takes the first.
  const std::size_t blocks = (rows + kBlock - 1) / kBlock;
  const std::size_t perChunk = (blocks + count - 1) / count * kBlock;
  std::vector<std::thread> workers;
  std::exception_ptr failure;
  std::mutex failureMutex;
  for (unsigned t = 1; t < count; ++t) {
    const std::size_t begin = std::min(rows, t * perChunk);
    const std::size_t end = std::min(rows, begin + perChunk);
    if (begin >= end) break;
    try {
      workers.emplace_back([&, begin, end] {
        try {
          run(begin, end);
        } catch (...) {
          std::lock_guard lock(failureMutex);
          failure = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      run(begin, end);  // no thread to be had: do the chunk here
    }
  }
  try {
    run(0, std::min(rows, perChunk));
  } catch (...) {
    std::lock_guard lock(failureMutex);
    failure = std::current_exception();
  }
  for (std::thread& worker : workers) worker.join();
  if (failure) std::rethrow_exception(failure);
}

void Model::PredictBulk(const PredictColumns& columns) const {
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
  if (rows == 0) return;
  // The signal of row r is acted on at the open of row r + 1, so the position
  // held from open(r - 1) to open(r) was set by the signals up to row r - 2.
  double position = 0;
  double total = 0;
  equity[0] = 0;
  for (std::size_t r = 1; r < rows; ++r) {
    if (r >= 2 && signal[r - 2] != 0) position = signal[r - 2];
    const double change = open[r] - open[r - 1];
    if (position != 0 && std::isfinite(change)) total += position * change;
    equity[r] = total;
  }
}

}  // namespace velvorn
