#pragma once
// The block interpreter: runs an expression that muparser has compiled, one
// instruction over a block of rows at a time, so that the dispatch is paid
// once per block instead of once per row.
//
// This header and block_program.cpp are the only code that reads muparser's
// compiled byte code, which is muparser's internal layout, not its interface:
// the command codes of mu::ECmdCode, and the fields of mu::SToken that hold a
// variable's address, factor and offset (Val.ptr, Val.data, Val.data2) and a
// call's callback and argument count (Fun.cb, Fun.argc). It was written and
// checked against muparser 2.3.3. cmake/Dependencies.cmake accepts only the
// versions listed there; to accept another, check these codes and fields
// against it and run the engine tests, which compare every result of this
// interpreter with muparser's own evaluation bit for bit.
//
// Configured with VELVORN_BYTE_CODE_WALK=0 the walk is left out: Translate
// gives nothing and every expression is evaluated by muparser itself. The
// build uses this for a second plugin that the server's tests run against.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace mu {
class ParserBase;
}

namespace velvorn {

class BlockProgram {
 public:
  static constexpr std::size_t kBlock = 256;  // rows per interpreted instruction

  // The program for the expression that parser has compiled, or null when its
  // byte code holds an instruction this interpreter does not run. variables
  // are the values the parser's variables were defined at, in column order:
  // variable k is read from columns[k] by EvalBlock.
  static std::unique_ptr<BlockProgram> Translate(const mu::ParserBase& parser, std::span<const double> variables);

  // True when the compiled expression assigns to a variable ("=").
  static bool Assigns(const mu::ParserBase& parser);

  ~BlockProgram();
  BlockProgram(const BlockProgram&) = delete;
  BlockProgram& operator=(const BlockProgram&) = delete;

  // The doubles of scratch space that EvalBlock needs.
  std::size_t ScratchSize() const { return (maxStack_ + maxNesting_) * kBlock; }

  // Rows [begin, begin + count) of the columns into result[0, count); count <= kBlock.
  void EvalBlock(const double* const* columns, std::size_t begin, std::size_t count, double* result,
                 double* scratch) const;

  struct Op;  // one instruction, defined where the byte code is read

 private:
  BlockProgram();

  std::vector<Op> program_;
  std::size_t maxStack_ = 1;
  std::size_t maxNesting_ = 0;
};

}  // namespace velvorn
