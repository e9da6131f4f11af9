#include "vcl/menus.h"

#include <QAbstractScrollArea>
#include <QAction>
#include <QContextMenuEvent>
#include <QKeySequence>
#include <QMenu>

#include "vcl/qtext.h"

namespace vcl {

// Opens the menu on a context menu request to the control: a right click
// (which a scrolling control receives on its viewport) or the menu key.
class TPopupMenu::Opener : public QObject {
 public:
  Opener(TPopupMenu& menu, QObject* parent) : QObject(parent), menu_(menu) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::ContextMenu) return QObject::eventFilter(watched, event);
    const QPoint at = static_cast<QContextMenuEvent*>(event)->globalPos();
    event->accept();
    menu_.Popup(at.x(), at.y());
    return true;
  }

 private:
  TPopupMenu& menu_;
};

TMenuItem::TMenuItem(TPopupMenu& menu, const AnsiString& caption, const AnsiString& shortCut, TShortCutScope scope,
                     TNotifyEvent onClick)
    : caption_(caption), shortCut_(shortCut), onClick_(std::move(onClick)) {
  action_ = new QAction(ToQString(caption), menu.Menu());
  if (!shortCut.empty()) {
    action_->setShortcut(QKeySequence(ToQString(shortCut), QKeySequence::PortableText));
    action_->setShortcutContext(scope == scWindow ? Qt::WindowShortcut : Qt::WidgetWithChildrenShortcut);
    // Heard there without the menu being open.
    menu.Control().Widget()->addAction(action_);
  }
  QObject::connect(action_, &QAction::triggered, [this] { Click(); });
}

bool TMenuItem::Enabled() const { return action_ != nullptr && action_->isEnabled(); }

void TMenuItem::SetEnabled(bool enabled) {
  if (action_ != nullptr) action_->setEnabled(enabled);
}

void TMenuItem::Click() { CallHandler(onClick_, this); }

TPopupMenu::TPopupMenu(TControl& control) : control_(control) {
  QWidget* widget = control.Widget();
  // A pop-up of the control's window, in the control's font.
  menu_ = new QMenu(widget);
  menu_->setObjectName(QStringLiteral("PopupMenu"));
  menu_->setFont(widget->font());
  opener_ = new Opener(*this, widget);
  widget->installEventFilter(opener_);
  if (auto* scrolling = qobject_cast<QAbstractScrollArea*>(widget)) scrolling->viewport()->installEventFilter(opener_);
}

// The control may have gone first, and its menu and opener with it.
TPopupMenu::~TPopupMenu() {
  items_.clear();
  delete opener_.data();
  delete menu_.data();
}

TMenuItem& TPopupMenu::Add(const AnsiString& caption, const AnsiString& shortCut, TNotifyEvent onClick,
                           TShortCutScope scope) {
  items_.push_back(std::unique_ptr<TMenuItem>(new TMenuItem(*this, caption, shortCut, scope, std::move(onClick))));
  menu_->addAction(items_.back()->Action());
  return *items_.back();
}

void TPopupMenu::AddSeparator() { menu_->addSeparator(); }

void TPopupMenu::AddAction(QAction* action) {
  if (action != nullptr) menu_->addAction(action);
}

void TPopupMenu::Popup(int x, int y) { menu_->popup(QPoint(x, y)); }

}  // namespace vcl
