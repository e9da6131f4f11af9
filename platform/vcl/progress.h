#pragma once
// A small window that shows how far a long load has got: the file's name, the
// lines read so far and a bar, with no way to cancel. It appears only once the
// load has taken longer than its delay, so a quick load shows nothing at all;
// it goes away when the object is destroyed. The load runs on the GUI thread
// and reports in steps (Step); each step after the delay redraws the window,
// letting the window system's events through but holding back the user's
// input until the load is over.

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

class TLoadProgress {
 public:
  static constexpr std::chrono::milliseconds DefaultDelay{500};

  explicit TLoadProgress(const AnsiString& fileName, std::chrono::milliseconds delay = DefaultDelay);
  TLoadProgress(TProgressWork work, const AnsiString& fileName, std::chrono::milliseconds delay = DefaultDelay);
  ~TLoadProgress();
  TLoadProgress(const TLoadProgress&) = delete;
  TLoadProgress& operator=(const TLoadProgress&) = delete;

  // linesRead of lineCount lines are loaded (or rows written).
  void Step(int linesRead, int lineCount);

  // The window, once it has appeared; null before.
  QWidget* Window() const;

 private:
  class ProgressWindow;

  TProgressWork work_ = pwLoading;
  AnsiString fileName_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::milliseconds delay_;
  std::chrono::steady_clock::time_point lastDrawn_;
  std::unique_ptr<ProgressWindow> window_;
};

}  // namespace vcl
