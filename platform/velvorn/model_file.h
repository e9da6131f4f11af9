#pragma once
// Reading a model file: the text format a person writes by hand (described in
// docs/model-file-format.md), turned into a ModelSource or a status with a
// message that names the line and what was wrong. Compiling the formula and the
// signal rule is the evaluator's job (model.h); this layer checks only the
// shape of the file.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velvorn {

// The values OpenModel returns. Numbers are part of the server's contract:
// never renumber.
enum class OpenStatus : int {
  Opened = 0,
  FileNotFound = 2,
  Unreadable = 10,
  TooLarge = 11,
  NotModelFile = 12,
  UnsupportedVersion = 13,
  SyntaxError = 14,
  BadInput = 15,
  MissingFormula = 16,
  BadFormula = 17,
  UnknownIdentifier = 18,
  BadSignalRule = 19,
  BadMissingValue = 20,
  TooComplex = 21,
  OutOfMemory = 22,
};

// Bounds on what one file may ask for.
inline constexpr std::size_t kMaxFileBytes = 64 * 1024;
inline constexpr std::size_t kMaxFormulaBytes = 4096;
inline constexpr std::size_t kMaxRuleBytes = 1024;
inline constexpr std::size_t kMaxInputs = 256;
inline constexpr std::size_t kMaxIdentifierBytes = 64;
inline constexpr std::size_t kMaxHeadingBytes = 255;
inline constexpr int kMaxNesting = 32;
inline constexpr double kDefaultMissingValue = -999999.0;

struct InputDecl {
  std::string identifier;  // the name the formula and the rule use
  std::string heading;     // the data heading the client matches, as it stands
  int line = 0;
};

struct ModelSource {
  std::vector<InputDecl> inputs;
  std::string formula;
  int formulaLine = 0;
  bool tradingStrategy = false;
  std::string longRule;
  int longLine = 0;
  std::string shortRule;
  int shortLine = 0;
  double missingValue = kDefaultMissingValue;
};

struct ParseResult {
  OpenStatus status = OpenStatus::Opened;
  std::string message;  // empty when opened
  ModelSource source;
};

// Checks and splits the text of a model file.
ParseResult ParseModelText(std::string_view text);

// Reads the file (a regular file of at most kMaxFileBytes) and parses it.
ParseResult ReadModelFile(const std::string& path);

}  // namespace velvorn
