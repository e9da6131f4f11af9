#pragma once
// Opening the display. The widget library aborts the process when it cannot
// reach a display; the program instead says so in one line and ends with exit
// code 1.

#include <memory>

class QApplication;

namespace vcl {

inline constexpr const char* kNoDisplayMessage =
    "no display: set DISPLAY, or run scripts/run, which starts a virtual one";

// Creates the widget library's application object on the display. Where no
// display can be opened, writes kNoDisplayMessage and a line break to standard
// error and ends the process with exit code 1. What the widget library says
// while it starts is passed on only when it starts.
std::unique_ptr<QApplication> OpenDisplay(int& argc, char** argv);

}  // namespace vcl
