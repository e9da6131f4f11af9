#include "vcl/progress.h"

#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>

#include <algorithm>

#include "vcl/modalwait.h"
#include "vcl/progressframe.h"
#include "vcl/qtext.h"

namespace vcl {

namespace {

// How often a running load redraws the window at most: often enough for the
// bar to move smoothly, seldom enough to cost the load next to nothing.
constexpr std::chrono::milliseconds kRedrawEvery{100};

}  // namespace

class TLoadProgress::ProgressWindow : public TProgressFrame {
 public:
  ProgressWindow(TProgressWork work, const AnsiString& fileName, bool& cancelled)
      : TProgressFrame(QStringLiteral("LoadProgress"), 320, [&cancelled] { cancelled = true; }), work_(work) {
    file_ = AddLine(QStringLiteral("file"));
    file_->setText((work == pwSaving ? QStringLiteral("Saving ") : QStringLiteral("Loading ")) + ToQString(fileName));
    lines_ = AddLine(QStringLiteral("lines"));
    bar_ = AddBar();
    AddCancel();
  }

  // Once its last step has come and gone, a save waits for the disk, which
  // cannot be stopped.
  void Show(int linesRead, int lineCount, bool waiting) {
    if (waiting && work_ == pwSaving) {
      lines_->setText(QStringLiteral("%1 rows written; waiting for the disk").arg(lineCount));
      SetCancellable(false);
    } else {
      lines_->setText(
          (work_ == pwSaving ? QStringLiteral("%1 of %2 rows written") : QStringLiteral("%1 of %2 lines read"))
              .arg(linesRead)
              .arg(lineCount));
    }
    bar_->setRange(0, std::max(lineCount, 1));
    bar_->setValue(std::min(linesRead, std::max(lineCount, 1)));
    if (!isVisible()) {
      adjustSize();
      setFixedSize(size());
      show();
    }
    // The window system's events (showing, exposing), the repaint that the
    // changed line and bar asked for and a press of Cancel.
    QCoreApplication::processEvents();
  }

 private:
  TProgressWork work_;
  QLabel* file_ = nullptr;
  QLabel* lines_ = nullptr;
  QProgressBar* bar_ = nullptr;
};

TLoadProgress::TLoadProgress(const AnsiString& fileName, std::chrono::milliseconds delay)
    : TLoadProgress(pwLoading, fileName, delay) {}

TLoadProgress::TLoadProgress(TProgressWork work, const AnsiString& fileName, std::chrono::milliseconds delay)
    : work_(work), fileName_(fileName), start_(std::chrono::steady_clock::now()), delay_(delay) {}

// The window goes before the input is let through to the rest again.
TLoadProgress::~TLoadProgress() {
  window_.reset();
  input_.reset();
}

QWidget* TLoadProgress::Window() const { return window_.get(); }

void TLoadProgress::Step(int linesRead, int lineCount) {
  if (cancelled_) throw ECancelled();
  const bool last = linesRead >= lineCount;
  // The last step told again: the work is past its last chance to stop.
  const bool again = last && lastTold_;
  lastTold_ = lastTold_ || last;
  const auto now = std::chrono::steady_clock::now();
  if (window_ == nullptr) {
    if (now - start_ < delay_) return;
    window_ = std::make_unique<ProgressWindow>(work_, fileName_, cancelled_);
    input_ = std::make_unique<TInputOnlyTo>(window_.get());
  } else if (now - lastDrawn_ < kRedrawEvery && !last) {
    return;
  }
  lastDrawn_ = now;
  window_->Show(linesRead, lineCount, again);
  if (cancelled_) throw ECancelled();
}

}  // namespace vcl
