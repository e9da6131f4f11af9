/*
 * Keeps a tree of controls in step with the Qt widgets they drive. A control stores its own state
 * and pushes it to its widget if it has one. Colour and font run down the tree: a change at a
 * parent reaches each child whose parent flag is still set, and that child hands it on. A window
 * control lists its children twice, in controls_ for ownership and inheritance and in tabList_ for
 * the focus searches, which go depth first. Centring a window on the primary screen stands apart
 * from the tree.
 */
#include "vcl/controls.h"

#include <algorithm>

#include <QEvent>
#include <QPalette>

#include "vcl/display.h"
#include "vcl/qtext.h"

namespace vcl {

void TComponent::SetName(const AnsiString& name) { name_ = name; }

TControl::TControl(TWinControl* parent, QWidget* widget) : parent_(parent), widget_(widget) {
  font_.OnChange = [this] { FontChanged(); };
  if (parent_ != nullptr) {
    color_ = parent_->Color();
    // Tells FontChanged that the font comes from the parent, so that parentFont_ is not cleared.
    applyingParentFont_ = true;
    font_.Assign(parent_->Font());
    applyingParentFont_ = false;
    widget_->setParent(parent_->Widget());
    parent_->InsertControl(this);
  }
  widget_->setGeometry(0, 0, 0, 0);
}

TControl::~TControl() {
  if (parent_ != nullptr) parent_->RemoveControl(this);
  // The handler captures this, so it must not outlive the control.
  font_.OnChange = nullptr;
  delete widget_.data();
}

void TControl::SetName(const AnsiString& name) {
  TComponent::SetName(name);
  if (widget_) widget_->setObjectName(ToQString(name));
}

// A negative size is stored as 0: a width of -3 gives 0.
void TControl::SetBounds(int left, int top, int width, int height) {
  left_ = left;
  top_ = top;
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  ApplyBounds();
}

void TControl::ApplyBounds() {
  if (widget_) widget_->setGeometry(left_, top_, width_, height_);
}

// Only stores the bounds, as the widget has them already; SetBounds would send them back to it.
void TControl::BoundsChangedByUser(int left, int top, int width, int height) {
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
}

void TControl::SetEnabled(bool enabled) {
  enabled_ = enabled;
  if (widget_) widget_->setEnabled(enabled);
}

void TControl::SetVisible(bool visible) {
  visible_ = visible;
  if (widget_) widget_->setVisible(visible);
}

bool TControl::Showing() const { return widget_ && widget_->isVisible(); }

void TControl::SetColor(TColor color) {
  // Cleared even when the colour stays the same: setting a colour directly ends inheritance.
  parentColor_ = false;
  if (color == color_) return;
  color_ = color;
  ApplyColor();
  if (auto* self = dynamic_cast<TWinControl*>(this)) {
    for (TControl* child : self->controls_) child->ParentColorChanged(color_);
  }
}

// Turning this off keeps the present colour; turning it on takes the parent's at once.
void TControl::SetParentColor(bool parentColor) {
  parentColor_ = parentColor;
  if (parentColor && parent_ != nullptr) ParentColorChanged(parent_->Color());
}

void TControl::ParentColorChanged(TColor color) {
  if (!parentColor_) return;
  SetColor(color);
  // SetColor has just cleared the flag, which must stay set for the parent's next change to
  // arrive.
  parentColor_ = true;
}

void TControl::SetParentFont(bool parentFont) {
  parentFont_ = parentFont;
  if (parentFont && parent_ != nullptr) ParentFontChanged(parent_->Font());
}

void TControl::ParentFontChanged(const TFont& font) {
  if (!parentFont_) return;
  applyingParentFont_ = true;
  font_.Assign(font);
  applyingParentFont_ = false;
}

// Any font change not made under applyingParentFont_ ends inheritance from the parent. Children
// follow by their own flags.
void TControl::FontChanged() {
  if (!applyingParentFont_) parentFont_ = false;
  ApplyFont();
  if (auto* self = dynamic_cast<TWinControl*>(this)) {
    for (TControl* child : self->controls_) child->ParentFontChanged(font_);
  }
}

void TControl::ApplyColor() {
  if (!widget_) return;
  // Starting from the widget's present palette keeps the text colours that ApplyFont set.
  QPalette palette = widget_->palette();
  palette.setColor(QPalette::Window, ToQColor(color_));
  widget_->setPalette(palette);
  // Without this Qt leaves a child widget's background unpainted, and the Window colour would not
  // show.
  widget_->setAutoFillBackground(true);
}

void TControl::ApplyFont() {
  if (!widget_) return;
  widget_->setFont(font_.ToQFont());
  QPalette palette = widget_->palette();
  const QColor text = ToQColor(font_.Color());
  // Disabled text keeps the system's grey.
  for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
    palette.setColor(group, QPalette::WindowText, text);
    palette.setColor(group, QPalette::Text, text);
    palette.setColor(group, QPalette::ButtonText, text);
  }
  widget_->setPalette(palette);
}

void TControl::ApplyAppearance() {
  ApplyColor();
  ApplyFont();
}

TWinControl::TWinControl(TWinControl* parent, QWidget* widget) : TControl(parent, widget) {
  ApplyFocusPolicy();
  // Registered here rather than in TControl: only now is this a TWinControl.
  if (parent != nullptr) parent->tabList_.push_back(this);
}

// Each child's destructor takes it out of controls_ through RemoveControl, which ends the loop.
// This cannot wait for the base destructor, since controls_ and tabList_ are gone by then.
TWinControl::~TWinControl() {
  // Children go first, while this control's widget still exists.
  while (!controls_.empty()) delete controls_.back();
  if (Parent() != nullptr) std::erase(Parent()->tabList_, this);
}

TControl* TWinControl::Controls(int index) const {
  if (index < 0 || index >= ControlCount()) throw ERangeError();
  return controls_[static_cast<std::size_t>(index)];
}

void TWinControl::InsertControl(TControl* control) { controls_.push_back(control); }

void TWinControl::RemoveControl(TControl* control) { std::erase(controls_, control); }

int TWinControl::TabOrder() const {
  if (Parent() == nullptr) return -1;
  const auto& list = Parent()->tabList_;
  const auto it = std::find(list.begin(), list.end(), this);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

// The position counts the list without this control: in A, B, C, moving A to 2 gives B, C, A. An
// order below 0 or past the end puts it last.
void TWinControl::SetTabOrder(int order) {
  if (Parent() == nullptr) return;
  auto& list = Parent()->tabList_;
  std::erase(list, this);
  const auto last = static_cast<int>(list.size());
  const int position = order < 0 || order > last ? last : order;
  list.insert(list.begin() + position, this);
}

void TWinControl::SetTabStop(bool tabStop) {
  tabStop_ = tabStop;
  ApplyFocusPolicy();
}

void TWinControl::SetTakesFocus(bool takesFocus) {
  takesFocus_ = takesFocus;
  // Taking focus again later does not bring the tab stop back.
  if (!takesFocus) tabStop_ = false;
  ApplyFocusPolicy();
}

void TWinControl::ApplyFocusPolicy() {
  if (Widget() == nullptr) return;
  if (!takesFocus_) {
    Widget()->setFocusPolicy(Qt::NoFocus);
  } else {
    Widget()->setFocusPolicy(tabStop_ ? Qt::StrongFocus : Qt::ClickFocus);
  }
}

bool TWinControl::CanFocus() const {
  if (!takesFocus_) return false;
  // Starts at the control itself and goes up to the root, so one hidden or disabled ancestor is
  // enough to refuse focus.
  for (const TControl* control = this; control != nullptr; control = control->Parent()) {
    if (!control->Visible() || !control->Enabled()) return false;
  }
  return true;
}

void TWinControl::SetFocus() {
  if (!CanFocus()) throw EInvalidOperation("Cannot focus a disabled or invisible window");
  if (Widget() != nullptr) Widget()->setFocus(Qt::OtherFocusReason);
}

bool TWinControl::Focused() const { return Widget() != nullptr && Widget()->hasFocus(); }

TWinControl* TWinControl::FirstTabStop() const {
  for (TWinControl* child : tabList_) {
    if (child->TabStop() && child->CanFocus()) return child;
    // A child that is no stop itself may still hold one, so its own children are searched before
    // its next sibling.
    if (TWinControl* inner = child->FirstTabStop()) return inner;
  }
  return nullptr;
}

void TWinControl::CollectTabStops(const TWinControl* current, std::vector<const TWinControl*>& stops) const {
  for (const TWinControl* child : tabList_) {
    // The current control is listed even if it is no stop, so that the search knows where to go on
    // from.
    if (child == current || (child->TabStop() && child->CanFocus())) stops.push_back(child);
    child->CollectTabStops(current, stops);
  }
}

TWinControl* TWinControl::FindNextControl(const TWinControl* current, bool goForward) const {
  std::vector<const TWinControl*> stops;
  CollectTabStops(current, stops);
  const auto at = std::find(stops.begin(), stops.end(), current);
  const auto count = static_cast<std::ptrdiff_t>(stops.size());
  // If current is not found, the start lies just outside the list, so the first step lands on the
  // first stop going forward, or the last going back.
  const std::ptrdiff_t start = at == stops.end() ? (goForward ? -1 : count) : at - stops.begin();
  for (std::ptrdiff_t step = 1; step <= count; ++step) {
    // Wraps at both ends; adding count keeps the remainder from being negative. With three stops,
    // back from 0 gives (-1 + 3) % 3 = 2.
    const std::ptrdiff_t index = ((start + (goForward ? step : -step)) % count + count) % count;
    const TWinControl* candidate = stops[static_cast<std::size_t>(index)];
    if (candidate != current) return const_cast<TWinControl*>(candidate);
  }
  return nullptr;
}

namespace {

// From the primary screen's own corner, which need not be the desktop's.
void CentreFrame(QWidget& window) {
  const TMonitor primary = PrimaryDisplay();
  if (primary.Width() == 0) return;
  const QSize outer = window.frameGeometry().size();
  // On a screen from 1920 that is 1920 wide, a frame 800 wide goes to 1920 + 560 = 2480.
  window.move(primary.Left() + (primary.Width() - outer.width()) / 2,
              primary.Top() + (primary.Height() - outer.height()) / 2);
}

bool Framed(const QWidget& window) { return window.frameGeometry() != window.geometry(); }

// A window manager frames a window after it is shown: the window is centred
// once more, once, when its frame is known; until then its client area was
// centred in the frame's place.
class CentreWhenFramed : public QObject {
 public:
  // The window is the parent and so deletes this object with itself; the name is how
  // CentreOnPrimaryScreen finds one still waiting.
  explicit CentreWhenFramed(QWidget& window) : QObject(&window) {
    setObjectName(QStringLiteral("CentreWhenFramed"));
    window.installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* window = static_cast<QWidget*>(watched);
    const QEvent::Type type = event->type();
    // The frame may come without moving the window: by the first paint after
    // it the window system has reported it.
    if ((type == QEvent::Move || type == QEvent::Resize || type == QEvent::Paint) && Framed(*window)) {
      // The filter goes first, as the move below sends events that would come back here. Deletion
      // is put off because this object is still running.
      window->removeEventFilter(this);
      deleteLater();
      CentreFrame(*window);
    } else if (type == QEvent::Hide) {
      // A window hidden before its frame came is no longer waited for.
      window->removeEventFilter(this);
      deleteLater();
    }
    return false;
  }
};

}  // namespace

void CentreOnPrimaryScreen(QWidget& window) {
  CentreFrame(window);
  // Calling this again while one is waiting adds no second filter.
  if (!Framed(window) && window.findChild<QObject*>(QStringLiteral("CentreWhenFramed")) == nullptr) {
    new CentreWhenFramed(window);
  }
}

}  // namespace vcl
