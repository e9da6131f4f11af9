// The main window and the boxes with a second screen beside the primary one.
// CMake runs this once per arrangement of two screens, described to the
// offscreen platform in a file of its own: the primary's rectangle arrives in
// PRIMARY_SCREEN ("1024,0,1920,1080") and the window's expected corner in
// EXPECTED_CORNER ("1635,277"), so that an arrangement that did not take
// effect fails instead of passing on the default screen.

#include <QApplication>
#include <QDir>
#include <QScreen>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/mainform.h"
#include "gui_support.h"
#include "tests/support/scratch_dir.h"
#include "vcl/dialogs.h"
#include "vcl/progress.h"

namespace {

using namespace vcl;

QList<int> Numbers(const char* variable) {
  QList<int> numbers;
  const char* text = std::getenv(variable);
  if (text == nullptr) return numbers;
  for (const QString& part : QString::fromLatin1(text).split(',')) numbers << part.toInt();
  return numbers;
}

QRect ConfiguredPrimary() {
  const QList<int> n = Numbers("PRIMARY_SCREEN");
  return n.size() == 4 ? QRect(n[0], n[1], n[2], n[3]) : QRect();
}

QPoint ExpectedCorner() {
  const QList<int> n = Numbers("EXPECTED_CORNER");
  return n.size() == 2 ? QPoint(n[0], n[1]) : QPoint();
}

QRect Rect(const TMonitor& monitor) { return QRect(monitor.Left(), monitor.Top(), monitor.Width(), monitor.Height()); }

QRect BoundsOf(const TForm& form) { return QRect(form.Left(), form.Top(), form.Width(), form.Height()); }

// The main window after start-up in an empty working directory: the report
// of the missing data file is answered and the window opens all the same.
class MainWindowShown {
 public:
  MainWindowShown() : previous_(QDir::currentPath()) {
    std::filesystem::current_path(dir_.Path());
    Application->CreateForm(Form1);
    Form1->Show();
    ProcessEventsFor(50);
  }
  ~MainWindowShown() { QDir::setCurrent(previous_); }

 private:
  testing_support::ScratchDirectory dir_{"screens_test"};
  QString previous_;
  ModalBoxWatcher watcher_;
};

TEST(Screens, TheArrangementTookEffect) {
  ASSERT_EQ(QGuiApplication::screens().size(), 2);
  ASSERT_NE(ConfiguredPrimary(), QRect());
  EXPECT_EQ(QGuiApplication::primaryScreen()->geometry(), ConfiguredPrimary());
  TApplication application;
  EXPECT_EQ(Rect(Screen->PrimaryMonitor()), ConfiguredPrimary());
  EXPECT_EQ(Screen->Width(), ConfiguredPrimary().width());
  EXPECT_EQ(Screen->Height(), ConfiguredPrimary().height());
}

// Guards against: the window opening on the wrong screen, or off centre when the primary screen is not at the origin.
TEST(Screens, TheWindowOpensCentredOnThePrimaryScreen) {
  TApplication application;
  const MainWindowShown shown;
  const QRect expected(ExpectedCorner(), QSize(698, 525));
  EXPECT_EQ(BoundsOf(*Form1), expected);
  EXPECT_EQ(Form1->Widget()->frameGeometry(), expected);
  EXPECT_EQ(Form1->Widget()->screen(), QGuiApplication::primaryScreen());
}

// Guards against: a maximised window filling another screen, or restoring somewhere other than centred.
TEST(Screens, TheWindowMaximisesOnThePrimaryScreenAndRestoresCentred) {
  TApplication application;
  const MainWindowShown shown;
  QWidget* window = Form1->Widget();
  window->showMaximized();
  ProcessEventsFor(20);
  EXPECT_EQ(Form1->WindowState(), wsMaximized);
  EXPECT_EQ(window->frameGeometry(), QGuiApplication::primaryScreen()->availableGeometry());
  window->showNormal();
  ProcessEventsFor(20);
  EXPECT_EQ(window->frameGeometry(), QRect(ExpectedCorner(), QSize(698, 525)));
}

// Guards against: an error box shown on another screen or off its centre.
TEST(Screens, TheErrorBoxIsCentredOnThePrimaryScreen) {
  TApplication application;
  ModalBoxWatcher watcher;
  MessageDlg("Model file qqqq.md not found", mtError, {mbOK}, 0);
  ASSERT_EQ(watcher.Seen().size(), 1u);
  const QRect box = watcher.Seen().front().geometry;
  const QRect primary = ConfiguredPrimary();
  EXPECT_EQ(box.x(), primary.x() + (primary.width() - box.width()) / 2);
  EXPECT_EQ(box.y(), primary.y() + (primary.height() - box.height()) / 2);
}

// Guards against: the progress window shown on another screen or off its centre.
TEST(Screens, TheProgressWindowIsCentredOnThePrimaryScreen) {
  TApplication application;
  TLoadProgress progress("qqqq.csv", std::chrono::milliseconds(0));
  progress.Step(0, 300'000);
  ASSERT_NE(progress.Window(), nullptr);
  const QRect window = progress.Window()->frameGeometry();
  const QRect primary = ConfiguredPrimary();
  EXPECT_EQ(window.x(), primary.x() + (primary.width() - window.width()) / 2);
  EXPECT_EQ(window.y(), primary.y() + (primary.height() - window.height()) / 2);
}

}  // namespace
