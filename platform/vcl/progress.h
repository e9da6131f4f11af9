#pragma once
// A small window that shows how far a long load has got: the file's name, the
// lines read so far, a bar and Cancel. It appears only once the load has taken
// longer than its delay, so a quick load shows nothing at all; it goes away
// when the object is destroyed. The load runs on the GUI thread and reports in
// steps (Step); each step after the delay redraws the window and lets the
// events through, the user's input to the window among them and the input to
// every other window dropped (TInputOnlyTo, vcl/modalwait.h), until the load
// is over. Once Cancel is pressed, or the window closed, the next step raises
// ECancelled, which ends the work that steps it as a failure would.

#include <chrono>
#include <memory>

#include "rtl/sysutils.h"
#include "vcl/system.h"

class QWidget;

namespace vcl {

// What the window says is going on: a file read ("Loading <file>", "<n> of
// <count> lines read") or written ("Saving <file>", "<n> of <count> rows
// written").
enum TProgressWork { pwLoading, pwSaving };

// The user stopped the work: not a failure to report.
class ECancelled : public Exception {
 public:
  ECancelled() : Exception("Cancelled") {}
};

class TInputOnlyTo;

class TLoadProgress {
 public:
  static constexpr std::chrono::milliseconds DefaultDelay{500};

  explicit TLoadProgress(const AnsiString& fileName, std::chrono::milliseconds delay = DefaultDelay);
  TLoadProgress(TProgressWork work, const AnsiString& fileName, std::chrono::milliseconds delay = DefaultDelay);
  ~TLoadProgress();
  TLoadProgress(const TLoadProgress&) = delete;
  TLoadProgress& operator=(const TLoadProgress&) = delete;

  // linesRead of lineCount lines are loaded (or rows written). Raises
  // ECancelled once the user has cancelled, at this step or an earlier one.
  // The last step of a save (all rows written) is its last chance to stop;
  // told again and again while the disk takes the file, it says so, with
  // Cancel off.
  void Step(int linesRead, int lineCount);
  bool Cancelled() const { return cancelled_; }

  // The window, once it has appeared; null before.
  QWidget* Window() const;

 private:
  class ProgressWindow;

  TProgressWork work_ = pwLoading;
  AnsiString fileName_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::milliseconds delay_;
  std::chrono::steady_clock::time_point lastDrawn_;
  bool cancelled_ = false;
  bool lastTold_ = false;
  std::unique_ptr<ProgressWindow> window_;
  std::unique_ptr<TInputOnlyTo> input_;
};

}  // namespace vcl
