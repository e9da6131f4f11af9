// startup_ours
//
// The program's start-up timed to its window painted: main() as the program
// has it, ended right after the first paint of its window (bench/first_paint.h),
// printing "painted_ms=<ms>". Run it in a folder holding the example's
// qqqq.csv and qqqq.md, as the program is run; a whole-process timer then
// measures the start-up, and startup_bare is its yardstick.

#include <chrono>
#include <cstdlib>

#include <QApplication>

#include "app/program.h"
#include "bench/first_paint.h"
#include "vcl/display.h"

int main(int argc, char* argv[]) {
  const auto start = std::chrono::steady_clock::now();
  if (std::getenv("OLE_CLASS_REGISTRY") == nullptr) setenv("OLE_CLASS_REGISTRY", BUILD_REGISTRY, 1);
  int qtArgc = argc > 0 ? 1 : 0;
  const std::unique_ptr<QApplication> qt = vcl::OpenDisplay(qtArgc, argv);
  bench::FirstPaint firstPaint(start);
  qt->installEventFilter(&firstPaint);
  return RunProgram();
}
