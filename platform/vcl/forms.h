#pragma once
// The window and the two process-wide objects of the widget facade.
//
// Application stands for the running program: it initialises the automation
// runtime, creates the windows, runs the message loop until the main window is
// closed, and shows the default report of a failure that leaves an event
// handler. Screen gives the primary screen's size and the screen-wide cursor.
// Both exist while a TApplication object lives (one per process, created after
// the QApplication); main() creates it and its destructor ends the program in
// order: windows destroyed, finalizations run, automation uninitialised.

#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "vcl/controls.h"
#include "vcl/display.h"

class QCloseEvent;
class QIcon;

namespace vcl {

class TForm;

// Screen-wide cursors.
using TCursor = int;
inline constexpr TCursor crDefault = 0;
inline constexpr TCursor crArrow = -2;
inline constexpr TCursor crIBeam = -4;
inline constexpr TCursor crHourGlass = -11;

class TScreen : public TComponent {
 public:
  TScreen();
  ~TScreen() override;

  // The primary screen's full size in the unit of every window's Left, Top,
  // Width and Height: pixels at 96 dots per inch, so device pixels at 1x and
  // device pixels divided by the scale on a scaled screen. Other screens do
  // not count.
  int Width() const { return PrimaryMonitor().Width(); }
  int Height() const { return PrimaryMonitor().Height(); }
  // The primary screen's rectangle, its corner included: a window centred on
  // the primary screen counts from there.
  TMonitor PrimaryMonitor() const { return PrimaryDisplay(); }

  // Applies to every window of the program until changed back to crDefault.
  TCursor Cursor() const { return cursor_; }
  void SetCursor(TCursor cursor);

 private:
  TCursor cursor_ = crDefault;
  bool overridden_ = false;
};

// The start-up procedure that TApplication::Initialize runs, when set.
inline std::function<void()> InitProc;

// How the process was asked to show its main window. Nothing here hands a
// new process such a request, so it stays SW_SHOWNORMAL unless the process
// entry or a test sets it; the request comes from the window manager's rules
// for the window instead, applied as the window is first mapped, and the
// window keeps the state they give it.
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOWMAXIMIZED = 3;
inline constexpr int SW_SHOWMINNOACTIVE = 7;
inline int CmdShow = SW_SHOWNORMAL;

// What the application object says on standard error, before it ends the
// process with exit code 1, when the address space has too little room left
// for the font configuration to be read: the font library does not recover
// from running out of memory while it reads it.
inline constexpr const char* kNoRoomForFontsMessage =
    "out of memory: too little address space is left to read the font configuration; a limit on memory (ulimit -v) "
    "may be too low";

class TApplication : public TComponent {
 public:
  // Ends the process with kNoRoomForFontsMessage where the fonts cannot be
  // read safely.
  TApplication();
  ~TApplication() override;

  // Runs InitProc, once, when one is set: the start-up step of the layers
  // beside the widget facade (the process entry sets it to enter the
  // automation apartment).
  void Initialize();

  // Creates a window of class T owned by the application. reference is assigned
  // before T's constructor runs, so the creation handler can reach the window
  // through it; it is cleared when the window is destroyed. The first window
  // created becomes the main window once its construction has finished.
  template <class T>
  void CreateForm(T*& reference);

  // Shows the main window, maximised or minimised without activation when
  // CmdShow asks for it, and runs the message loop until it is closed.
  void Run();
  void Terminate();
  bool Terminated() const { return terminated_; }

  TForm* MainForm() const { return mainForm_; }

  // Derived from the executable's file name (see TitleFromExeName).
  const AnsiString& Title() const { return title_; }
  void SetTitle(const AnsiString& title) { title_ = title; }

  // The program's icon, also every window's icon.
  void SetIcon(const QIcon& icon);

  // The default report of a failure: a modal message box captioned with the
  // title, showing ReportText(message) as its text, with the error icon and
  // one OK. The failure's details, when it has any, are the box's detailed
  // text behind a "Show Details..." button, and never part of its text. The
  // screen-wide cursor stays as it is.
  void HandleException(const std::exception& failure);
  void HandleException(std::exception_ptr failure);
  void ShowException(const AnsiString& message, const AnsiString& details = AnsiString());

  // Runs at exit, after the windows are destroyed and before the automation
  // runtime is uninitialised; the last registered runs first.
  void AddFinalization(std::function<void()> finalization);

  // Destroys the windows, runs the finalizations and uninitialises the
  // automation runtime; the destructor calls it, and a second call does nothing.
  void Finalize();

 private:
  void AddForm(TForm* form, std::function<void()> clearReference);

  struct OwnedForm {
    TForm* form;
    std::function<void()> clearReference;
  };
  std::vector<OwnedForm> forms_;
  std::vector<std::function<void()>> finalizations_;
  TForm* mainForm_ = nullptr;
  AnsiString title_;
  bool initialized_ = false;
  bool terminated_ = false;
  bool finalized_ = false;
  std::unique_ptr<TScreen> screen_;
};

extern TApplication* Application;
extern TScreen* Screen;

// The title rule: the file name without directory and without everything from
// its first "." on, every character after the first lower-cased.
AnsiString TitleFromExeName(const AnsiString& exePath);
// The report's text rule: "." appended when the message is not empty and its
// last character's code is above that of ".".
AnsiString ReportText(const AnsiString& message);

class FormWidget;

enum TWindowState { wsNormal, wsMinimized, wsMaximized };

// Files dropped on a window: their paths, in the order the drop gives them.
using TDropFilesEvent = std::function<void(TObject* Sender, const std::vector<AnsiString>& files)>;

// A top-level window. Left/Top/Width/Height are its outer bounds, frame and
// title bar included: the client area is sized so that the frame the window
// system adds makes up the rest. The window system reports the frame only
// after the window is first shown (never on a server without window manager,
// where there is none), so until then the client area has the outer size, and
// the bounds set then are applied once more, once the window is on screen in
// its normal state with its frame known. Apart from that the window is the
// window system's and the user's as any other: maximising, restoring, moving
// and resizing are recorded in Left/Top/Width/Height (while maximised they
// are the maximised bounds; while minimised the bounds before), never undone.
// No control moves or changes size with the window.
class TForm : public TWinControl {
 public:
  explicit TForm(TComponent* Owner);
  ~TForm() override;

  TComponent* Owner() const { return owner_; }

  const AnsiString& Caption() const { return caption_; }
  void SetCaption(const AnsiString& caption);

  int ClientWidth() const;
  int ClientHeight() const;

  // Before the window is first shown, the state it shows in; after, the
  // state it is in, and setting it maximises, minimises or restores it.
  TWindowState WindowState() const;
  void SetWindowState(TWindowState state);

  // Shows the window; when it is shown, focus goes to the first control in tab
  // order that can take it.
  void Show();
  void SetVisible(bool visible) override;
  // Closing the main window ends the application.
  void Close();
  // Moves focus to the next (or previous) control in tab order, as Tab and
  // Shift+Tab do.
  void SelectNext(bool goForward);

  const TNotifyEvent& OnCreate() const { return onCreate_; }
  void SetOnCreate(TNotifyEvent handler) { onCreate_ = std::move(handler); }
  template <class T>
  void SetOnCreate(T* object, void (T::*handler)(TObject*)) {
    onCreate_ = Notify(object, handler);
  }

  // With a handler, the window takes drops of local files (anything else is
  // refused as it is dragged in) and hands them over once the drop is done,
  // from the event loop, inside the facade's guard. Without one, as a new
  // window, it takes no drops.
  void SetOnDropFiles(TDropFilesEvent handler);

 protected:
  // Runs the creation handler inside the facade's guard. A derived window calls
  // it at the end of its constructor, once every control exists.
  void DoCreate();
  void ApplyBounds() override;

 private:
  friend class FormWidget;
  void WidgetGeometryChanged();
  bool FrameKnown() const;
  void WidgetShown();
  void WidgetClosed();
  void WidgetDropped(std::vector<AnsiString> files);
  FormWidget* Window() const;

  TComponent* owner_;
  AnsiString caption_;
  TNotifyEvent onCreate_;
  TDropFilesEvent onDropFiles_;
  int frameWidth_ = 0;
  int frameHeight_ = 0;
  bool applyingBounds_ = false;
  // The bounds last set while the frame was not known, until it is; the
  // client size last seen maximised.
  bool outerBoundsPending_ = false;
  QRect pendingBounds_;
  QSize maximisedSize_;
};

template <class T>
void TApplication::CreateForm(T*& reference) {
  static_assert(std::is_base_of_v<TForm, T>, "CreateForm makes windows");
  void* storage = ::operator new(sizeof(T));
  reference = static_cast<T*>(storage);
  T* form = nullptr;
  try {
    form = ::new (storage) T(this);
  } catch (...) {
    reference = nullptr;
    ::operator delete(storage);
    throw;
  }
  reference = form;
  AddForm(form, [&reference] { reference = nullptr; });
}

}  // namespace vcl
