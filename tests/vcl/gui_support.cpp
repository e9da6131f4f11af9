/*
 * A 10 ms timer looks for the active modal widget, so a box is met from inside its own nested
 * event loop while the code that opened it is still blocked. Poll copies what the box shows into a
 * SeenBox, then answers it. The two finders handle a QMessageBox by its type and other boxes by
 * the object names of their children.
 */
#include "gui_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

ModalBoxWatcher::ModalBoxWatcher(std::function<void(QWidget*)> answer)
    : answer_(std::move(answer)), timer_(std::make_unique<QTimer>()) {
  QObject::connect(timer_.get(), &QTimer::timeout, [this] { Poll(); });
  timer_->start(10);
}

// Defined here because unique_ptr needs the complete QTimer to delete it, and the header only
// declares that class.
ModalBoxWatcher::~ModalBoxWatcher() = default;

QPushButton* DetailsButton(QWidget* box) {
  // Qt adds its details button to a message box's buttons in the action role.
  if (auto* message = qobject_cast<QMessageBox*>(box)) {
    for (QAbstractButton* button : message->buttons())
      if (message->buttonRole(button) == QMessageBox::ActionRole) return qobject_cast<QPushButton*>(button);
    return nullptr;
  }
  return box->findChild<QPushButton*>(QStringLiteral("Details"));
}

QWidget* DetailsView(QWidget* box) {
  if (qobject_cast<QMessageBox*>(box) != nullptr) {
    if (auto* edit = box->findChild<QTextEdit*>()) return edit->parentWidget();
    return nullptr;
  }
  return box->findChild<QWidget*>(QStringLiteral("detailsArea"));
}

void ModalBoxWatcher::Poll() {
  QWidget* modal = QApplication::activeModalWidget();
  // A box stays active over many polls; last_ keeps it from being recorded and answered again
  // until another box has been seen.
  if (modal == nullptr || modal == last_ || !modal->isVisible()) return;
  last_ = modal;
  SeenBox box;
  box.className = QString::fromLatin1(modal->metaObject()->className());
  box.objectName = modal->objectName();
  box.title = modal->windowTitle();
  box.geometry = modal->frameGeometry();
  if (auto* message = qobject_cast<QMessageBox*>(modal)) {
    box.text = message->text();
    box.iconKind = message->icon();
    box.details = message->detailedText();
  } else if (auto* label = modal->findChild<QLabel*>(QStringLiteral("message"))) {
    box.text = label->text();
    box.textWidth = label->width();
    // Without a QMessageBox, iconKind only tells whether a picture is set: 1 if so, 0 if not.
    if (auto* icon = modal->findChild<QLabel*>(QStringLiteral("icon"))) box.iconKind = icon->pixmap().isNull() ? 0 : 1;
    if (auto* details = modal->findChild<QPlainTextEdit*>(QStringLiteral("details")))
      box.details = details->toPlainText();
  }
  box.hasDetailsButton = DetailsButton(modal) != nullptr;
  for (QPushButton* button : modal->findChildren<QPushButton*>()) {
    box.buttons << button->text();
    if (button->isDefault()) box.defaultButton = button->text();
  }
  // Stored before answering, since the answer may destroy the box or run events that poll again.
  seen_.push_back(box);
  if (answer_) {
    answer_(modal);
  } else {
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(modal, &escape);
  }
}

// With ms at 0 or below the loop body never runs, so no events are processed.
void ProcessEventsFor(int ms) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

int main(int argc, char** argv) {
  // Must precede the QApplication, which picks its platform when constructed; a value already set
  // is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
