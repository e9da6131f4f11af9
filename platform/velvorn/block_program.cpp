/*
 * Turns muparser's compiled tokens into a checked list of stack instructions, then runs that list
 * over blocks of rows. Translate walks the tokens once, simulating the stack depth, and gives null
 * for whatever it cannot map or prove balanced. EvalBlock relies on that walk and does no bounds
 * checks of its own. While it runs, a stack position is a pointer to a block of doubles, either an
 * input column or a piece of the caller's scratch space, and Binary and CallFunction replace their
 * operands with one result block.
 */
#include "velvorn/block_program.h"

#include <muParser.h>

#include <algorithm>
#include <cmath>

#ifndef VELVORN_BYTE_CODE_WALK
#define VELVORN_BYTE_CODE_WALK 1
#endif

namespace velvorn {
namespace {

// Translate refuses a program whose depth reaches this, which keeps the fixed arrays in EvalBlock
// and CallFunction within bounds.
constexpr std::size_t kMaxStack = 128;

}  // namespace

// One instruction of the block interpreter: a muparser byte-code token with the
// variable's address turned into a column index.
struct BlockProgram::Op {
  mu::ECmdCode code = mu::cmEND;
  // Stays -1 for instructions that read no variable.
  int column = -1;
  double factor = 0;  // cmVARMUL: x * factor + offset
  double offset = 0;  // cmVAL: the constant
  mu::generic_callable_type fun{};
  // Negative for a function that takes an argument list, where the magnitude is the number of
  // arguments: -3 means three.
  int argc = 0;
  // cmFUNC: a built-in function run here rather than called per row.
  enum class Builtin { kNone, kMin, kMax } builtin = Builtin::kNone;
};

namespace {

// EvalBlock passes the left operand's slot as d, so d may equal a; that works because row j is
// read before it is written and no other row is touched. Comparisons and logic store 1.0 or 0.0,
// and a NaN operand counts as true in cmLAND and cmLOR because NaN != 0 holds.
void Binary(mu::ECmdCode code, const double* a, const double* b, double* d, std::size_t n) {
  switch (code) {
    case mu::cmLE:
      for (std::size_t j = 0; j < n; ++j) d[j] = a[j] <= b[j];
      break;
    case mu::cmGE:
      for (std::size_t j = 0; j < n; ++j) d[j] = a[j] >= b[j];
      break;
    case mu::cmNEQ:
      for (std::size_t j = 0; j < n; ++j) d[j] = a[j] != b[j];
      break;
    case mu::cmEQ:
      for (std::size_t j = 0; j < n; ++j) d[j] = a[j] == b[j];
      break;
    case mu::cmLT:
      for (std::size_t j = 0; j < n; ++j) d[j] = a[j] < b[j];
      break;
    case mu::cmGT:
      for (std::size_t j = 0; j < n; ++j) d[j] = a[j] > b[j];
      break;
    case mu::cmADD:
      for (std::size_t j = 0; j < n; ++j) d[j] = a[j] + b[j];
      break;
    case mu::cmSUB:
      for (std::size_t j = 0; j < n; ++j) d[j] = a[j] - b[j];
      break;
    case mu::cmMUL:
      for (std::size_t j = 0; j < n; ++j) d[j] = a[j] * b[j];
      break;
    case mu::cmDIV:
      for (std::size_t j = 0; j < n; ++j) d[j] = a[j] / b[j];
      break;
    case mu::cmPOW:
      for (std::size_t j = 0; j < n; ++j) d[j] = std::pow(a[j], b[j]);
      break;
    case mu::cmLAND:
      for (std::size_t j = 0; j < n; ++j) d[j] = (a[j] != 0) && (b[j] != 0);
      break;
    case mu::cmLOR:
      for (std::size_t j = 0; j < n; ++j) d[j] = (a[j] != 0) || (b[j] != 0);
      break;
    default:
      break;  // excluded by BuildProgram
  }
}

// The parser's own "min" and "max": the first argument, then each argument in
// turn where it is below (above) the result so far, by the same comparison,
// so that NaNs and signed zeros come out the same (the parser compares the
// first argument with itself too, which changes nothing). A row's arguments
// are read before its result is stored, so d may be an argument's slot.
template <bool kMin>
void MinOrMax(const double* const* a, int argc, double* d, std::size_t count) {
  // A comparison with NaN is false, so the earlier value stays: min(3, NaN) gives 3, while
  // min(NaN, 3) gives NaN. Ties keep the earlier value too.
  const auto pick = [](double result, double x) { return (kMin ? x < result : result < x) ? x : result; };
  if (argc == 2) {
    for (std::size_t j = 0; j < count; ++j) d[j] = pick(a[0][j], a[1][j]);
    return;
  }
  for (std::size_t j = 0; j < count; ++j) {
    double result = a[0][j];
    for (int k = 1; k < argc; ++k) result = pick(result, a[k][j]);
    d[j] = result;
  }
}

// The callback that the parser's function `name` compiles to, or none.
mu::generic_callable_type CallbackOf(const mu::ParserBase& parser, const char* name) {
  const mu::funmap_type& functions = parser.GetFunDef();
  const auto found = functions.find(name);
  if (found == functions.end()) return {};
  // Built in the same form as a token's callback so that Translate can compare the two; the empty
  // one returned above tests false there.
  return {reinterpret_cast<mu::erased_fun_type>(found->second.GetAddr()), found->second.GetUserData()};
}

// Pops the arguments, pushes the result and returns the new stack top, which the caller must store
// as its sp.
template <typename Slot>
int CallFunction(const BlockProgram::Op& op, const double** top, int sp, std::size_t count, Slot slot) {
  const int argc = op.argc >= 0 ? op.argc : -op.argc;
  // With sp = 4 and three arguments, first is 2: the arguments are top[2] to top[4] and the result
  // lands at position 2. With no arguments first is sp + 1, a plain push.
  const int first = sp - argc + 1;
  double* d = slot(first);
  const double* const* a = top + first;
  const mu::generic_callable_type& f = op.fun;
  if (op.builtin != BlockProgram::Op::Builtin::kNone) {
    if (op.builtin == BlockProgram::Op::Builtin::kMin)
      MinOrMax<true>(a, argc, d, count);
    else
      MinOrMax<false>(a, argc, d, count);
    top[first] = d;
    return first;
  }
  // Each row's arguments are read before its result is stored, so d may be an argument's slot.
  switch (op.argc) {
    case 0:
      // Called once per row even without arguments, so a callback whose value changes between
      // calls gives each row its own.
      for (std::size_t j = 0; j < count; ++j) d[j] = f.call_fun<0>();
      break;
    case 1:
      for (std::size_t j = 0; j < count; ++j) d[j] = f.call_fun<1>(a[0][j]);
      break;
    case 2:
      for (std::size_t j = 0; j < count; ++j) d[j] = f.call_fun<2>(a[0][j], a[1][j]);
      break;
    case 3:
      for (std::size_t j = 0; j < count; ++j) d[j] = f.call_fun<3>(a[0][j], a[1][j], a[2][j]);
      break;
    case 4:
      for (std::size_t j = 0; j < count; ++j) d[j] = f.call_fun<4>(a[0][j], a[1][j], a[2][j], a[3][j]);
      break;
    case 5:
      for (std::size_t j = 0; j < count; ++j) d[j] = f.call_fun<5>(a[0][j], a[1][j], a[2][j], a[3][j], a[4][j]);
      break;
    default: {
      // a[k] holds argument k for the whole block, but the callback wants one row's arguments side
      // by side, so they are gathered here. Translate allows at most 64.
      double args[kMaxStack];
      for (std::size_t j = 0; j < count; ++j) {
        for (int k = 0; k < argc; ++k) args[k] = a[k][j];
        d[j] = f.call_multfun(args, argc);
      }
      break;
    }
  }
  // The position may still point at an input column, so it has to be redirected to the slot just
  // written.
  top[first] = d;
  return first;
}

}  // namespace

// Defined here because the vector of Op needs the complete type, which the header only declares.
BlockProgram::BlockProgram() = default;
BlockProgram::~BlockProgram() = default;

// muparser compiles on the first evaluation, so the parser must have been evaluated before this
// scan. Expression refuses formulas that assign, and its EvalBulk depends on that when it casts
// away const from the input columns.
bool BlockProgram::Assigns(const mu::ParserBase& parser) {
  const mu::ParserByteCode& code = parser.GetByteCode();
  const mu::SToken* tokens = code.GetBase();
  for (std::size_t i = 0; i < code.GetSize(); ++i)
    if (tokens[i].Cmd == mu::cmASSIGN) return true;
  return false;
}

std::unique_ptr<BlockProgram> BlockProgram::Translate(const mu::ParserBase& parser, std::span<const double> variables) {
  if (!VELVORN_BYTE_CODE_WALK) return nullptr;
  const mu::ParserByteCode& code = parser.GetByteCode();
  const mu::SToken* const tokens = code.GetBase();
  const std::size_t size = code.GetSize();
  // The byte code is checked for the stack discipline as it is translated.
  std::unique_ptr<BlockProgram> program(new BlockProgram);
  std::vector<Op>& ops = program->program_;
  std::size_t& maxStack = program->maxStack_;
  std::size_t& maxNesting = program->maxNesting_;
  // The number of values on the stack after each instruction. Two variables and a multiplication
  // give 1, 2, 1, so maxStack becomes 2.
  int depth = 0;
  int nesting = 0;
  const mu::generic_callable_type minimum = CallbackOf(parser, "min");
  const mu::generic_callable_type maximum = CallbackOf(parser, "max");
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
        // An address outside the given values has no column. Inside them, the distance from the
        // start is the column index: the address of variables[2] gives 2.
        if (address < variables.data() || address >= variables.data() + variables.size()) return nullptr;
        op.column = static_cast<int>(address - variables.data());
        op.factor = token.Val.data;
        op.offset = token.Val.data2;
        ++depth;
        break;
      }
      case mu::cmVAL:
        op.offset = token.Val.data2;
        ++depth;
        break;
      case mu::cmLE:
      case mu::cmGE:
      case mu::cmNEQ:
      case mu::cmEQ:
      case mu::cmLT:
      case mu::cmGT:
      case mu::cmADD:
      case mu::cmSUB:
      case mu::cmMUL:
      case mu::cmDIV:
      case mu::cmPOW:
      case mu::cmLAND:
      case mu::cmLOR:
        if (depth < 2) return nullptr;
        --depth;
        break;
      case mu::cmIF:
        if (depth < 1) return nullptr;
        --depth;
        // EvalBlock sets aside one block of conditions per open cmIF, so the deepest nesting
        // decides how much scratch space that takes.
        maxNesting = std::max(maxNesting, static_cast<std::size_t>(++nesting));
        break;
      // The depth is not reset, since both branches leave their value on the stack. For c ? a : b
      // it runs 1, 0, 1, 1, 2, 1, which is why cmENDIF asks for two values.
      case mu::cmELSE:
        break;
      case mu::cmENDIF:
        if (depth < 2 || nesting < 1) return nullptr;
        --depth;
        --nesting;
        break;
      case mu::cmFUNC: {
        op.fun = token.Fun.cb;
        op.argc = token.Fun.argc;
        const int argc = op.argc >= 0 ? op.argc : -op.argc;
        if (!op.fun || argc > depth || argc > 64) return nullptr;
        // Both take any number of arguments, at least one.
        if (op.argc < 0 && argc >= 1 && minimum && op.fun == minimum) op.builtin = Op::Builtin::kMin;
        if (op.argc < 0 && argc >= 1 && maximum && op.fun == maximum) op.builtin = Op::Builtin::kMax;
        // Three arguments lower the depth by 2; none raises it by 1.
        depth += 1 - argc;
        break;
      }
      case mu::cmEND:
        // EvalBlock takes its result from position 0, so exactly one value must remain and each
        // cmIF must be closed.
        if (depth != 1 || nesting != 0) return nullptr;
        ops.push_back(op);
        return program;
      default:
        // Includes assignment. Null makes the model evaluate through muparser's bulk mode instead.
        return nullptr;
    }
    if (depth < 0 || static_cast<std::size_t>(depth) >= kMaxStack) return nullptr;
    maxStack = std::max(maxStack, static_cast<std::size_t>(depth));
    ops.push_back(op);
  }
  return nullptr;  // no end token
}

// Writes only to result and scratch, so PredictVector's threads share one program, each with its
// own scratch of at least ScratchSize() doubles.
void BlockProgram::EvalBlock(const double* const* columns, std::size_t begin, std::size_t count, double* result,
                             double* scratch) const {
  const double* top[kMaxStack];
  // The stack slots come first, then the conditions. With maxStack_ = 3 and maxNesting_ = 1 the
  // conditions start at 768, and 1024 doubles are used.
  double* conditions = scratch + maxStack_ * kBlock;
  std::size_t nesting = 0;
  int sp = -1;
  auto slot = [&](int position) { return scratch + static_cast<std::size_t>(position) * kBlock; };
  for (const Op& op : program_) {
    switch (op.code) {
      case mu::cmVAR:
        // Points straight into the input without copying. Instructions write only to slots, so the
        // column stays unchanged.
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
        // The condition must be copied out, because the first branch starts at the same stack
        // position and may overwrite its slot.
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
        // A NaN condition picks the first branch, as NaN != 0 is true. d may be the slot of t,
        // which is read before it is written.
        for (std::size_t j = 0; j < count; ++j) d[j] = c[j] != 0 ? t[j] : e[j];
        top[sp] = d;
        break;
      }
      case mu::cmFUNC:
        sp = CallFunction(op, top, sp, count, slot);
        break;
      case mu::cmEND:
        break;
      // The binary operators are all that Translate lets through to here. a is the left operand
      // and is replaced by the result.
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
  // For an expression that is a single variable, top[0] is still the input column itself, so the
  // copy cannot be left out.
  std::copy(top[0], top[0] + count, result);
}

}  // namespace velvorn
