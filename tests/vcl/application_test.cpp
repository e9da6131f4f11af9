// The application object, the screen object, windows and the boxes, on real
// widgets under the offscreen platform.

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <new>

#include "gui_support.h"
#include "vcl/dialogs.h"
#include "vcl/forms.h"
#include "vcl/stdctrls.h"

namespace {

using namespace vcl;

// A window that records, while its creation handler runs, whether the
// reference handed to CreateForm already pointed at it.
class TProbeForm : public TForm {
 public:
  TButton* Button1 = nullptr;
  bool referenceWasSet = false;
  bool controlsExisted = false;
  bool visibleDuringCreate = true;

  explicit TProbeForm(TComponent* Owner);
  void FormCreate(TObject* Sender);
};

TProbeForm* ProbeForm = nullptr;

TProbeForm::TProbeForm(TComponent* Owner) : TForm(Owner) {
  SetBounds(0, 0, 300, 200);
  Button1 = new TButton(this);
  Button1->SetBounds(10, 10, 80, 25);
  SetOnCreate(this, &TProbeForm::FormCreate);
  DoCreate();
}

void TProbeForm::FormCreate(TObject* Sender) {
  referenceWasSet = ProbeForm == this && Sender == this;
  controlsExisted = Button1 != nullptr;
  visibleDuringCreate = Widget()->isVisible();
}

class TFailingForm : public TForm {
 public:
  TLabel* Label1 = nullptr;
  explicit TFailingForm(TComponent* Owner) : TForm(Owner) {
    Label1 = new TLabel(this);
    Label1->SetCaption("before");
    SetOnCreate([this](TObject*) {
      Label1->SetCaption("during");
      throw EFOpenError("Cannot open file missing.csv");
    });
    DoCreate();
  }
};

TFailingForm* FailingForm = nullptr;

// Guards against: the creation handler meeting a null window reference.
TEST(Application, AssignsTheReferenceBeforeTheCreationHandlerRuns) {
  TApplication application;
  Application->CreateForm(ProbeForm);
  ASSERT_NE(ProbeForm, nullptr);
  EXPECT_TRUE(ProbeForm->referenceWasSet);
  EXPECT_TRUE(ProbeForm->controlsExisted);
  EXPECT_FALSE(ProbeForm->visibleDuringCreate);
  EXPECT_EQ(Application->MainForm(), ProbeForm);
  application.Finalize();
  EXPECT_EQ(ProbeForm, nullptr);
}

// Guards against: a failing creation handler ending the program with no window and no report.
TEST(Application, ReportsAFailedCreationHandlerAndStillCreatesTheWindow) {
  ModalBoxWatcher watcher;
  TApplication application;
  Application->SetTitle("Velvorn_example");
  Application->CreateForm(FailingForm);
  ASSERT_EQ(watcher.Seen().size(), 1u);
  const SeenBox& box = watcher.Seen().front();
  EXPECT_EQ(box.title, "Velvorn_example");
  EXPECT_EQ(box.text, "Cannot open file missing.csv.");
  EXPECT_EQ(box.iconKind, QMessageBox::Critical);
  // A failure without details: one OK, and no details button.
  EXPECT_EQ(box.buttons, QStringList{"OK"});
  EXPECT_FALSE(box.hasDetailsButton);
  EXPECT_EQ(box.details, "");
  ASSERT_NE(FailingForm, nullptr);
  EXPECT_EQ(FailingForm->Label1->Caption(), "during");
  EXPECT_EQ(Application->MainForm(), FailingForm);
}

// The report's text is the message with the full-stop rule and nothing more;
// the cause is the box's detailed text, behind Qt's "Show Details..." button.
TEST(Application, ReportsTheDetailsApartFromTheText) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    QString text;
    QString details;
  };
  const Case cases[] = {
      {"a file that cannot be opened",
       [] { throw EFOpenError("Cannot open file qqqq.csv", "No such file or directory"); },
       "Cannot open file qqqq.csv.", "No such file or directory"},
      {"a cell that is not a number: no full stop after ')'",
       [] {
         throw Exception("Could not convert variant of type (String) into type (Double)",
                         "Row 2, column \"Close\": \"n/a\" is not a number.");
       },
       "Could not convert variant of type (String) into type (Double)",
       "Row 2, column \"Close\": \"n/a\" is not a number."},
  };
  TApplication application;
  Application->SetTitle("Velvorn_example");
  TForm form(Application);
  auto* button = new TButton(&form);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool shownOnClick = false;
    QString shownText;
    ModalBoxWatcher watcher([&](QWidget* modal) {
      QPushButton* details = DetailsButton(modal);
      QWidget* view = DetailsView(modal);
      if (details != nullptr && view != nullptr) {
        EXPECT_FALSE(view->isVisible()) << "the details wait for the click";
        EXPECT_FALSE(details->isDefault());
        details->click();
        shownOnClick = view->isVisible();
        if (auto* edit = view->findChild<QTextEdit*>()) shownText = edit->toPlainText();
      }
      // Enter presses OK, the default, also with the details open.
      QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
      QApplication::sendEvent(modal, &enter);
    });
    button->SetOnClick([&c](TObject*) { c.raise(); });
    EXPECT_NO_THROW(button->Click());
    ASSERT_EQ(watcher.Seen().size(), 1u);
    const SeenBox& box = watcher.Seen().front();
    EXPECT_EQ(box.title, "Velvorn_example");
    EXPECT_EQ(box.text, c.text);
    EXPECT_EQ(box.details, c.details);
    EXPECT_TRUE(box.hasDetailsButton);
    EXPECT_EQ(box.defaultButton, "OK");
    EXPECT_TRUE(shownOnClick);
    EXPECT_EQ(shownText, c.details);
  }
}

// Guards against: a report shown during a run resetting the busy cursor the run set.
TEST(Application, ReportShownDuringBusyCursorLeavesTheCursorAlone) {
  ModalBoxWatcher watcher;
  TApplication application;
  Screen->SetCursor(crHourGlass);
  Application->HandleException(Exception("Overflow"));
  ASSERT_EQ(watcher.Seen().size(), 1u);
  EXPECT_EQ(watcher.Seen().front().text, "Overflow.");
  EXPECT_EQ(Screen->Cursor(), crHourGlass);
  ASSERT_NE(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
  Screen->SetCursor(crDefault);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// Guards against: a failure of an unexpected kind escaping the event loop and ending the program.
TEST(Application, ReportsFailuresOfEveryKindWithoutLettingThemThrough) {
  ModalBoxWatcher watcher;
  TApplication application;
  TForm form(Application);
  auto* button = new TButton(&form);
  const std::vector<std::pair<std::function<void()>, QString>> failures = {
      {[] { throw EOutOfMemory(); }, "Out of memory."},
      // Guards against: a failed allocation reported by the type's name, "std::bad_alloc.".
      {[] { throw std::bad_alloc(); }, "Out of memory."},
      {[] { throw std::runtime_error("plain failure"); }, "plain failure."},
      {[] { throw 42; }, "Unknown failure."},
  };
  for (const auto& [raise, expected] : failures) {
    button->SetOnClick([raise = raise](TObject*) { raise(); });
    EXPECT_NO_THROW(button->Click());
    ASSERT_FALSE(watcher.Seen().empty());
    EXPECT_EQ(watcher.Seen().back().text, expected);
  }
  EXPECT_EQ(watcher.Seen().size(), failures.size());
}

// Guards against: a failure in a click handler escaping the event loop and ending the program.
TEST(Application, AClickOnTheRealButtonRunsTheHandlerInsideTheGuard) {
  ModalBoxWatcher watcher;
  TApplication application;
  TForm form(Application);
  auto* button = new TButton(&form);
  button->SetBounds(5, 5, 80, 25);
  TObject* sender = nullptr;
  button->SetOnClick([&sender](TObject* s) {
    sender = s;
    throw Exception("No model is open");
  });
  form.Show();
  static_cast<QPushButton*>(button->Widget())->click();
  EXPECT_EQ(sender, button);
  ASSERT_EQ(watcher.Seen().size(), 1u);
  EXPECT_EQ(watcher.Seen().front().text, "No model is open.");
}

TEST(Application, FinalizesInOrderAndRunEndsWhenTheMainWindowCloses) {
  std::vector<std::string> events;
  {
    TApplication application;
    // The start-up procedure runs once; what it registers is finalized last.
    int started = 0;
    InitProc = [&] {
      ++started;
      Application->AddFinalization([&events] { events.push_back("registered at start-up"); });
    };
    Application->Initialize();
    Application->Initialize();
    InitProc = nullptr;
    EXPECT_EQ(started, 1);
    Application->CreateForm(ProbeForm);
    ProbeForm->Widget()->setObjectName("probe");
    QObject::connect(ProbeForm->Widget(), &QObject::destroyed, [&events] { events.push_back("window"); });
    Application->AddFinalization([&events] { events.push_back("first registered"); });
    Application->AddFinalization([&events] {
      events.push_back(ProbeForm == nullptr ? "second registered, window gone" : "window still there");
    });
    QTimer::singleShot(0, [] { ProbeForm->Close(); });
    Application->Run();
    EXPECT_TRUE(Application->Terminated());
    EXPECT_TRUE(events.empty());
  }
  EXPECT_EQ(events, (std::vector<std::string>{"window", "second registered, window gone", "first registered",
                                              "registered at start-up"}));
}

TEST(Screen, GivesThePrimaryScreenAndMapsTheCursor) {
  TApplication application;
  const QScreen* primary = QGuiApplication::primaryScreen();
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(Screen->Width(), primary->geometry().width());
  EXPECT_EQ(Screen->Height(), primary->geometry().height());
  const TMonitor monitor = Screen->PrimaryMonitor();
  EXPECT_EQ(QRect(monitor.Left(), monitor.Top(), monitor.Width(), monitor.Height()), primary->geometry());
  EXPECT_EQ(Screen->Cursor(), crDefault);
  Screen->SetCursor(crHourGlass);
  Screen->SetCursor(crHourGlass);
  ASSERT_NE(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
  Screen->SetCursor(crDefault);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "one restore must undo repeated busy cursors";
}

TEST(Form, HasTheOuterSizeAndFocusesTheFirstTabStopWhenShown) {
  TApplication application;
  TForm form(Application);
  form.SetBounds(40, 30, 698, 525);
  form.SetCaption("Caption & more");
  auto* disabled = new TButton(&form);
  disabled->SetEnabled(false);
  auto* box = new TGroupBox(&form);
  auto* list = new TListBox(box);
  disabled->SetTabOrder(0);
  form.Show();
  ProcessEventsFor(20);
  EXPECT_EQ(form.Widget()->frameGeometry().size(), QSize(698, 525));
  EXPECT_EQ(form.Width(), 698);
  EXPECT_EQ(form.Height(), 525);
  EXPECT_EQ(form.Widget()->windowTitle(), "Caption & more");
  EXPECT_EQ(form.Widget()->focusWidget(), list->Widget());
}

TEST(Form, KeepsControlsInPlaceWhenResized) {
  TApplication application;
  TForm form(Application);
  form.SetBounds(0, 0, 300, 200);
  auto* button = new TButton(&form);
  button->SetBounds(200, 150, 80, 25);
  form.Show();
  ProcessEventsFor(20);  // on screen, where the user can resize it
  form.Widget()->resize(500, 400);
  ProcessEventsFor(20);
  EXPECT_EQ(button->Widget()->geometry(), QRect(200, 150, 80, 25));
  EXPECT_EQ(form.Width(), form.Widget()->frameGeometry().width());
  EXPECT_EQ(form.ClientWidth(), 500);
}

QRect BoundsOf(const TForm& form) { return QRect(form.Left(), form.Top(), form.Width(), form.Height()); }

// Maximising, as the title bar's button does, or going full screen, and
// restoring: the window keeps the state and the geometry that the window
// system gives it, and comes back to its outer bounds. Full screen drops the
// frame, as a window manager's maximise drops the borders; re-applying the
// bounds on that change moved the window back and ended its state.
// Guards against: a maximised or full-screen window moved back at once, ending the state it was given.
TEST(Form, KeepsTheStateItIsGivenAndRestoresToItsOuterBounds) {
  struct Case {
    const char* name;
    void (QWidget::*enter)();
    TWindowState state;
  };
  const Case cases[] = {
      {"maximised", &QWidget::showMaximized, wsMaximized},
      {"full screen, without a frame", &QWidget::showFullScreen, wsMaximized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TApplication application;
    TForm form(Application);
    const QRect bounds(51, 37, 698, 525);
    form.SetBounds(bounds.x(), bounds.y(), bounds.width(), bounds.height());
    auto* button = new TButton(&form);
    button->SetBounds(277, 453, 119, 31);
    form.Show();
    ProcessEventsFor(20);
    ASSERT_EQ(form.Widget()->frameGeometry(), bounds);

    (form.Widget()->*c.enter)();
    ProcessEventsFor(20);
    EXPECT_EQ(form.WindowState(), c.state);
    const QScreen* screen = form.Widget()->screen();
    const QRect given = form.Widget()->isFullScreen() ? screen->geometry() : screen->availableGeometry();
    EXPECT_EQ(form.Widget()->frameGeometry(), given);
    EXPECT_EQ(BoundsOf(form), given) << "the bounds are the window system's while it is maximised";
    EXPECT_EQ(button->Widget()->geometry(), QRect(277, 453, 119, 31)) << "no control moves with the window";

    form.SetWindowState(wsNormal);
    ProcessEventsFor(20);
    EXPECT_EQ(form.WindowState(), wsNormal);
    EXPECT_EQ(form.Widget()->frameGeometry(), bounds);
    EXPECT_EQ(BoundsOf(form), bounds);
  }
}

TEST(MessageDlg, ShowsTheErrorBoxCentredWithOneOkThatIsDefaultAndCancel) {
  TApplication application;
  std::string longText;
  for (int i = 0; i < 80; ++i) longText += "several words ";
  struct Case {
    const char* name;
    AnsiString text;
    bool byEscape;
  };
  const Case cases[] = {
      {"short text, OK pressed", "Model file qqqq.md not found", false},
      {"long text wraps, Escape", longText, true},
      {"a text of two lines", "First line.\nsecond line, longer than the first", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModalBoxWatcher watcher([&c](QWidget* modal) {
      if (c.byEscape) {
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(modal, &escape);
      } else {
        modal->findChild<QPushButton*>("OK")->click();
      }
    });
    EXPECT_EQ(MessageDlg(c.text, mtError, {mbOK}, 0), mrOk);
    ASSERT_EQ(watcher.Seen().size(), 1u);
    const SeenBox& box = watcher.Seen().front();
    EXPECT_EQ(box.title, "Error");
    EXPECT_EQ(box.text.toStdString(), c.text);
    // Without details the box is as it always was: one OK, no details button.
    EXPECT_EQ(box.buttons, QStringList{"OK"});
    EXPECT_FALSE(box.hasDetailsButton);
    EXPECT_EQ(box.details, "");
    EXPECT_EQ(box.defaultButton, "OK");
    EXPECT_EQ(box.iconKind, 1);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_LE(box.textWidth, screen.width() / 2);
    // Lines are as wide as the widest of them, not as all side by side.
    const QStringList lines = box.text.split('\n');
    if (lines.size() > 1) {
      const QFontMetrics metrics(QApplication::font());
      EXPECT_LT(box.textWidth, metrics.horizontalAdvance(lines.join(QString())));
    }
    EXPECT_LE(std::abs(box.geometry.center().x() - screen.center().x()), 1);
    EXPECT_LE(std::abs(box.geometry.center().y() - screen.center().y()), 1);
  }
}

// Details stay out of the message: the box's text is the message alone, and a
// "Show Details..." button after OK, neither default nor cancel, shows them
// read-only below it. Until then the box is as high as without details.
TEST(MessageDlg, KeepsTheDetailsBehindAShowDetailsButton) {
  TApplication application;
  const AnsiString message = "An instance of the Velvorn_Runtime.DLL OLE Automation class could not be created.";
  const AnsiString details = "Velvorn_Runtime.DLL is not registered";
  QRect plain;
  {
    ModalBoxWatcher watcher;
    EXPECT_EQ(MessageDlg(message, mtError, {mbOK}, 0), mrOk);
    ASSERT_EQ(watcher.Seen().size(), 1u);
    plain = watcher.Seen().front().geometry;
  }
  for (const bool byEscape : {false, true}) {
    SCOPED_TRACE(byEscape ? "Escape" : "Enter");
    bool hiddenAtFirst = false, shownOnClick = false, hiddenOnSecondClick = false;
    QString shownText, buttonWhileShown;
    int textWidth = 0;
    ModalBoxWatcher watcher([&](QWidget* modal) {
      QPushButton* button = DetailsButton(modal);
      QWidget* view = DetailsView(modal);
      ASSERT_NE(button, nullptr);
      ASSERT_NE(view, nullptr);
      hiddenAtFirst = !view->isVisible();
      EXPECT_FALSE(button->isDefault());
      button->click();
      shownOnClick = view->isVisible();
      buttonWhileShown = button->text();
      if (auto* edit = view->findChild<QPlainTextEdit*>()) {
        shownText = edit->toPlainText();
        EXPECT_TRUE(edit->isReadOnly());
      }
      textWidth = modal->findChild<QLabel*>("message")->width();
      button->click();
      hiddenOnSecondClick = !view->isVisible();
      button->click();  // open again: the keys still close the box
      QKeyEvent key(QEvent::KeyPress, byEscape ? Qt::Key_Escape : Qt::Key_Return, Qt::NoModifier);
      QApplication::sendEvent(modal, &key);
    });
    EXPECT_EQ(MessageDlg(message, mtError, {mbOK}, 0, details), mrOk);
    ASSERT_EQ(watcher.Seen().size(), 1u);
    const SeenBox& box = watcher.Seen().front();
    EXPECT_EQ(box.title, "Error");
    EXPECT_EQ(box.text.toStdString(), message);
    EXPECT_EQ(box.details.toStdString(), details);
    EXPECT_TRUE(box.hasDetailsButton);
    EXPECT_EQ(box.buttons, (QStringList{"OK", "Show Details..."}));
    EXPECT_EQ(box.defaultButton, "OK");
    EXPECT_EQ(box.iconKind, 1);
    EXPECT_EQ(box.geometry.height(), plain.height());
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_LE(std::abs(box.geometry.center().x() - screen.center().x()), 1);
    EXPECT_LE(std::abs(box.geometry.center().y() - screen.center().y()), 1);
    EXPECT_LE(textWidth, screen.width() / 2);
    EXPECT_TRUE(hiddenAtFirst);
    EXPECT_TRUE(shownOnClick);
    EXPECT_EQ(buttonWhileShown, "Hide Details...");
    EXPECT_EQ(shownText.toStdString(), details);
    EXPECT_TRUE(hiddenOnSecondClick);
  }
}

}  // namespace
