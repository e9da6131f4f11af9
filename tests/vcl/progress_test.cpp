// The load's progress window on real widgets: nothing before its delay, then
// the file, the lines read, the bar and Cancel, centred; Cancel or closing the
// window stops the load at its next step, and the input to other windows
// (files dropped on them too) is dropped meanwhile.

#include "vcl/progress.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <QTimer>
#include <QUrl>

#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gui_support.h"
#include "vcl/forms.h"
#include "vcl/modalwait.h"

namespace {

using namespace std::chrono_literals;
using vcl::TLoadProgress;

QWidget* ShownProgressWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == "LoadProgress" && widget->isVisible()) return widget;
  }
  return nullptr;
}

TEST(LoadProgress, AQuickLoadShowsNothing) {
  vcl::TApplication application;
  {
    TLoadProgress progress("qqqq.csv");
    for (int lines = 0; lines <= 200'000; lines += 65'536) progress.Step(lines, 200'000);
    progress.Step(200'000, 200'000);
    EXPECT_EQ(progress.Window(), nullptr);
    EXPECT_EQ(ShownProgressWindow(), nullptr);
  }
}

TEST(LoadProgress, ALongLoadShowsTheFileTheLinesAndTheBarUntilItEnds) {
  vcl::TApplication application;
  {
    TLoadProgress progress("qqqq.csv", 0ms);
    progress.Step(0, 300'000);
    QWidget* window = ShownProgressWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window, progress.Window());
    EXPECT_EQ(window->findChild<QLabel*>("file")->text(), "Loading qqqq.csv");
    EXPECT_EQ(window->findChild<QLabel*>("lines")->text(), "0 of 300000 lines read");
    const auto* cancel = window->findChild<QPushButton*>("cancel");
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->text(), "Cancel");
    EXPECT_TRUE(cancel->isEnabled());
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowCloseButtonHint));

    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect frame = window->frameGeometry();
    EXPECT_LE(std::abs(frame.center().x() - screen.center().x()), 1);
    EXPECT_LE(std::abs(frame.center().y() - screen.center().y()), 1);

    // The last step always shows, however soon it follows the one before.
    progress.Step(300'000, 300'000);
    EXPECT_EQ(window->findChild<QLabel*>("lines")->text(), "300000 of 300000 lines read");
    const auto* bar = window->findChild<QProgressBar*>("bar");
    EXPECT_EQ(bar->maximum(), 300'000);
    EXPECT_EQ(bar->value(), 300'000);
  }
  EXPECT_EQ(ShownProgressWindow(), nullptr) << "gone when the load is over";
}

// Guards against: a Cancel that does not stop the load, a click on another window let through while it runs.
TEST(LoadProgress, CancelOrClosingTheWindowStopsTheLoadAtItsNextStep) {
  vcl::TApplication application;
  const std::vector<std::pair<const char*, std::function<void(QWidget*)>>> stops = {
      {"Cancel pressed",
       [](QWidget* window) {
         // Through the window system, as the user's click comes.
         const auto* cancel = window->findChild<QPushButton*>("cancel");
         QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                           cancel->mapTo(window, cancel->rect().center()));
       }},
      {"window closed", [](QWidget* window) { window->close(); }},
  };
  for (const auto& [name, act] : stops) {
    SCOPED_TRACE(name);
    const auto& stop = act;  // a variable of its own, which a lambda may capture
    QWidget other;
    auto* button = new QPushButton(QStringLiteral("Other"), &other);
    int otherClicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&otherClicks] { ++otherClicks; });
    other.show();
    {
      TLoadProgress progress("qqqq.csv", 0ms);
      progress.Step(0, 300'000);
      QWidget* window = ShownProgressWindow();
      ASSERT_NE(window, nullptr);
      QTest::mouseClick(button, Qt::LeftButton);
      EXPECT_EQ(otherClicks, 0) << "the input to another window is dropped while the window shows";
      EXPECT_FALSE(progress.Cancelled());
      // The user acts while the load runs: the window sees it at a step.
      QTimer::singleShot(0, window, [&stop, window] { stop(window); });
      EXPECT_THROW(progress.Step(300'000, 300'000), vcl::ECancelled);
      EXPECT_TRUE(progress.Cancelled());
      EXPECT_THROW(progress.Step(300'000, 300'000), vcl::ECancelled) << "and at every step after";
      EXPECT_TRUE(window->isVisible()) << "closing does not take the window away before the load ends";
    }
    EXPECT_EQ(ShownProgressWindow(), nullptr);
  }
}

// Guards against: a Cancel offered while a save waits for the disk, when the file is already on its way to its name.
TEST(LoadProgress, ASavesLastStepWaitsForTheDiskWithCancelOff) {
  vcl::TApplication application;
  TLoadProgress progress(vcl::pwSaving, "out.csv", 0ms);
  progress.Step(10, 300'000);
  QWidget* window = ShownProgressWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->findChild<QLabel*>("lines")->text(), "10 of 300000 rows written");
  progress.Step(300'000, 300'000);
  EXPECT_EQ(window->findChild<QLabel*>("lines")->text(), "300000 of 300000 rows written") << "the last chance to stop";
  EXPECT_TRUE(window->findChild<QPushButton*>("cancel")->isEnabled());
  progress.Step(300'000, 300'000);
  EXPECT_EQ(window->findChild<QLabel*>("lines")->text(), "300000 rows written; waiting for the disk");
  EXPECT_FALSE(window->findChild<QPushButton*>("cancel")->isEnabled());
  window->close();
  EXPECT_NO_THROW(progress.Step(300'000, 300'000)) << "closing the window no longer cancels";
  EXPECT_FALSE(progress.Cancelled());
  EXPECT_TRUE(window->isVisible());
}

// A window that takes the files dropped on it and counts the drops.
class DropTarget : public QWidget {
 public:
  DropTarget() { setAcceptDrops(true); }
  int drops = 0;

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override { event->acceptProposedAction(); }
  void dropEvent(QDropEvent* event) override {
    event->acceptProposedAction();
    ++drops;
  }
};

// Whether a file dragged onto the window is taken, and dropped there.
bool DropTaken(DropTarget& target) {
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/prices.csv"))});
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  enter.setAccepted(false);
  QApplication::sendEvent(&target, &enter);
  const int before = target.drops;
  QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&target, &drop);
  return enter.isAccepted() && target.drops == before + 1;
}

// Guards against: a file dropped on the main window while a load, a save or a
// fire runs opening into the grid that work is reading or writing.
TEST(LoadProgress, FilesDroppedOnAnotherWindowAreRefusedWhileAWaitRunsAndTakenAfter) {
  vcl::TApplication application;
  DropTarget target;
  target.show();
  ASSERT_TRUE(DropTaken(target));
  {
    TLoadProgress progress("qqqq.csv", 0ms);
    progress.Step(0, 300'000);
    ASSERT_NE(ShownProgressWindow(), nullptr);
    EXPECT_FALSE(DropTaken(target)) << "while the load's progress window shows";
  }
  EXPECT_TRUE(DropTaken(target)) << "once the load is over";
  {
    vcl::TModalWait wait("Firing the model", 0ms);
    wait.Step();
    EXPECT_FALSE(DropTaken(target)) << "while a fire waits";
  }
  EXPECT_TRUE(DropTaken(target)) << "once the fire is over";
}

}  // namespace
