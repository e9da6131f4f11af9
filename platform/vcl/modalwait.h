#pragma once
// Long work on the GUI thread that keeps the program a desktop program. While
// a TModalWait lives, the windows repaint and can be closed whenever it waits
// (WaitFor) or steps (Step), the user's input to them is dropped as under a
// modal box (and so is input made meanwhile that the window system delivers
// only after the wait), the busy cursor shows, and once the wait has lasted
// its delay a progress window says what runs and offers Cancel. Waits nest: an
// inner one shares the outermost's window, its delay and its Cancel, and adds
// its own line to the window.
//
//   TModalWait wait("Firing the model");
//   ... if (!wait.Step()) stop;               // between parts of the work
//   ... if (!wait.WaitFor(fd, POLLIN, ms)) stop;
//
// Closing the main window (which ends the application) counts as Cancel.

#include <chrono>

#include "rtl/sysutils.h"
#include "vcl/system.h"

class QEventLoop;
class QWidget;

namespace vcl {

class TModalWait {
 public:
  static constexpr std::chrono::milliseconds DefaultDelay{500};

  explicit TModalWait(const AnsiString& what, std::chrono::milliseconds delay = DefaultDelay);
  ~TModalWait();
  TModalWait(const TModalWait&) = delete;
  TModalWait& operator=(const TModalWait&) = delete;

  // Runs the event loop until fd is ready for the poll() events given,
  // timeoutMs milliseconds have passed (-1: no limit) or the user cancels.
  // False once cancelled. Off the GUI thread, or without an application, it
  // polls and cannot be cancelled.
  bool WaitFor(int fd, short events, int timeoutMs);
  // Lets the windows repaint, when it is time (the window is due to show, or
  // some time has passed since the last step). False once cancelled.
  bool Step();
  bool Cancelled() const;
  // Whether Cancel still applies; work that cannot be undone turns it off.
  void SetCancellable(bool cancellable);

  // The progress window, once it has appeared; null before.
  QWidget* Window() const;

 private:
  friend void WatchInputForModalWaits();
  friend class TInputOnlyTo;
  class ProgressWindow;
  class InputGate;

  TModalWait& Root() { return parent_ != nullptr ? parent_->Root() : *this; }
  const TModalWait& Root() const { return parent_ != nullptr ? parent_->Root() : *this; }
  bool OnGuiThread() const;
  void ShowWhenDue();
  void Cancel();
  void UpdateLines();

  AnsiString what_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::milliseconds delay_;
  std::chrono::steady_clock::time_point lastStep_;
  TModalWait* parent_;
  // The root's alone:
  ProgressWindow* window_ = nullptr;
  QEventLoop* loop_ = nullptr;
  bool cancelled_ = false;
  bool cancellable_ = true;
  bool setCursor_ = false;
};

// While it lives, the user's input goes to `window` alone, as to a wait's
// progress window, and the input made meanwhile that the window system
// delivers only after is dropped too: for work with a progress window of its
// own (vcl/progress.h) that runs the event loop to let its Cancel be pressed.
// Inside a wait, it lets the input through to `window` in place of the wait's
// window until it goes.
class TInputOnlyTo {
 public:
  explicit TInputOnlyTo(QWidget* window);
  ~TInputOnlyTo();
  TInputOnlyTo(const TInputOnlyTo&) = delete;
  TInputOnlyTo& operator=(const TInputOnlyTo&) = delete;

 private:
  QWidget* previous_ = nullptr;
  bool inWait_ = false;
};

// Has the application watch the user's input from now on, so that the first
// wait, too, knows the input that came before it. The program calls it once
// its application object exists; a wait calls it itself where no one has.
void WatchInputForModalWaits();

}  // namespace vcl
