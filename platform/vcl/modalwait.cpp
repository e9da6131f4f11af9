#include "vcl/modalwait.h"

#include <poll.h>

#include <QApplication>
#include <QEventLoop>
#include <QInputEvent>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <optional>

#include "vcl/controls.h"
#include "vcl/forms.h"
#include "vcl/progressframe.h"
#include "vcl/qtext.h"

namespace vcl {

namespace {

// How often a step lets the windows repaint at most.
constexpr std::chrono::milliseconds kStepEvery{100};

TModalWait* innermost = nullptr;

bool IsInput(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Shortcut:
    case QEvent::ShortcutOverride:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::ContextMenu:
    // Files dropped on a window would open there while the work runs on
    // what that window shows.
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Drops the user's input to every window but the progress window while a
// wait lives, and afterwards the input that the window system made during
// the wait and delivers only now (a second click on a button that started
// the wait): events stamped before the time the wait ended, counted from the
// last input delivered before it began. One per application, watching all
// input from the first wait on.
class TModalWait::InputGate : public QObject {
 public:
  static InputGate& Of(QCoreApplication& application) {
    if (gate_ == nullptr) {
      gate_ = new InputGate(&application);
      application.installEventFilter(gate_);
    }
    return *gate_;
  }

  void Begin(QWidget* allowed) {
    allowed_ = allowed;
    closed_ = true;
    began_ = std::chrono::steady_clock::now();
  }
  void Allow(QWidget* allowed) { allowed_ = allowed; }
  bool Closed() const { return closed_; }
  QWidget* AllowedWindow() const { return allowed_; }
  // A new application object starts with no input seen: what an earlier one
  // saw (in the same process) says nothing of its windows.
  void Forget() {
    for (Family& family : families_) family = Family{};
  }
  void End() {
    closed_ = false;
    allowed_ = nullptr;
    const auto lasted = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began_);
    for (Family& family : families_)
      if (family.lastStamp > 0) family.dropUntil = family.lastStamp + static_cast<quint64>(lasted.count());
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!IsInput(event->type())) return false;
    if (closed_) return !Allowed(watched);
    // A shortcut's own event carries no stamp; the key event it came from
    // was let through or dropped before it.
    if (!event->isInputEvent()) return false;
    const quint64 stamp = static_cast<QInputEvent*>(event)->timestamp();
    if (stamp == 0) return false;
    Family& family = families_[IsKey(event->type()) ? 1 : 0];
    if (stamp <= family.dropUntil) return true;
    // The event reaches its widget (an event goes to each widget up the
    // chain with the same stamp): it is the latest the user made.
    family.lastStamp = stamp;
    return false;
  }

 private:
  explicit InputGate(QObject* parent) : QObject(parent) { setObjectName(QStringLiteral("ModalWaitInputGate")); }

  // The application's, gone with it.
  static inline QPointer<InputGate> gate_;

  bool Allowed(QObject* watched) const {
    if (allowed_ == nullptr) return false;
    for (QObject* o = watched; o != nullptr; o = o->parent())
      if (o == allowed_) return true;
    // A window's own QWindow has no widget parent.
    return allowed_->windowHandle() != nullptr && watched == static_cast<QObject*>(allowed_->windowHandle());
  }

  static bool IsKey(QEvent::Type type) {
    return type == QEvent::KeyPress || type == QEvent::KeyRelease || type == QEvent::Shortcut ||
           type == QEvent::ShortcutOverride;
  }

  // Stamps by the kind of device, whose clocks need not be one.
  struct Family {
    quint64 lastStamp = 0;
    quint64 dropUntil = 0;
  };

  QPointer<QWidget> allowed_;
  bool closed_ = false;
  std::chrono::steady_clock::time_point began_;
  Family families_[2];  // pointing devices, keys
};

class TModalWait::ProgressWindow : public TProgressFrame {
 public:
  explicit ProgressWindow(TModalWait& owner)
      : TProgressFrame(QStringLiteral("WorkProgress"), 360, [&owner] { owner.Cancel(); }), owner_(owner) {
    what_ = AddLine(QStringLiteral("what"));
    detail_ = AddLine(QStringLiteral("detail"));
    detail_->setWordWrap(true);
    elapsed_ = AddLine(QStringLiteral("elapsed"));
    AddBar()->setRange(0, 0);  // how long it takes is not known
    cancel_ = AddCancel();
    auto* clock = new QTimer(this);
    QObject::connect(clock, &QTimer::timeout, this, [this] { ShowElapsed(); });
    clock->start(1000);
  }

  void SetLines(const AnsiString& what, const AnsiString& detail) {
    what_->setText(ToQString(what));
    detail_->setText(ToQString(detail));
    detail_->setVisible(!detail.empty());
    ShowElapsed();
  }

  void Appear() {
    adjustSize();
    show();
    // The cursor over the Cancel button says that it can be pressed.
    cancel_->setCursor(Qt::ArrowCursor);
  }

 private:
  void ShowElapsed() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - owner_.start_).count();
    elapsed_->setText(QStringLiteral("%1 %2 so far").arg(seconds).arg(seconds == 1 ? "second" : "seconds"));
  }

  TModalWait& owner_;
  QLabel* what_ = nullptr;
  QLabel* detail_ = nullptr;
  QLabel* elapsed_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

void WatchInputForModalWaits() {
  if (QCoreApplication* application = QCoreApplication::instance()) TModalWait::InputGate::Of(*application).Forget();
}

TInputOnlyTo::TInputOnlyTo(QWidget* window) {
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr) return;
  TModalWait::InputGate& gate = TModalWait::InputGate::Of(*application);
  inWait_ = gate.Closed();
  previous_ = gate.AllowedWindow();
  if (inWait_)
    gate.Allow(window);
  else
    gate.Begin(window);
}

TInputOnlyTo::~TInputOnlyTo() {
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr) return;
  TModalWait::InputGate& gate = TModalWait::InputGate::Of(*application);
  if (inWait_)
    gate.Allow(previous_);
  else
    gate.End();
}

TModalWait::TModalWait(const AnsiString& what, std::chrono::milliseconds delay)
    : what_(what), start_(std::chrono::steady_clock::now()), delay_(delay), lastStep_(start_), parent_(innermost) {
  innermost = this;
  if (parent_ != nullptr) {
    Root().UpdateLines();
    return;
  }
  if (!OnGuiThread()) return;
  InputGate::Of(*QCoreApplication::instance()).Begin(nullptr);
  if (Screen != nullptr && Screen->Cursor() == crDefault) {
    Screen->SetCursor(crHourGlass);
    setCursor_ = true;
  }
}

TModalWait::~TModalWait() {
  innermost = parent_;
  if (parent_ != nullptr) {
    Root().UpdateLines();
    return;
  }
  delete window_;
  if (!OnGuiThread()) return;
  InputGate::Of(*QCoreApplication::instance()).End();
  if (setCursor_ && Screen != nullptr) Screen->SetCursor(crDefault);
}

bool TModalWait::OnGuiThread() const {
  const QCoreApplication* application = QCoreApplication::instance();
  return application != nullptr && QThread::currentThread() == application->thread() &&
         qobject_cast<const QApplication*>(application) != nullptr;
}

QWidget* TModalWait::Window() const { return Root().window_; }

bool TModalWait::Cancelled() const { return Root().cancelled_; }

void TModalWait::SetCancellable(bool cancellable) {
  TModalWait& root = Root();
  root.cancellable_ = cancellable;
  if (root.window_ != nullptr) root.window_->SetCancellable(cancellable);
}

void TModalWait::Cancel() {
  TModalWait& root = Root();
  if (!root.cancellable_) return;
  root.cancelled_ = true;
  if (root.loop_ != nullptr) root.loop_->quit();
}

void TModalWait::UpdateLines() {
  if (window_ == nullptr) return;
  window_->SetLines(what_, innermost != nullptr && innermost != this ? innermost->what_ : AnsiString());
}

void TModalWait::ShowWhenDue() {
  TModalWait& root = Root();
  if (root.window_ != nullptr || std::chrono::steady_clock::now() - root.start_ < root.delay_) return;
  root.window_ = new ProgressWindow(root);
  root.window_->SetCancellable(root.cancellable_);
  root.UpdateLines();
  InputGate::Of(*QCoreApplication::instance()).Allow(root.window_);
  root.window_->Appear();
}

bool TModalWait::Step() {
  TModalWait& root = Root();
  if (!OnGuiThread()) return !root.cancelled_;
  const auto now = std::chrono::steady_clock::now();
  const bool due = root.window_ == nullptr && now - root.start_ >= root.delay_;
  if (due || (root.window_ != nullptr && now - root.lastStep_ >= kStepEvery)) {
    ShowWhenDue();
    root.lastStep_ = now;
    QCoreApplication::processEvents();
  }
  // The main window closed (the application ends): nothing is waited for.
  if (Application != nullptr && Application->Terminated() && root.cancellable_) root.cancelled_ = true;
  return !root.cancelled_;
}

bool TModalWait::WaitFor(int fd, short events, int timeoutMs) {
  TModalWait& root = Root();
  if (root.cancelled_) return false;
  if (!OnGuiThread()) {
    pollfd p{fd, events, 0};
    poll(&p, 1, timeoutMs);
    return true;
  }
  if (Application != nullptr && Application->Terminated() && root.cancellable_) {
    root.cancelled_ = true;
    return false;
  }
  QEventLoop loop;
  bool woken = false;
  const auto wake = [&] {
    woken = true;
    loop.quit();
  };
  std::optional<QSocketNotifier> readable, writable;
  if (events & (POLLIN | POLLPRI)) {
    readable.emplace(static_cast<qintptr>(fd), QSocketNotifier::Read);
    QObject::connect(&*readable, &QSocketNotifier::activated, &loop, wake);
  }
  if (events & POLLOUT) {
    writable.emplace(static_cast<qintptr>(fd), QSocketNotifier::Write);
    QObject::connect(&*writable, &QSocketNotifier::activated, &loop, wake);
  }
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, &loop, wake);
  if (timeoutMs >= 0) limit.start(timeoutMs);
  // Until the window is due: a timer may fire a little early, so it looks
  // again until the window is there.
  QTimer appear;
  appear.setTimerType(Qt::PreciseTimer);
  if (root.window_ == nullptr) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(root.delay_ - (std::chrono::steady_clock::now() - root.start_));
    QObject::connect(&appear, &QTimer::timeout, &loop, [this, &appear] {
      ShowWhenDue();
      if (Root().window_ != nullptr)
        appear.stop();
      else
        appear.start(5);
    });
    appear.start(static_cast<int>(std::max<std::int64_t>(left.count() + 1, 0)));
  }
  // Closing the main window ends the application, which quits a running
  // message loop and this one with it; where none runs yet (during start-up)
  // the wait sees it here.
  QTimer ending;
  QObject::connect(&ending, &QTimer::timeout, &loop, [&loop] {
    if (Application != nullptr && Application->Terminated()) loop.quit();
  });
  ending.start(100);
  QEventLoop* outer = root.loop_;
  root.loop_ = &loop;
  loop.exec();
  root.loop_ = outer;
  // Neither the descriptor nor the time nor Cancel: the application is ending.
  if (!woken && !root.cancelled_ && root.cancellable_) root.cancelled_ = true;
  return !root.cancelled_;
}

}  // namespace vcl
