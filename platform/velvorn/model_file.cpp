/*
 * Turns a hand-written model file into a ModelSource, or into a status and message for the first
 * thing found wrong. ReadModelFile brings a regular file into memory and passes it to
 * ParseModelText, which checks the bytes, joins continued lines and takes one logical line at a
 * time: the header first, then inputs and keys in whatever order they come. Rules that need the
 * whole file, such as a strategy needing both conditions, are checked after the last line. The
 * checking helpers return an empty optional on success; a filled one is a failure that the parser
 * returns at once.
 */
#include "velvorn/model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include "rtl/utf.h"

namespace velvorn {
namespace {

// Builds a fresh result, so a failure carries an empty ModelSource and nothing of the lines parsed
// before it.
ParseResult Fail(OpenStatus status, std::string message) {
  ParseResult result;
  result.status = status;
  result.message = std::move(message);
  return result;
}

std::string AtLine(int line, std::string_view what) {
  return "line " + std::to_string(line) + ": " + std::string(what);
}

// Carriage return counts as blank, so trimming also removes the first half of a CRLF line end.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The result is a view into the caller's buffer and is valid only as long as that buffer is.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only, independent of the locale. It serves the header words, the keys and
// the kind; input names and headings are compared exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool IsIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
// Digits may follow but not begin a name. Bytes of 0x80 and above match neither test, so a
// non-ASCII letter ends the name.
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

// Shows a piece of the file in a message without flooding it.
std::string Quote(std::string_view text) {
  // Counted in bytes: a text of 60 bytes is shown whole, one of 61 is cut to 60 and gets the dots.
  constexpr std::size_t kShown = 60;
  if (text.size() > kShown) return "\"" + std::string(text.substr(0, kShown)) + "...\"";
  return "\"" + std::string(text) + "\"";
}

// Rejects bytes that no hand-written text holds: NUL and other control
// characters, and anything that is not well-formed UTF-8.
std::optional<std::string> CheckText(std::string_view text) {
  int line = 1;
  for (std::size_t i = 0; i < text.size();) {
    // Plain char may be signed; without the cast a byte such as 0xC3 would be negative and pass
    // for a control byte in the test below.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      ++i;
      continue;
    }
    if (c < 0x20 && c != '\t' && c != '\r') {
      char code[8];
      std::snprintf(code, sizeof code, "0x%02X", c);
      return "line " + std::to_string(line) + " holds the control byte " + code + ": a model file is plain text";
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    char32_t code;
    // Only the length matters here. Stepping over the whole sequence keeps its continuation bytes
    // from being taken for the start of a character.
    const std::size_t length = rtl::utf::DecodeUtf8(text, i, code);
    if (length == 0) return "line " + std::to_string(line) + " is not UTF-8 text: a model file is plain text";
    i += length;
  }
  return std::nullopt;
}

// Deepest nesting of brackets, ignoring anything inside double quotes.
int NestingDepth(std::string_view expression) {
  // Counts open brackets and keeps the highest count: "((a + b) * c) + (d)" reaches 2, because
  // each closing bracket takes one off again.
  int depth = 0;
  int deepest = 0;
  bool quoted = false;
  for (char c : expression) {
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '(') deepest = std::max(deepest, ++depth);
    if (c == ')') --depth;
  }
  return deepest;
}

// One line after joining. Its number is that of the first physical line, which is where messages
// point for an entry spread over several lines.
struct LogicalLine {
  std::string text;
  int line = 0;
};

// Splits into lines and joins a line that ends with a backslash to the next.
std::vector<LogicalLine> SplitLines(std::string_view text) {
  std::vector<LogicalLine> lines;
  std::string pending;
  int pendingLine = 0;
  int number = 0;
  bool continuing = false;
  std::size_t start = 0;
  // The test is <= so that the empty piece after a final newline is still visited; the break at
  // the end of the text is what stops the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ++number;
    std::string_view piece = Trim(text.substr(start, end - start));
    // The piece is trimmed before this test, so blanks or a carriage return after the backslash do
    // not stop the line from continuing.
    const bool continues = !piece.empty() && piece.back() == '\\';
    if (continues) piece = Trim(piece.substr(0, piece.size() - 1));
    if (continuing) {
      if (!piece.empty()) {
        // One space takes the place of the line break: "formula = a + \" followed by "b" becomes
        // "formula = a + b".
        if (!pending.empty()) pending += ' ';
        pending += piece;
      }
    } else {
      pending.assign(piece);
      pendingLine = number;
    }
    continuing = continues;
    // Pushed only once a piece does not continue. A blank line after a backslash adds nothing but
    // ends the joined line.
    if (!continuing) lines.push_back({pending, pendingLine});
    if (end == text.size()) break;
    start = end + 1;
  }
  // The last line of the text ended with a backslash, so nothing followed to complete it; keep
  // what was gathered.
  if (continuing) lines.push_back({pending, pendingLine});
  return lines;
}

// Line on which each key first appeared. Lines count from 1, so 0 means the key has not been
// given.
struct Seen {
  int kind = 0;
  int formula = 0;
  int longRule = 0;
  int shortRule = 0;
  int missing = 0;
};

// `input Name` or `input Name = "Heading text"`.
std::optional<ParseResult> ParseInput(std::string_view rest, int line, ModelSource& model) {
  // Returns a failure, or nothing after appending to model.inputs. The append is the last step, so
  // a declaration that fails any check leaves the model as it was.
  rest = Trim(rest);
  // Tested ahead of the name so that input "Adj Close" is answered with the form to use instead of
  // a general complaint about names.
  if (!rest.empty() && rest.front() == '"')
    return Fail(OpenStatus::BadInput, AtLine(line,
                                             "an input whose heading is not a plain name needs a name for the "
                                             "formula, as in: input AdjClose = \"Adj Close\""));
  std::size_t length = 0;
  while (length < rest.size() && IsIdentChar(rest[length])) ++length;
  const std::string_view identifier = rest.substr(0, length);
  // The scan above accepts digits anywhere, so "5day" is taken whole and fails here. "Adj-Close"
  // yields the name "Adj" and fails later, where "-Close" is found instead of an equals sign.
  if (identifier.empty() || !IsIdentStart(identifier.front()))
    return Fail(OpenStatus::BadInput, AtLine(line,
                                             "an input name must begin with a letter or \"_\" and hold only "
                                             "letters, digits and \"_\"; found " +
                                                 Quote(rest)));
  if (identifier.size() > kMaxIdentifierBytes)
    return Fail(OpenStatus::BadInput, AtLine(line, "the input name " + Quote(identifier) + " is longer than " +
                                                       std::to_string(kMaxIdentifierBytes) + " characters"));
  if (identifier == "output")
    return Fail(OpenStatus::BadInput, AtLine(line,
                                             "\"output\" is the name of the formula's value in the signal rule "
                                             "and cannot name an input"));
  // Without an explicit heading the name serves as the heading too, so "input Close" matches a
  // column headed Close.
  InputDecl input{std::string(identifier), std::string(identifier), line};
  std::string_view after = Trim(rest.substr(length));
  if (!after.empty()) {
    if (after.front() != '=')
      return Fail(OpenStatus::SyntaxError, AtLine(line,
                                                  "after the input name expected the end of the line or "
                                                  "= \"Heading text\"; found " +
                                                      Quote(after)));
    after = Trim(after.substr(1));
    if (after.empty() || after.front() != '"')
      return Fail(OpenStatus::SyntaxError,
                  AtLine(line, "the heading of an input stands in double quotes; found " + Quote(after)));
    std::string heading;
    std::size_t i = 1;
    bool closed = false;
    for (; i < after.size(); ++i) {
      const char c = after[i];
      if (c == '"') {
        closed = true;
        // Steps past the closing quote before leaving, so that i marks the start of whatever
        // follows it for the check after the loop.
        ++i;
        break;
      }
      if (c == '\\') {
        // An escape takes two characters and adds one: "the \"fast\" line" becomes the heading the
        // "fast" line. The increment keeps an escaped quote from closing the heading.
        if (i + 1 < after.size() && (after[i + 1] == '"' || after[i + 1] == '\\')) {
          heading += after[++i];
          continue;
        }
        return Fail(OpenStatus::SyntaxError, AtLine(line, "in a heading a backslash may only stand before \" or \\"));
      }
      heading += c;
    }
    if (!closed) return Fail(OpenStatus::SyntaxError, AtLine(line, "the heading's closing quote is missing"));
    if (!Trim(after.substr(i)).empty())
      return Fail(OpenStatus::SyntaxError,
                  AtLine(line, "unexpected text after the heading: " + Quote(Trim(after.substr(i)))));
    if (heading.empty()) return Fail(OpenStatus::BadInput, AtLine(line, "the heading of an input cannot be empty"));
    // Measured in bytes after the escapes are resolved, so an accented letter counts as two or
    // more.
    if (heading.size() > kMaxHeadingBytes)
      return Fail(OpenStatus::BadInput,
                  AtLine(line, "the heading is longer than " + std::to_string(kMaxHeadingBytes) + " bytes"));
    input.heading = std::move(heading);
  }
  for (const InputDecl& other : model.inputs) {
    if (other.identifier == input.identifier)
      return Fail(OpenStatus::BadInput,
                  AtLine(line, "the input " + Quote(input.identifier) + " is declared twice (first on line " +
                                   std::to_string(other.line) + ")"));
    // Default headings take part as well: "input A" followed by "input B = "A"" is refused, since
    // both would match the same column.
    if (other.heading == input.heading)
      return Fail(OpenStatus::BadInput,
                  AtLine(line, "the heading " + Quote(input.heading) + " is used by two inputs (first on line " +
                                   std::to_string(other.line) + ")"));
  }
  // Holds the list at kMaxInputs: the 256th declaration is accepted and the 257th refused.
  if (model.inputs.size() == kMaxInputs)
    return Fail(OpenStatus::TooComplex, AtLine(line, "a model has at most " + std::to_string(kMaxInputs) + " inputs"));
  model.inputs.push_back(std::move(input));
  return std::nullopt;
}

// Applies the limits on one expression before it goes on to be compiled. Length is that of the
// joined text, continuation lines included, and 32 levels of brackets pass while 33 fail. The
// caller picks the status for an empty text, because an empty formula and an empty condition are
// reported differently.
std::optional<ParseResult> CheckExpression(std::string_view what, const std::string& text, int line,
                                           std::size_t maxBytes, OpenStatus emptyStatus) {
  if (text.empty()) return Fail(emptyStatus, AtLine(line, "the " + std::string(what) + " is empty"));
  if (text.size() > maxBytes)
    return Fail(OpenStatus::TooComplex, AtLine(line, "the " + std::string(what) + " is longer than " +
                                                         std::to_string(maxBytes) + " characters"));
  if (NestingDepth(text) > kMaxNesting)
    return Fail(OpenStatus::TooComplex, AtLine(line, "the " + std::string(what) + " nests brackets deeper than " +
                                                         std::to_string(kMaxNesting) + " levels"));
  return std::nullopt;
}

}  // namespace

ParseResult ParseModelText(std::string_view text) {
  // Editors may put a UTF-8 byte order mark first. It is valid UTF-8 and would pass CheckText, but
  // it would stick to the first word and the header would not be recognised.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (auto problem = CheckText(text)) return Fail(OpenStatus::NotModelFile, *problem);

  ParseResult result;
  ModelSource& model = result.source;
  Seen seen;
  bool headerSeen = false;
  for (const LogicalLine& logical : SplitLines(text)) {
    const std::string_view line = logical.text;
    const int number = logical.line;
    // A comment is recognised only at the start of a line; a # further along belongs to the value.
    // Lines are joined before this test, so a comment that ends with a backslash takes the next
    // line with it.
    if (line.empty() || line.front() == '#') continue;

    if (!headerSeen) {
      // "velvorn model <version>"
      std::vector<std::string_view> words;
      std::size_t i = 0;
      while (i < line.size()) {
        while (i < line.size() && IsBlank(line[i])) ++i;
        std::size_t j = i;
        while (j < line.size() && !IsBlank(line[j])) ++j;
        if (j > i) words.push_back(line.substr(i, j - i));
        i = j;
      }
      if (words.size() != 3 || !EqualsNoCase(words[0], "velvorn") || !EqualsNoCase(words[1], "model"))
        return Fail(OpenStatus::NotModelFile,
                    "not a Velvorn model file: its first line that is not a comment must read "
                    "\"velvorn model 1\"; found " +
                        Quote(line) + " on line " + std::to_string(number));
      // Compared as text, not as a number, so "01" and "1.0" are refused too.
      if (words[2] != "1")
        return Fail(OpenStatus::UnsupportedVersion,
                    AtLine(number, "the model file format version " + Quote(words[2]) +
                                       " is not supported; this server reads version 1"));
      headerSeen = true;
      continue;
    }

    // The blank after the word is required, so "inputs = 3" goes on to the key test and is
    // reported as an unknown key. "input = x" does enter ParseInput and fails there for want of a
    // name.
    if (line.size() > 5 && EqualsNoCase(line.substr(0, 5), "input") && IsBlank(line[5])) {
      if (auto failure = ParseInput(line.substr(5), number, model)) return std::move(*failure);
      continue;
    }

    // Splits at the first equals sign only, which leaves comparisons whole: "long = output >= 1"
    // gives the key "long" and the value "output >= 1".
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos)
      return Fail(OpenStatus::SyntaxError,
                  AtLine(number, "expected \"key = value\" or \"input Name\"; found " + Quote(line)));
    const std::string_view key = Trim(line.substr(0, equals));
    const std::string value(Trim(line.substr(equals + 1)));
    // Records the line of a key's first use and fails on the second, naming the first, so a later
    // line cannot silently replace an earlier value.
    auto once = [&](int& first) -> std::optional<ParseResult> {
      if (first != 0)
        return Fail(OpenStatus::SyntaxError,
                    AtLine(number, Quote(key) + " is given twice (first on line " + std::to_string(first) + ")"));
      first = number;
      return std::nullopt;
    };
    if (EqualsNoCase(key, "kind")) {
      if (auto failure = once(seen.kind)) return std::move(*failure);
      if (EqualsNoCase(value, "trading strategy"))
        model.tradingStrategy = true;
      else if (EqualsNoCase(value, "prediction"))
        model.tradingStrategy = false;
      else
        return Fail(OpenStatus::SyntaxError,
                    AtLine(number, "the kind is \"trading strategy\" or \"prediction\"; found " + Quote(value)));
    } else if (EqualsNoCase(key, "formula")) {
      if (auto failure = once(seen.formula)) return std::move(*failure);
      model.formula = value;
      model.formulaLine = number;
    } else if (EqualsNoCase(key, "long")) {
      if (auto failure = once(seen.longRule)) return std::move(*failure);
      model.longRule = value;
      model.longLine = number;
    } else if (EqualsNoCase(key, "short")) {
      if (auto failure = once(seen.shortRule)) return std::move(*failure);
      model.shortRule = value;
      model.shortLine = number;
    } else if (EqualsNoCase(key, "missing")) {
      if (auto failure = once(seen.missing)) return std::move(*failure);
      double marker = 0;
      const char* begin = value.data();
      const char* end = value.data() + value.size();
      // std::from_chars takes a minus sign but no plus sign, so a leading plus is skipped by hand.
      if (begin != end && *begin == '+') ++begin;
      const auto [stop, error] = std::from_chars(begin, end, marker);
      // from_chars stops at the first character it cannot use, so "12abc" is caught by stop !=
      // end. It also reads "inf" and "nan", which the finite test turns away.
      if (value.empty() || error != std::errc() || stop != end || !std::isfinite(marker))
        return Fail(OpenStatus::BadMissingValue, AtLine(number,
                                                        "the missing-value marker must be a finite number such as "
                                                        "-999999; found " +
                                                            Quote(value)));
      model.missingValue = marker;
    } else {
      return Fail(
          OpenStatus::SyntaxError,
          AtLine(number, "unknown key " + Quote(key) + "; the keys are kind, input, formula, long, short and missing"));
    }
  }

  if (!headerSeen)
    return Fail(OpenStatus::NotModelFile, "not a Velvorn model file: it holds no line \"velvorn model 1\"");
  // Keys may come in any order, so a missing one is known only now that all lines are read.
  if (seen.kind == 0)
    return Fail(OpenStatus::SyntaxError,
                "the file does not give the model's kind: add \"kind = trading strategy\" or "
                "\"kind = prediction\"");
  if (seen.formula == 0) return Fail(OpenStatus::MissingFormula, "the file has no \"formula = ...\" line");
  if (auto failure =
          CheckExpression("formula", model.formula, model.formulaLine, kMaxFormulaBytes, OpenStatus::MissingFormula))
    return std::move(*failure);
  // The kind may stand below the conditions in the file, which is why they are matched against it
  // here and not while reading them.
  if (model.tradingStrategy) {
    if (seen.longRule == 0 || seen.shortRule == 0)
      return Fail(OpenStatus::BadSignalRule,
                  "a trading strategy needs both signal conditions, \"long = ...\" and "
                  "\"short = ...\" (use 0 for a side that never trades)");
    if (auto failure =
            CheckExpression("long condition", model.longRule, model.longLine, kMaxRuleBytes, OpenStatus::BadSignalRule))
      return std::move(*failure);
    if (auto failure = CheckExpression("short condition", model.shortRule, model.shortLine, kMaxRuleBytes,
                                       OpenStatus::BadSignalRule))
      return std::move(*failure);
  } else if (seen.longRule != 0 || seen.shortRule != 0) {
    return Fail(OpenStatus::BadSignalRule,
                AtLine(seen.longRule != 0 ? seen.longRule : seen.shortRule,
                       "a prediction model has no signal rule; use \"kind = trading strategy\""));
  }
  return result;
}

ParseResult ReadModelFile(const std::string& path) {
  // c_str() ends at the first NUL for the system call, so such a name would open the file named by
  // its first part.
  if (path.find('\0') != std::string::npos)
    return Fail(OpenStatus::FileNotFound, "the model file name holds a NUL character");
  // O_NONBLOCK: opening a FIFO or a device must not hang the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Saved at once, because building the message may itself change errno.
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG)
      return Fail(OpenStatus::FileNotFound, "the model file " + Quote(path) + " does not exist");
    return Fail(OpenStatus::Unreadable, "cannot open the model file " + Quote(path) + ": " + std::strerror(error));
  }
  // Closes the descriptor on every way out below, exceptions from string building included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat info {};
  // Asks about the open descriptor, not the path, so the answers hold for the very file that is
  // read even if the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0)
    return Fail(OpenStatus::Unreadable, "cannot read the model file " + Quote(path) + ": " + std::strerror(errno));
  if (S_ISDIR(info.st_mode)) return Fail(OpenStatus::Unreadable, "the model file " + Quote(path) + " is a directory");
  if (!S_ISREG(info.st_mode))
    return Fail(OpenStatus::Unreadable, "the model file " + Quote(path) + " is not a regular file");
  const auto tooLarge = [&] {
    return Fail(OpenStatus::TooLarge,
                "the model file " + Quote(path) + " is larger than " + std::to_string(kMaxFileBytes / 1024) + " KiB");
  };
  // Refuses a large file before reading any of it. The size can still grow after this, so the
  // count of bytes read is checked again below.
  if (static_cast<unsigned long long>(info.st_size) > kMaxFileBytes) return tooLarge();

  // One byte more than allowed: a file of exactly 65536 bytes leaves that byte unfilled and
  // passes, while a longer one fills it and is refused.
  std::string text(kMaxFileBytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    // A read may deliver less than was asked, so the loop goes on until the end of the file (0) or
    // a full buffer; a call interrupted by a signal is repeated.
    const ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(OpenStatus::Unreadable, "cannot read the model file " + Quote(path) + ": " + std::strerror(errno));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > kMaxFileBytes) return tooLarge();
  text.resize(filled);
  return ParseModelText(text);
}

}  // namespace velvorn
