#include "vcl/progress.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>
#include <QWidget>

#include "vcl/controls.h"
#include "vcl/forms.h"
#include "vcl/graphics.h"
#include "vcl/qtext.h"

namespace vcl {

namespace {

// How often a running load redraws the window at most: often enough for the
// bar to move smoothly, seldom enough to cost the load next to nothing.
constexpr std::chrono::milliseconds kRedrawEvery{100};

}  // namespace

class TLoadProgress::ProgressWindow : public QWidget {
 public:
  ProgressWindow(TProgressWork work, const AnsiString& fileName)
      : QWidget(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), work_(work) {
    setObjectName(QStringLiteral("LoadProgress"));
    setWindowTitle(ToQString(Application != nullptr ? Application->Title() : AnsiString()));
    TFont font;
    font.SetName("Microsoft Sans Serif");
    font.SetHeight(-11);
    setFont(font.ToQFont());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    file_ =
        new QLabel((work == pwSaving ? QStringLiteral("Saving ") : QStringLiteral("Loading ")) + ToQString(fileName));
    file_->setObjectName(QStringLiteral("file"));
    lines_ = new QLabel;
    lines_->setObjectName(QStringLiteral("lines"));
    bar_ = new QProgressBar;
    bar_->setObjectName(QStringLiteral("bar"));
    bar_->setTextVisible(false);
    layout->addWidget(file_);
    layout->addWidget(lines_);
    layout->addWidget(bar_);
    setFixedWidth(320);
  }

  void Show(int linesRead, int lineCount) {
    lines_->setText(
        (work_ == pwSaving ? QStringLiteral("%1 of %2 rows written") : QStringLiteral("%1 of %2 lines read"))
            .arg(linesRead)
            .arg(lineCount));
    bar_->setRange(0, std::max(lineCount, 1));
    bar_->setValue(std::min(linesRead, std::max(lineCount, 1)));
    if (!isVisible()) {
      adjustSize();
      setFixedSize(size());
      show();
    }
    // The window system's events (showing, exposing) and the repaint that
    // the changed line and bar asked for; the user's input waits.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  }

 protected:
  // Centred on the primary screen, frame included, which is known once shown.
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    CentreOnPrimaryScreen(*this);
  }
  // The load cannot be stopped, so the window cannot be closed either.
  void closeEvent(QCloseEvent* event) override { event->ignore(); }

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

TLoadProgress::~TLoadProgress() = default;

QWidget* TLoadProgress::Window() const { return window_.get(); }

void TLoadProgress::Step(int linesRead, int lineCount) {
  const auto now = std::chrono::steady_clock::now();
  if (window_ == nullptr) {
    if (now - start_ < delay_) return;
    window_ = std::make_unique<ProgressWindow>(work_, fileName_);
  } else if (now - lastDrawn_ < kRedrawEvery && linesRead < lineCount) {
    return;
  }
  lastDrawn_ = now;
  window_->Show(linesRead, lineCount);
}

}  // namespace vcl
