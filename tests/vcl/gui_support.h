#pragma once
// Helpers for tests that drive real widgets under the offscreen platform:
// a GoogleTest main with a QApplication, and a watcher that answers the modal
// boxes the code under test shows, recording what each one said.

#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

#include <QWidget>
class QPushButton;
class QTimer;

struct SeenBox {
  QString className;
  QString objectName;
  QString title;
  QString text;
  QStringList buttons;
  QString defaultButton;
  int iconKind = 0;  // QMessageBox::Icon for message boxes
  QRect geometry;    // outer, frame included
  int textWidth = 0;
  // The details behind the box's "Show Details..." button, empty when it has
  // none: the detailed text of a message box, the text of the error box's
  // details area. The button itself is among `buttons`.
  QString details;
  bool hasDetailsButton = false;
};

// The "Show Details..." button of a box (a message box's or the error box's),
// or nullptr when it has none.
QPushButton* DetailsButton(QWidget* box);
// The widget that shows a box's details once its button is pressed (a message
// box's text edit, the error box's details area), or nullptr.
QWidget* DetailsView(QWidget* box);

// While it lives, every modal box that becomes active is recorded and closed:
// by default with Escape (the cancel button), or by `answer` when it is set.
class ModalBoxWatcher {
 public:
  explicit ModalBoxWatcher(std::function<void(QWidget*)> answer = nullptr);
  ~ModalBoxWatcher();

  const std::vector<SeenBox>& Seen() const { return seen_; }

 private:
  void Poll();

  std::function<void(QWidget*)> answer_;
  std::unique_ptr<QTimer> timer_;
  std::vector<SeenBox> seen_;
  // Boxes come and go at the same address; a guarded pointer forgets one that
  // has been destroyed.
  QPointer<QWidget> last_;
};

// Lets queued events run (timers, posted events) for about ms milliseconds.
void ProcessEventsFor(int ms);
