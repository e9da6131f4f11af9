// The main window on a scaled primary screen. CMake runs this once per screen:
// its size in device pixels and its scale, set by QT_SCALE_FACTOR or by the
// screen's dots per inch, arrive in SCREEN_DEVICE_SIZE ("2732x1536") and
// SCREEN_SCALE, so that a configuration that did not take effect fails
// instead of passing on the default screen.

#include <QApplication>
#include <QDir>
#include <QScreen>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/mainform.h"
#include "gui_support.h"
#include "tests/support/scratch_dir.h"

namespace {

using namespace vcl;

QRect InDevicePixels(const QRect& rect, qreal scale) {
  return QRect(qRound(rect.x() * scale), qRound(rect.y() * scale), qRound(rect.width() * scale),
               qRound(rect.height() * scale));
}

// Guards against: the window off centre or cut off by the screen's edge on a scaled screen.
TEST(Scaling, TheWholeWindowIsCentredOnThePrimaryScreen) {
  const char* size = std::getenv("SCREEN_DEVICE_SIZE");
  const char* scaleText = std::getenv("SCREEN_SCALE");
  ASSERT_NE(size, nullptr);
  ASSERT_NE(scaleText, nullptr);
  const QStringList extents = QString::fromLatin1(size).split('x');
  ASSERT_EQ(extents.size(), 2);
  const QSize deviceScreen(extents[0].toInt(), extents[1].toInt());
  const qreal scale = std::atof(scaleText);

  const QScreen* primary = QGuiApplication::primaryScreen();
  ASSERT_NE(primary, nullptr);
  ASSERT_DOUBLE_EQ(primary->devicePixelRatio(), scale) << "the screen's configuration did not take effect";
  ASSERT_EQ(InDevicePixels(primary->geometry(), scale).size(), deviceScreen);

  // No data file: the report of the missing file is answered and the window
  // opens all the same.
  const testing_support::ScratchDirectory dir("scaling_test");
  const QString previous = QDir::currentPath();
  std::filesystem::current_path(dir.Path());
  ModalBoxWatcher watcher;
  TApplication application;
  Application->CreateForm(Form1);
  Form1->Show();
  ProcessEventsFor(50);
  QDir::setCurrent(previous);

  const QRect frame = InDevicePixels(Form1->Widget()->frameGeometry(), scale);
  EXPECT_TRUE(QRect(QPoint(0, 0), deviceScreen).contains(frame))
      << "window at " << frame.x() << "," << frame.y() << " size " << frame.width() << "x" << frame.height();
  EXPECT_EQ(frame.size(), QSize(qRound(698 * scale), qRound(525 * scale)));
  EXPECT_LE(std::abs(frame.x() - (deviceScreen.width() - frame.width()) / 2), 2);
  EXPECT_LE(std::abs(frame.y() - (deviceScreen.height() - frame.height()) / 2), 2);
  if (scale == 1) {
    // Unscaled, the position is the layout's arithmetic exactly.
    EXPECT_EQ(Form1->Left(), CentredOn(deviceScreen.width(), 698));
    EXPECT_EQ(Form1->Top(), CentredOn(deviceScreen.height(), 525));
    EXPECT_EQ(frame.topLeft(), QPoint(Form1->Left(), Form1->Top()));
  }
}

}  // namespace
