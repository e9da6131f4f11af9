// The program as its process entry starts it, driven from inside for the
// shortage sweep (shortage_sweep_test.cpp): once the main window shows, it is
// painted, "Fire Model" is pressed when it is enabled, the window is painted
// again and closed. Every step is written to standard output as a line of its
// own as it is done, and every box shown is written and closed, so that the
// parent can tell how far a run came and what it was told.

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

#include <cstdio>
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
bool Painted(QWidget* window) {
  const QImage image = window->grab().toImage();
  if (image.isNull()) return false;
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

}  // namespace

int main(int argc, char* argv[]) {
  int qtArgc = argc > 0 ? 1 : 0;
  const std::unique_ptr<QApplication> qt = vcl::OpenDisplay(qtArgc, argv);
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
