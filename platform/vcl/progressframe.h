#pragma once
// The frame that the windows of long work share (vcl/progress.h for loads and
// saves, vcl/modalwait.h for waits): a small top-level window titled with the
// application's title, in the form's font, holding a column of lines, a bar
// and, where the work can be stopped, a Cancel button; centred on the primary
// screen as it is shown. Each window adds the lines it shows in its order.

#include <QWidget>
#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace vcl {

class TProgressFrame : public QWidget {
 public:
  // A frame of the given fixed width. With onCancel, the frame has a close
  // button, and closing it is Cancel while Cancel applies; without, it cannot
  // be closed.
  TProgressFrame(const QString& objectName, int width, std::function<void()> onCancel = {});

  // A line of text at the bottom of the column so far.
  QLabel* AddLine(const QString& objectName);
  // The bar below the lines, without text on it.
  QProgressBar* AddBar();
  // The Cancel button, right-aligned below the rest; it calls onCancel.
  QPushButton* AddCancel();

  // Whether Cancel (the button and closing the window) still applies.
  void SetCancellable(bool cancellable);
  bool Cancellable() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  std::function<void()> onCancel_;
  QPushButton* cancel_ = nullptr;
  bool cancellable_ = true;
};

}  // namespace vcl
