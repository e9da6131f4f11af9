/*
 * Answers a faulty command line with the error, the usage and exit code 2, and a request for help
 * with the usage and 0; otherwise it opens the display and returns RunProgram's result. An error
 * outranks --help.
 */
#include <QApplication>

#include <cstdio>
#include <vector>

#include "app/arguments.h"
#include "app/program.h"
#include "vcl/display.h"

int main(int argc, char* argv[]) {
  const vcl::AnsiString program = argc > 0 ? argv[0] : "velvorn_example";
  const CommandLine line = ParseCommandLine(std::vector<vcl::AnsiString>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (!line.error.empty()) {
    std::fprintf(stderr, "%s: %s\n%s", program.c_str(), line.error.c_str(), UsageText(program).c_str());
    return 2;
  }
  if (line.help) {
    std::fputs(UsageText(program).c_str(), stdout);
    return 0;
  }
  // Must precede RunProgram, as the window reads these names while it is created.
  StartupFiles = line.files;
  // Qt is handed the program's name alone: the arguments are the program's.
  int qtArgc = argc > 0 ? 1 : 0;
  const std::unique_ptr<QApplication> qt = vcl::OpenDisplay(qtArgc, argv);
  return RunProgram();
}
