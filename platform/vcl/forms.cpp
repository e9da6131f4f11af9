#include "vcl/forms.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>

#include <QAccessible>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QIcon>
#include <QMessageBox>
#include <QMimeData>
#include <QPalette>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QUrl>
#include <QWindow>

#include "rtl/memory.h"
#include "vcl/qtext.h"
#include "vcl/threads.h"

namespace vcl {

TApplication* Application = nullptr;
TScreen* Screen = nullptr;

namespace {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

Qt::CursorShape CursorShape(TCursor cursor) {
  switch (cursor) {
    case crHourGlass:
      return Qt::WaitCursor;
    case crIBeam:
      return Qt::IBeamCursor;
    default:
      return Qt::ArrowCursor;
  }
}

// The classic 3-D scheme, so that the system colours look the same in every
// window and in the boxes.
QPalette SystemPalette() {
  QPalette palette;
  palette.setColor(QPalette::Window, ToQColor(clBtnFace));
  palette.setColor(QPalette::Button, ToQColor(clBtnFace));
  palette.setColor(QPalette::Base, ToQColor(clWindow));
  palette.setColor(QPalette::WindowText, ToQColor(clWindowText));
  palette.setColor(QPalette::Text, ToQColor(clWindowText));
  palette.setColor(QPalette::ButtonText, ToQColor(clBtnText));
  palette.setColor(QPalette::Light, ToQColor(clBtnHighlight));
  palette.setColor(QPalette::Mid, ToQColor(clBtnShadow));
  palette.setColor(QPalette::Dark, ToQColor(clBtnShadow));
  palette.setColor(QPalette::Highlight, ToQColor(clHighlight));
  palette.setColor(QPalette::HighlightedText, ToQColor(clHighlightText));
  palette.setColor(QPalette::Disabled, QPalette::WindowText, ToQColor(clGrayText));
  palette.setColor(QPalette::Disabled, QPalette::Text, ToQColor(clGrayText));
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, ToQColor(clGrayText));
  return palette;
}

// The address space the font library needs while it first reads its
// configuration and the fonts' caches: it read them in 1 MB of room and not
// in half of that here, where they leave it 0.8 MB bigger; four times that,
// for a system with more fonts and configuration. Short of its room, the
// library reports running out of memory and then crashes on its own, so the
// program ends first, saying why; no box, as building one needs room that is
// not there.
constexpr std::size_t kFontReadRoom = std::size_t{4} << 20;

void EnsureRoomForFonts() {
  if (MappedBuffer::Reserved(kFontReadRoom)) return;
  std::fprintf(stderr, "%s\n", kNoRoomForFontsMessage);
  std::fflush(stderr);
  // The widget library's clean-up would need the memory that is missing.
  ::_exit(1);
}

// The layout's texts were placed for the classic fonts' widths. Debian's
// fonts-wine has free fonts made to them, outside the directories the font
// configuration reads, so they are added for this program when installed:
// "Tahoma" in outline, and "MS Sans Serif" as bitmaps of the unscaled sizes
// only, so it serves an unscaled screen alone (on a scaled one its bitmaps
// would be drawn small at scaled positions). Where "MS Sans Serif" is not
// there, a font of Arial's widths stands in for it and for "Microsoft Sans
// Serif", drawn at the 96% of its width that gives the classic widths; for
// "Tahoma" the same font as it is. The family asked for stays the font's
// name either way.
void AddClassicFonts() {
  // Once per process: every application object would add them again.
  static const bool added = [] {
    EnsureRoomForFonts();
    const QScreen* screen = QGuiApplication::primaryScreen();
    const bool unscaled = screen == nullptr || screen->devicePixelRatio() == 1;
    const QString dir = QStringLiteral("/usr/share/wine/fonts/");
    for (const char* file : {"tahoma.ttf", "tahomabd.ttf"}) {
      if (QFileInfo::exists(dir + file)) QFontDatabase::addApplicationFont(dir + file);
    }
    if (unscaled && QFileInfo::exists(dir + "ms_sans_serif.ttf")) {
      QFontDatabase::addApplicationFont(dir + "ms_sans_serif.ttf");
    }
    return true;
  }();
  static_cast<void>(added);
  const QStringList arialWidths = {QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"), QStringLiteral("Arial")};
  QFont::insertSubstitutions(QStringLiteral("Microsoft Sans Serif"),
                             QStringList{QStringLiteral("MS Sans Serif")} + arialWidths);
  QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"), arialWidths);
  QFont::insertSubstitutions(QStringLiteral("Tahoma"), arialWidths);
  const QStringList installed = QFontDatabase::families();
  const auto has = [&installed](const char* family) {
    return installed.contains(QString::fromLatin1(family), Qt::CaseInsensitive);
  };
  for (const char* sans : {"MS Sans Serif", "Microsoft Sans Serif"}) {
    SetStandInWidth(sans, has(sans) || has("MS Sans Serif") ? 100 : 96);
  }
}

}  // namespace

void CallHandler(const TNotifyEvent& handler, TObject* sender) noexcept {
  if (!handler) return;
  try {
    handler(sender);
  } catch (...) {
    if (Application != nullptr) Application->HandleException(std::current_exception());
  }
}

AnsiString TitleFromExeName(const AnsiString& exePath) {
  const auto slash = exePath.find_last_of('/');
  AnsiString name = slash == AnsiString::npos ? exePath : exePath.substr(slash + 1);
  const auto dot = name.find('.');
  if (dot != AnsiString::npos) name.erase(dot);
  for (std::size_t i = 1; i < name.size(); ++i) name[i] = AsciiLower(name[i]);
  return name;
}

AnsiString ReportText(const AnsiString& message) {
  AnsiString text = message;
  if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += ".";
  return text;
}

TScreen::TScreen() = default;

TScreen::~TScreen() {
  if (overridden_) QApplication::restoreOverrideCursor();
}

void TScreen::SetCursor(TCursor cursor) {
  cursor_ = cursor;
  if (cursor == crDefault) {
    if (overridden_) QApplication::restoreOverrideCursor();
    overridden_ = false;
  } else if (overridden_) {
    QApplication::changeOverrideCursor(QCursor(CursorShape(cursor)));
  } else {
    QApplication::setOverrideCursor(QCursor(CursorShape(cursor)));
    overridden_ = true;
  }
}

namespace {

// Address space set aside for showing a failure: a report of running out of
// memory is shown when memory has run out, and Qt cannot recover from an
// allocation that fails while it builds the box. Never touched, so it costs
// no memory, only room.
class ReportReserve {
 public:
  ReportReserve() { Retake(kStartHeadroom); }
  void Release() { block_.Release(); }
  // Takes the most room it can up to kSize while `headroom` bytes stay free
  // beside it: under a limit that leaves less, a smaller reserve still lets
  // the box be shown, and the windows still open after a box need room to
  // paint.
  void Retake(std::size_t headroom = 0) {
    if (block_) return;
    for (std::size_t size = kSize; size >= kLeast; size /= 2) {
      block_ = MappedBuffer::Reserved(size + headroom);
      if (!block_) continue;
      block_.KeepFirst(size);
      return;
    }
  }

 private:
  static constexpr std::size_t kSize = std::size_t{32} << 20;
  // What the start-up still takes once the reserve is made: the font
  // database, the window and its first painting.
  static constexpr std::size_t kStartHeadroom = std::size_t{16} << 20;
  static constexpr std::size_t kLeast = std::size_t{1} << 20;
  MappedBuffer block_;
};

ReportReserve& Reserve() {
  static ReportReserve reserve;
  return reserve;
}

// The platform's accessibility bridge starts a thread of its own the first
// time a widget changes, and Qt waits for that thread for ever if it cannot be
// made. Start it at once, before the reserve and any load take their share of
// the address space, and give it a small stack: its thread only passes
// messages, and a default stack (the whole stack limit, often 8 MB) may be
// more room than a process under a tight limit has left.
void StartAccessibility() {
  constexpr std::size_t kBridgeStack = std::size_t{1} << 20;
  pthread_attr_t saved;
  const bool restore = ::pthread_getattr_default_np(&saved) == 0;
  pthread_attr_t small;
  const bool made = ::pthread_attr_init(&small) == 0;
  const bool changed = made && restore && ::pthread_attr_setstacksize(&small, kBridgeStack) == 0 &&
                       ::pthread_setattr_default_np(&small) == 0;
  QAccessible::isActive();
  if (changed) ::pthread_setattr_default_np(&saved);
  if (made) ::pthread_attr_destroy(&small);
  if (restore) ::pthread_attr_destroy(&saved);
}

}  // namespace

TApplication::TApplication() : screen_(std::make_unique<TScreen>()) {
  StartAccessibility();
  KeepToolkitThreads();
  Reserve();
  Application = this;
  Screen = screen_.get();
  title_ = TitleFromExeName(FromQString(QCoreApplication::applicationFilePath()));
  if (QStyle* classic = QStyleFactory::create(QStringLiteral("Windows"))) QApplication::setStyle(classic);
  QApplication::setPalette(SystemPalette());
  AddClassicFonts();
  // Only closing the main window ends the program; a box shown while no
  // window is open must not.
  QApplication::setQuitOnLastWindowClosed(false);
}

TApplication::~TApplication() {
  Finalize();
  screen_.reset();
  Screen = nullptr;
  Application = nullptr;
}

void TApplication::Initialize() {
  if (initialized_) return;
  initialized_ = true;
  if (InitProc) InitProc();
}

void TApplication::AddForm(TForm* form, std::function<void()> clearReference) {
  forms_.push_back({form, std::move(clearReference)});
  if (mainForm_ == nullptr) mainForm_ = form;
}

void TApplication::Run() {
  if (mainForm_ == nullptr || terminated_) return;
  if (CmdShow == SW_SHOWMAXIMIZED) mainForm_->SetWindowState(wsMaximized);
  if (CmdShow == SW_SHOWMINNOACTIVE) mainForm_->SetWindowState(wsMinimized);
  mainForm_->Show();
  if (!terminated_) QApplication::exec();
}

void TApplication::Terminate() {
  terminated_ = true;
  QCoreApplication::quit();
}

void TApplication::SetIcon(const QIcon& icon) { QApplication::setWindowIcon(icon); }

void TApplication::HandleException(const std::exception& failure) {
  const auto* own = dynamic_cast<const Exception*>(&failure);
  ShowException(ExceptionMessage(failure), own ? own->Details() : AnsiString());
}

void TApplication::HandleException(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& known) {
    HandleException(known);
  } catch (...) {
    ShowException("Unknown failure");
  }
}

void TApplication::ShowException(const AnsiString& message, const AnsiString& details) {
  Reserve().Release();
  struct Retake {
    // Whatever the windows still open take to paint again comes first.
    ~Retake() { Reserve().Retake(std::size_t{16} << 20); }
  } retake;
  try {
    QMessageBox box(QMessageBox::Critical, ToQString(title_), ToQString(ReportText(message)), QMessageBox::Ok);
    box.setObjectName(QStringLiteral("DefaultReport"));
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    // The cause, where known, behind Qt's "Show Details..." button; without
    // one the box has no such button.
    if (!details.empty()) box.setDetailedText(ToQString(details));
    box.exec();
  } catch (...) {
    // Nothing better can be done for a report that cannot be shown.
  }
}

void TApplication::AddFinalization(std::function<void()> finalization) {
  finalizations_.push_back(std::move(finalization));
}

void TApplication::Finalize() {
  if (finalized_) return;
  finalized_ = true;
  while (!forms_.empty()) {
    OwnedForm owned = std::move(forms_.back());
    forms_.pop_back();
    if (owned.form == mainForm_) mainForm_ = nullptr;
    delete owned.form;
    owned.clearReference();
  }
  for (auto it = finalizations_.rbegin(); it != finalizations_.rend(); ++it) {
    try {
      (*it)();
    } catch (...) {
      HandleException(std::current_exception());
    }
  }
  finalizations_.clear();
}

namespace {

// The local files among what is dragged, as the system names them; none when
// anything else is among it.
std::vector<AnsiString> LocalFiles(const QMimeData* data) {
  std::vector<AnsiString> files;
  if (data == nullptr || !data->hasUrls()) return files;
  for (const QUrl& url : data->urls()) {
    if (!url.isLocalFile()) return {};
    files.push_back(QFile::encodeName(url.toLocalFile()).toStdString());
  }
  return files;
}

}  // namespace

// The Qt window behind a TForm: reports what the window system and the user do
// to it.
class FormWidget : public QWidget {
 public:
  explicit FormWidget(TForm* form) : form_(form) {}

 protected:
  void moveEvent(QMoveEvent* event) override {
    QWidget::moveEvent(event);
    form_->WidgetGeometryChanged();
  }
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    form_->WidgetGeometryChanged();
  }
  // A window restored from minimised may come back without moving.
  void changeEvent(QEvent* event) override {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) form_->WidgetGeometryChanged();
  }
  // A window comes on screen (is exposed) after its first moves.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == windowHandle() && event->type() == QEvent::Expose) form_->WidgetGeometryChanged();
    return QWidget::eventFilter(watched, event);
  }
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    if (QWindow* window = windowHandle()) window->installEventFilter(this);
    form_->WidgetShown();
  }
  void closeEvent(QCloseEvent* event) override {
    event->accept();
    form_->WidgetClosed();
  }
  bool focusNextPrevChild(bool next) override {
    form_->SelectNext(next);
    return true;
  }
  void dragEnterEvent(QDragEnterEvent* event) override {
    if (!LocalFiles(event->mimeData()).empty()) event->acceptProposedAction();
  }
  void dragMoveEvent(QDragMoveEvent* event) override {
    if (!LocalFiles(event->mimeData()).empty()) event->acceptProposedAction();
  }
  void dropEvent(QDropEvent* event) override {
    std::vector<AnsiString> files = LocalFiles(event->mimeData());
    if (files.empty()) return;
    event->acceptProposedAction();
    form_->WidgetDropped(std::move(files));
  }

 private:
  TForm* form_;
};

TForm::TForm(TComponent* Owner) : TWinControl(nullptr, new FormWidget(this)), owner_(Owner) {
  SetTakesFocus(false);
  TControl::SetVisible(false);
  SetColor(clBtnFace);
  ApplyAppearance();
}

TForm::~TForm() = default;

FormWidget* TForm::Window() const { return static_cast<FormWidget*>(Widget()); }

void TForm::SetOnDropFiles(TDropFilesEvent handler) {
  onDropFiles_ = std::move(handler);
  Widget()->setAcceptDrops(static_cast<bool>(onDropFiles_));
}

// The drop is answered first: the handler may take long or show a box, and
// the program the files came from waits for the answer.
void TForm::WidgetDropped(std::vector<AnsiString> files) {
  QMetaObject::invokeMethod(
      Widget(),
      [this, files = std::move(files)] {
        if (!onDropFiles_) return;
        const TDropFilesEvent handler = onDropFiles_;
        CallHandler([&](TObject* sender) { handler(sender, files); }, this);
      },
      Qt::QueuedConnection);
}

void TForm::SetCaption(const AnsiString& caption) {
  caption_ = caption;
  Widget()->setWindowTitle(ToQString(caption));
}

int TForm::ClientWidth() const { return Widget()->width(); }
int TForm::ClientHeight() const { return Widget()->height(); }

bool TForm::FrameKnown() const { return frameWidth_ != 0 || frameHeight_ != 0; }

void TForm::ApplyBounds() {
  applyingBounds_ = true;
  Widget()->move(Left(), Top());
  Widget()->resize(std::max(Width() - frameWidth_, 0), std::max(Height() - frameHeight_, 0));
  applyingBounds_ = false;
  outerBoundsPending_ = !FrameKnown();
  pendingBounds_ = QRect(Left(), Top(), Width(), Height());
}

// What the window system and the user do to the window is recorded, not
// undone: a window manager may well change the frame as it maximises a window
// (dropping its borders), and applying the bounds again then would move the
// maximised window back and end its state. Only bounds set before the frame
// was known are applied again, once, as the window is first on screen with a
// frame in its normal state: for a window maximised or minimised from the
// start that is as it is first restored. Before it is on screen the window
// manager may still be about to keep it minimised (and moving it then would
// bring it back). A change of state comes before the geometry of the new
// state, and a move before the resize of the same change: until the size is
// no longer the maximised one, the geometry and the frame are still those of
// the maximised window.
void TForm::WidgetGeometryChanged() {
  if (applyingBounds_) return;
  const QRect frame = Widget()->frameGeometry();
  const QRect client = Widget()->geometry();
  frameWidth_ = frame.width() - client.width();
  frameHeight_ = frame.height() - client.height();
  const Qt::WindowStates state = Widget()->windowState();
  if (state & (Qt::WindowMaximized | Qt::WindowFullScreen)) maximisedSize_ = client.size();
  const bool normal = !(state & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen));
  const QWindow* window = Widget()->windowHandle();
  const bool onScreen = window != nullptr && window->isExposed();
  if (outerBoundsPending_ && normal && onScreen && FrameKnown() && client.size() != maximisedSize_) {
    outerBoundsPending_ = false;
    if (frame != pendingBounds_) {
      SetBounds(pendingBounds_.x(), pendingBounds_.y(), pendingBounds_.width(), pendingBounds_.height());
      return;
    }
  }
  // A minimised window keeps the bounds it had.
  if (Widget()->isVisible() && !(state & Qt::WindowMinimized)) {
    BoundsChangedByUser(frame.x(), frame.y(), frame.width(), frame.height());
  }
}

TWindowState TForm::WindowState() const {
  const Qt::WindowStates state = Widget()->windowState();
  if (state & Qt::WindowMinimized) return wsMinimized;
  if (state & (Qt::WindowMaximized | Qt::WindowFullScreen)) return wsMaximized;
  return wsNormal;
}

void TForm::SetWindowState(TWindowState state) {
  QWidget* window = Widget();
  if (!window->isVisible()) {
    window->setWindowState(state == wsMaximized   ? Qt::WindowMaximized
                           : state == wsMinimized ? Qt::WindowMinimized
                                                  : Qt::WindowNoState);
    return;
  }
  switch (state) {
    case wsMaximized:
      window->showMaximized();
      break;
    case wsMinimized:
      window->showMinimized();
      break;
    case wsNormal:
      window->showNormal();
      break;
  }
}

void TForm::Show() { SetVisible(true); }

void TForm::SetVisible(bool visible) {
  if (visible) {
    VisibleChangedByUser(true);
    // A window shown minimised is shown without taking the activation.
    const bool minimised = Widget()->windowState() & Qt::WindowMinimized;
    Widget()->setAttribute(Qt::WA_ShowWithoutActivating, minimised);
    Widget()->show();
    if (!minimised) {
      Widget()->raise();
      Widget()->activateWindow();
    }
  } else {
    TControl::SetVisible(false);
  }
}

void TForm::WidgetShown() {
  VisibleChangedByUser(true);
  if (Widget()->focusWidget() == nullptr) {
    if (TWinControl* first = FirstTabStop()) first->SetFocus();
  }
}

void TForm::Close() { Widget()->close(); }

namespace {

// The innermost windowed control whose widget is, or holds, the focus widget.
const TWinControl* ControlHolding(const TWinControl& parent, const QWidget* focused) {
  for (const TWinControl* child : parent.TabList()) {
    const QWidget* widget = child->Widget();
    if (widget == nullptr || (widget != focused && !widget->isAncestorOf(focused))) continue;
    const TWinControl* inner = ControlHolding(*child, focused);
    return inner != nullptr ? inner : child;
  }
  return nullptr;
}

}  // namespace

void TForm::SelectNext(bool goForward) {
  const QWidget* focused = Widget()->focusWidget();
  const TWinControl* current = focused == nullptr ? nullptr : ControlHolding(*this, focused);
  if (TWinControl* next = FindNextControl(current, goForward)) next->SetFocus();
}

void TForm::WidgetClosed() {
  VisibleChangedByUser(false);
  if (Application != nullptr && Application->MainForm() == this) Application->Terminate();
}

void TForm::DoCreate() { CallHandler(onCreate_, this); }

}  // namespace vcl
