#pragma once
// Ends a start-up benchmark at the first paint of a window: installed on the
// application, it lets the first paint event of a top-level window through,
// and once control is back in the event loop (the window's contents painted
// and handed to the window system) prints "painted_ms=<milliseconds since
// `start`>" and ends the process at once.
//
// With FIRST_PAINT_SHOT=<file.png> it first saves the window as painted, and
// with FIRST_PAINT_SCROLLED=<file.png> the window again after its item view
// (the grid) has been scrolled to its end with a range of cells selected, to
// compare what two builds draw pixel for pixel.

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QEvent>
#include <QItemSelectionModel>
#include <QObject>
#include <QScrollBar>
#include <QTimer>
#include <QWidget>

namespace bench {

class FirstPaint : public QObject {
 public:
  explicit FirstPaint(std::chrono::steady_clock::time_point start) : start_(start) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !seen_ && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->isWindow()) {
      seen_ = true;
      QTimer::singleShot(0, [this, window = static_cast<QWidget*>(watched)] {
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
        std::printf("painted_ms=%.2f\n", ms);
        std::fflush(stdout);
        Shots(window);
        std::_Exit(0);
      });
    }
    return false;
  }

 private:
  static void Shots(QWidget* window) {
    if (const QByteArray shot = qgetenv("FIRST_PAINT_SHOT"); !shot.isEmpty()) window->grab().save(shot);
    const QByteArray scrolled = qgetenv("FIRST_PAINT_SCROLLED");
    QAbstractItemView* view = nullptr;  // the one with columns: the grid, not a list
    for (QAbstractItemView* each : window->findChildren<QAbstractItemView*>())
      if (each->model() != nullptr && each->model()->columnCount() > 1) view = each;
    if (scrolled.isEmpty() || view == nullptr) return;
    QAbstractItemModel& model = *view->model();
    const int rows = model.rowCount();
    view->setFocus();
    view->setCurrentIndex(model.index(rows - 3, 2));
    view->selectionModel()->select(QItemSelection(model.index(rows - 6, 1), model.index(rows - 2, 3)),
                                   QItemSelectionModel::ClearAndSelect);
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
    view->horizontalScrollBar()->setValue(1);
    QCoreApplication::processEvents();
    window->grab().save(scrolled);
  }

  std::chrono::steady_clock::time_point start_;
  bool seen_ = false;
};

}  // namespace bench
