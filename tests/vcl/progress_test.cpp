// The load's progress window on real widgets: nothing before its delay, then
// the file, the lines read and the bar, centred, with no way to cancel or close.

#include "vcl/progress.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>

#include <gtest/gtest.h>

#include "gui_support.h"
#include "vcl/forms.h"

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
    EXPECT_TRUE(window->findChildren<QAbstractButton*>().isEmpty()) << "no Cancel";
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(window->close()) << "the load cannot be stopped";
    EXPECT_TRUE(window->isVisible());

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

}  // namespace
