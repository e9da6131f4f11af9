// The program as its process entry starts it, driven from inside for the
// shortage sweep (shortage_sweep_test.cpp): once the main window shows, it is
// painted, "Fire Model" is pressed when it is enabled, the window is painted
// again and closed. Every step is written to standard output as a line of its
// own as it is done, and every box shown is written and closed, so that the
// parent can tell how far a run came and what it was told.
//
// With SHORTAGE_ROOM_KB set, the child limits its own address space once the
// display is open, to what it maps then and that many KiB more: so the room
// left to the start-up that follows is known to the page, whatever the
// libraries took before.

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "app/mainform.h"
#include "app/program.h"
#include "datagrid/layout.h"
#include "vcl/display.h"
#include "vcl/forms.h"

namespace {

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string OneLine(QString text) { return text.replace(QLatin1Char('\n'), QLatin1Char(' ')).toStdString(); }

// Draws the window into an image through the same painting as the screen's,
// and says whether it came out in the window's own colour rather than black.
// The image is made first: a grab into a pixmap that memory had no room for
// paints into nothing and crashes.
bool Painted(QWidget* window) {
  const qreal ratio = window->devicePixelRatioF();
  QImage image(window->size() * ratio, QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return false;
  image.setDevicePixelRatio(ratio);
  window->render(&image);
  const QColor face = window->palette().color(QPalette::Window);
  return image.pixelColor(2, 2) == face || image.pixelColor(image.width() / 2, 2) == face;
}

// A box is written and closed; its own timer, since the step's timer does
// not fire again while a click it made waits for a box.
void AnswerBox() {
  static QPointer<QWidget> lastBox;
  QWidget* modal = QApplication::activeModalWidget();
  if (modal == nullptr || modal == lastBox) return;
  lastBox = modal;
  const auto* box = qobject_cast<QMessageBox*>(modal);
  Say("box " + OneLine(box != nullptr ? box->text() : modal->windowTitle()));
  if (auto* dialog = qobject_cast<QDialog*>(modal)) QTimer::singleShot(0, dialog, &QDialog::reject);
}

void Step() {
  static bool done = false;
  if (done || Form1 == nullptr || !Form1->Showing() || QApplication::activeModalWidget() != nullptr) return;
  done = true;
  QWidget* window = Form1->Widget();
  Say(Painted(window) ? "painted" : "not painted");
  if (Form1->cmdFireVelvorn->Enabled()) {
    static_cast<QPushButton*>(Form1->cmdFireVelvorn->Widget())->click();
    const vcl::TStringGrid& grid = *Form1->StringGrid1;
    const bool filled = grid.RowCount() > 1 && !grid.Cells(layout::kOutputColumn, 1).empty();
    Say(filled ? "fired " + std::to_string(grid.RowCount() - 1) : "fired without results");
    Say(Painted(window) ? "painted" : "not painted");
  }
  Form1->Close();
  Say("closed");
}

// Limits the address space to what is mapped now and `room` bytes more.
bool LimitRoom(std::size_t room) {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  if (!(statm >> pages)) return false;
  const rlimit limit{pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + room, RLIM_INFINITY};
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  int qtArgc = argc > 0 ? 1 : 0;
  const std::unique_ptr<QApplication> qt = vcl::OpenDisplay(qtArgc, argv);
  if (const char* room = std::getenv("SHORTAGE_ROOM_KB")) {
    if (!LimitRoom(std::strtoull(room, nullptr, 10) << 10)) return 121;
  }
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &Step);
  poll.start(10);
  QTimer boxes;
  QObject::connect(&boxes, &QTimer::timeout, &AnswerBox);
  boxes.start(10);
  const int exitCode = RunProgram();
  Say("ended");
  return exitCode;
}
