#include "vcl/stdctrls.h"

#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QListWidget>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QStyledItemDelegate>

#include "vcl/qtext.h"

namespace vcl {

TGroupBox::TGroupBox(TWinControl* parent) : TWinControl(parent, new QGroupBox) {
  SetTakesFocus(false);
  ApplyAppearance();
}

QGroupBox* TGroupBox::Box() const { return static_cast<QGroupBox*>(Widget()); }

void TGroupBox::SetCaption(const AnsiString& caption) {
  caption_ = caption;
  Box()->setTitle(ToQString(caption));
}

// Paints a label's text itself, so that what is cut, wrapped and underlined
// follows the label's own rules rather than QLabel's.
class LabelWidget : public QWidget {
 public:
  explicit LabelWidget(TLabel* label) : label_(label) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setFont(font());
    const QPalette::ColorGroup group = isEnabled() ? QPalette::Active : QPalette::Disabled;
    painter.setPen(palette().color(group, QPalette::WindowText));
    painter.drawText(rect(), label_->TextFlags(), label_->DisplayText());
  }

 private:
  TLabel* label_;
};

TLabel::TLabel(TWinControl* parent) : TControl(parent, new LabelWidget(this)) {
  // A label is drawn by its parent's window and never takes focus.
  Widget()->setFocusPolicy(Qt::NoFocus);
  ApplyAppearance();
  AdjustBounds();
}

int TLabel::TextFlags() const {
  int flags = Qt::AlignLeft | Qt::AlignTop;
  flags |= showAccelChar_ ? Qt::TextShowMnemonic : Qt::TextSingleLine;
  if (wordWrap_) flags |= Qt::TextWordWrap;
  return flags;
}

QString TLabel::DisplayText() const {
  if (caption_.empty() || (showAccelChar_ && caption_ == "&")) return ToQString(caption_ + " ");
  return ToQString(caption_);
}

void TLabel::SetCaption(const AnsiString& caption) {
  caption_ = caption;
  AdjustBounds();
  Widget()->update();
}

void TLabel::SetAutoSize(bool autoSize) {
  autoSize_ = autoSize;
  AdjustBounds();
}

void TLabel::SetWordWrap(bool wordWrap) {
  wordWrap_ = wordWrap;
  AdjustBounds();
  Widget()->update();
}

void TLabel::SetShowAccelChar(bool showAccelChar) {
  showAccelChar_ = showAccelChar;
  AdjustBounds();
  Widget()->update();
}

void TLabel::ApplyFont() {
  TControl::ApplyFont();
  AdjustBounds();
}

void TLabel::SetBounds(int left, int top, int width, int height) {
  TControl::SetBounds(left, top, width, height);
  AdjustBounds();
}

void TLabel::AdjustBounds() {
  if (!autoSize_ || Widget() == nullptr) return;
  const QFontMetrics metrics(Widget()->font());
  if (wordWrap_) {
    // A wrapping label keeps its width and grows or shrinks to its lines.
    const QRect needed = metrics.boundingRect(QRect(0, 0, Width(), 0), TextFlags(), DisplayText());
    TControl::SetBounds(Left(), Top(), Width(), needed.height());
  } else {
    const QSize needed = metrics.size(TextFlags(), DisplayText());
    TControl::SetBounds(Left(), Top(), needed.width(), needed.height());
  }
}

// The items of a list box, kept in its widget: each shows its text and keeps
// the bytes it was given, which are what reading it gives back (under UTF-8 a
// text that is not UTF-8 is shown as Latin-1, and that is not the bytes).
class TListBox::ItemList : public TStrings {
 public:
  explicit ItemList(QListWidget* list) : list_(list) {}

  int Count() const override { return list_->count(); }
  AnsiString Strings(int index) const override {
    CheckIndex(index);
    const QVariant bytes = list_->item(index)->data(Qt::UserRole);
    if (bytes.isValid()) return bytes.toByteArray().toStdString();
    return FromQString(list_->item(index)->text());
  }
  void Put(int index, const AnsiString& s) override {
    CheckIndex(index);
    Show(list_->item(index), s);
  }
  int Add(const AnsiString& s) override {
    auto* item = new QListWidgetItem;
    Show(item, s);
    list_->addItem(item);
    return list_->count() - 1;
  }
  void Clear() override { list_->clear(); }

 protected:
  void SetUpdateState(bool updating) override { list_->setUpdatesEnabled(!updating); }

 private:
  static void Show(QListWidgetItem* item, const AnsiString& s) {
    item->setText(ToQString(s));
    item->setData(Qt::UserRole, QByteArray(s.data(), static_cast<qsizetype>(s.size())));
  }
  void CheckIndex(int index) const {
    if (index < 0 || index >= Count()) IndexError(index);
  }
  QListWidget* list_;
};

namespace {

// Gives every item of a list box the list's item height.
class ItemHeightDelegate : public QStyledItemDelegate {
 public:
  ItemHeightDelegate(const int* height, QObject* parent) : QStyledItemDelegate(parent), height_(height) {}

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    return QSize(QStyledItemDelegate::sizeHint(option, index).width(), *height_);
  }

 private:
  const int* height_;
};

}  // namespace

TListBox::TListBox(TWinControl* parent) : TWinControl(parent, new QListWidget) {
  items_ = std::make_unique<ItemList>(List());
  List()->setSelectionMode(QAbstractItemView::SingleSelection);
  List()->setSortingEnabled(false);
  List()->setUniformItemSizes(true);
  List()->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  List()->setItemDelegate(new ItemHeightDelegate(&itemHeight_, List()));
  SetColor(clWindow);
  ApplyAppearance();
}

TListBox::~TListBox() = default;

QListWidget* TListBox::List() const { return static_cast<QListWidget*>(Widget()); }

TStrings& TListBox::Items() { return *items_; }
const TStrings& TListBox::Items() const { return *items_; }

void TListBox::SetItemHeight(int height) {
  if (height <= 0 || height == itemHeight_) return;
  itemHeight_ = height;
  List()->doItemsLayout();
}

int TListBox::ItemIndex() const { return List()->currentRow(); }

void TListBox::SetItemIndex(int index) {
  if (index < -1 || index >= List()->count())
    throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
  List()->setCurrentRow(index);
  if (index == -1) List()->clearSelection();
}

void TListBox::ApplyColor() {
  QPalette palette = Widget()->palette();
  palette.setColor(QPalette::Base, ToQColor(Color()));
  Widget()->setPalette(palette);
}

// Return and keypad Enter click the focused button, as Space does. Nothing
// else changes: there is no default button, so these keys do nothing while
// another control has the focus. Held down, the key clicks once.
class ButtonWidget : public QPushButton {
 protected:
  void keyPressEvent(QKeyEvent* event) override {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const Qt::KeyboardModifiers others = event->modifiers() & ~Qt::KeypadModifier;
    if (!enter || others != Qt::NoModifier) {
      QPushButton::keyPressEvent(event);
      return;
    }
    event->accept();
    if (!event->isAutoRepeat()) click();
  }
};

TButton::TButton(TWinControl* parent) : TWinControl(parent, new ButtonWidget) {
  Button()->setAutoDefault(false);
  QObject::connect(Button(), &QPushButton::clicked, Button(), [this] { Click(); });
  ApplyAppearance();
}

QPushButton* TButton::Button() const { return static_cast<QPushButton*>(Widget()); }

void TButton::SetCaption(const AnsiString& caption) {
  caption_ = caption;
  Button()->setText(ToQString(caption));
}

void TButton::Click() { CallHandler(onClick_, this); }

void TButton::ApplyColor() {
  // A push button is always drawn in the button face colour.
  QPalette palette = Widget()->palette();
  palette.setColor(QPalette::Button, ToQColor(clBtnFace));
  Widget()->setPalette(palette);
}

}  // namespace vcl
