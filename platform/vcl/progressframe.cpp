/*
 * Builds a fixed-width column of widgets in which each Add call appends below the last, so call
 * order is display order. The Cancel button and the window's close button both lead to the one
 * callback given at construction, behind the same flag. Stopping the work and destroying the
 * window are left to the owner.
 */
#include "vcl/progressframe.h"

#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include "vcl/controls.h"
#include "vcl/forms.h"
#include "vcl/graphics.h"
#include "vcl/qtext.h"

namespace vcl {

namespace {

Qt::WindowFlags FrameFlags(bool closable) {
  // CustomizeWindowHint drops the default title bar buttons, so a close button appears only when
  // asked for below.
  Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
  if (closable) flags |= Qt::WindowCloseButtonHint;
  return flags;
}

}  // namespace

TProgressFrame::TProgressFrame(const QString& objectName, int width, std::function<void()> onCancel)
    : QWidget(nullptr, FrameFlags(static_cast<bool>(onCancel))), onCancel_(std::move(onCancel)) {
  setObjectName(objectName);
  // The owner deletes the frame, so a close must not delete it first.
  setAttribute(Qt::WA_DeleteOnClose, false);
  setWindowTitle(ToQString(Application != nullptr ? Application->Title() : AnsiString()));
  TFont font;
  font.SetName("Microsoft Sans Serif");
  font.SetHeight(-11);
  setFont(font.ToQFont());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSpacing(8);
  setFixedWidth(width);
}

QLabel* TProgressFrame::AddLine(const QString& objectName) {
  // Created without a parent; addWidget hands it to the frame, which then deletes it.
  auto* line = new QLabel;
  line->setObjectName(objectName);
  layout()->addWidget(line);
  return line;
}

QProgressBar* TProgressFrame::AddBar() {
  auto* bar = new QProgressBar;
  bar->setObjectName(QStringLiteral("bar"));
  bar->setTextVisible(false);
  layout()->addWidget(bar);
  return bar;
}

QPushButton* TProgressFrame::AddCancel() {
  cancel_ = new QPushButton(QStringLiteral("Cancel"));
  cancel_->setObjectName(QStringLiteral("cancel"));
  // SetCancellable may have run before the button existed.
  cancel_->setEnabled(cancellable_);
  QObject::connect(cancel_, &QPushButton::clicked, this, [this] {
    if (cancellable_ && onCancel_) onCancel_();
  });
  static_cast<QVBoxLayout*>(layout())->addWidget(cancel_, 0, Qt::AlignRight);
  return cancel_;
}

void TProgressFrame::SetCancellable(bool cancellable) {
  cancellable_ = cancellable;
  if (cancel_ != nullptr) cancel_->setEnabled(cancellable);
}

// False without a callback, even though the flag starts out true.
bool TProgressFrame::Cancellable() const { return cancellable_ && onCancel_; }

// Centred on the primary screen, frame included, which is known once shown.
void TProgressFrame::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  CentreOnPrimaryScreen(*this);
}

// Closing the window is Cancel, while Cancel applies; a window of work that
// cannot be stopped stays.
void TProgressFrame::closeEvent(QCloseEvent* event) {
  // Ignored even when it cancels, so the window stays up until its owner removes it.
  event->ignore();
  if (Cancellable()) onCancel_();
}

}  // namespace vcl
