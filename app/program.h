#pragma once
// The program's start-up: the application object, the main window, the message
// loop, and the orderly end. Needs a QApplication; returns the exit code.

int RunProgram();
