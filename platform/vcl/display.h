#pragma once
// Opening the display, and where its primary monitor lies. The widget library
// aborts the process when it cannot reach a display; the program instead says
// so in one line and ends with exit code 1.

#include <memory>

class QApplication;

namespace vcl {

inline constexpr const char* kNoDisplayMessage =
    "no display: set DISPLAY, or run scripts/run, which starts a virtual one";

inline constexpr const char* kOutOfMemoryMessage =
    "out of memory: the widget library ran out of memory where it cannot go on; a limit on memory (ulimit -v) "
    "may be too low";

// Creates the widget library's application object on the display. Where no
// display can be opened, writes kNoDisplayMessage and a line break to standard
// error and ends the process with exit code 1; where the platform plugin asked
// for does not exist or does not load, says that instead, naming it. What the
// widget library says while it starts is passed on only when it starts. From
// then on, for the life of the process, a thread the widget library cannot
// start ends it with kNoThreadsMessage (vcl/threads.h), and a failed
// allocation that nothing catches (the widget library's code lets none
// through) with kOutOfMemoryMessage, each on a line of standard error with
// exit code 1. Under a limit on the address space, the allocator's arenas are
// capped (rtl::CapArenasUnderSpaceLimit) before the widget library starts its
// threads.
std::unique_ptr<QApplication> OpenDisplay(int& argc, char** argv);

// One monitor's rectangle on the desktop, in the unit of every window's Left,
// Top, Width and Height. The primary monitor need not lie at the desktop's
// corner (it may be to the right of a smaller one, below a larger one), so its
// Left and Top count.
class TMonitor {
 public:
  TMonitor() = default;
  TMonitor(int left, int top, int width, int height) : left_(left), top_(top), width_(width), height_(height) {}
  int Left() const { return left_; }
  int Top() const { return top_; }
  int Width() const { return width_; }
  int Height() const { return height_; }

 private:
  int left_ = 0;
  int top_ = 0;
  int width_ = 0;
  int height_ = 0;
};

// The primary monitor's full rectangle (the task bar's and panels' share
// included); all zeros while there is no screen.
TMonitor PrimaryDisplay();

}  // namespace vcl
