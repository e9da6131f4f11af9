#include <QApplication>

#include "app/program.h"
#include "vcl/display.h"

int main(int argc, char* argv[]) {
  // The program takes no arguments: Qt is handed the program's name alone.
  int qtArgc = argc > 0 ? 1 : 0;
  const std::unique_ptr<QApplication> qt = vcl::OpenDisplay(qtArgc, argv);
  return RunProgram();
}
