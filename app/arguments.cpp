/*
 * Sorts the arguments into options and at most two files, telling model from data by content.
 * ParseCommandLine hands each file argument to IsModelFile, which reads the head of the file and
 * judges it by the first line that counts. A mistake does not stop the parse: the first one is
 * kept as text in the result, so the caller must look at error before using the files.
 */
#include "app/arguments.h"

#include <algorithm>
#include <string_view>

#include "rtl/files.h"

StartFiles StartupFiles;

namespace {

// A model file says what it is within its first lines; a few kilobytes hold
// a long heading comment.
constexpr std::size_t kModelHeadBytes = 64 << 10;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view Trimmed(std::string_view line) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  return line;
}

}  // namespace

bool IsModelFile(const vcl::AnsiString& fileName) {
  // Opened as the loaders open a file, so that a pipe, a terminal or a device
  // is refused before a read could wait on it for ever; the loader it then
  // goes to says why.
  std::string head(kModelHeadBytes, '\0');
  try {
    const rtl::FilePieces file(fileName);
    bool failed = false;
    // Cut to the count ReadAt returns, so that the zero bytes beyond a short file's end are not
    // searched as text.
    head.resize(file.ReadAt(head.data(), head.size(), 0, failed));
    if (failed) return false;
  } catch (const std::exception&) {
    return false;
  }
  std::string_view text(head);
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = Trimmed(text.substr(0, end));
    // The line break goes too; a last line without one has end equal to the size, and the minimum
    // keeps the cut within the text.
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.empty() || line.front() == '#') continue;
    constexpr std::string_view kFirst = "velvorn model";
    // The length is checked first because the comparison reads 13 characters of line. Only a
    // prefix has to match, so "Velvorn Model 2" passes.
    return line.size() >= kFirst.size() &&
           std::equal(kFirst.begin(), kFirst.end(), line.begin(), [](char a, char b) { return a == Lower(b); });
  }
  return false;
}

CommandLine ParseCommandLine(const std::vector<vcl::AnsiString>& arguments) {
  CommandLine line;
  bool dataGiven = false, modelGiven = false, optionsEnded = false;
  int files = 0;
  for (const vcl::AnsiString& argument : arguments) {
    if (!optionsEnded && argument == "--") {
      optionsEnded = true;
      continue;
    }
    // A lone "-" is too short to be an option and is taken as a file name.
    if (!optionsEnded && argument.size() > 1 && argument.front() == '-') {
      if (argument == "--help" || argument == "-h") {
        line.help = true;
        continue;
      }
      if (line.error.empty()) line.error = "Unknown option " + argument;
      continue;
    }
    // Counted first, so a third file is refused without being opened.
    if (++files > 2) {
      if (line.error.empty()) line.error = "Too many files: give at most one data file and one model file";
      continue;
    }
    const bool model = IsModelFile(argument);
    bool& given = model ? modelGiven : dataGiven;
    vcl::AnsiString& file = model ? line.files.modelFile : line.files.dataFile;
    // file still holds the earlier name here, so the message is built before the assignment below:
    // a.csv then b.csv gives "Two data files: a.csv and b.csv".
    if (given && line.error.empty())
      line.error = vcl::AnsiString(model ? "Two model files: " : "Two data files: ") + file + " and " + argument;
    given = true;
    file = argument;
    if (!model) line.files.dataNamed = true;
  }
  return line;
}

vcl::AnsiString UsageText(const vcl::AnsiString& programName) {
  return "Usage: " + programName +
         " [DATA.csv] [MODEL.md]\n"
         "Opens the data file in the grid and the model file in the model server;\n"
         "either may be left out (then qqqq.csv or qqqq.md in the current folder),\n"
         "in either order: a model file is known by its first line, \"velvorn model\".\n"
         "\n"
         "  -h, --help  show this text and exit\n"
         "  --          ends the options: a file named after it may start with \"-\"\n";
}
