#include <QApplication>

#include "app/program.h"

int main(int argc, char* argv[]) {
  // The program takes no arguments: Qt is handed the program's name alone.
  int qtArgc = argc > 0 ? 1 : 0;
  QApplication qt(qtArgc, argv);
  return RunProgram();
}
