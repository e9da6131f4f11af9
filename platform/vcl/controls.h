#pragma once
// The control base of the widget facade. A TControl stands for one Qt widget:
// its position and size relative to the parent, its enabled and visible flags,
// its colour and font (by default those of its parent), and its name, which is
// also the widget's Qt object name. A TWinControl can hold child controls,
// owns them (deleting a parent deletes its children) and keeps their tab order;
// the window moves focus along the tab orders itself (Tab, Shift+Tab), depth
// first, skipping what cannot take focus.
//
// A derived class creates its widget, passes it to the base constructor, and
// ends its own constructor with ApplyAppearance() so that its overrides of
// ApplyColor()/ApplyFont() take effect on the new widget.

#include <functional>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "rtl/sysutils.h"
#include "vcl/graphics.h"
#include "vcl/system.h"

namespace vcl {

// Asking a control for something its state does not allow.
class EInvalidOperation : public Exception {
  using Exception::Exception;
};

class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;
};

// An event handler: the object that raised the event is its one argument.
using TNotifyEvent = std::function<void(TObject* Sender)>;

// Binds a member handler, e.g. Notify(this, &TForm1::cmdFireVelvornClick).
template <class T>
TNotifyEvent Notify(T* object, void (T::*handler)(TObject*)) {
  return [object, handler](TObject* sender) { (object->*handler)(sender); };
}

// Runs an event handler the way the facade runs every handler: a failure that
// leaves it goes to Application->HandleException and no further.
void CallHandler(const TNotifyEvent& handler, TObject* sender) noexcept;

// Moves a top-level window so that its outer frame is centred on the primary
// screen's own rectangle, wherever that lies among the screens; the boxes call
// it as they are shown. A window manager frames a window only after that, so
// the window is centred once more when its frame is first known.
void CentreOnPrimaryScreen(QWidget& window);

class TComponent : public TObject {
 public:
  const AnsiString& Name() const { return name_; }
  virtual void SetName(const AnsiString& name);

 private:
  AnsiString name_;
};

class TWinControl;

class TControl : public TComponent {
 public:
  // parent may be null only for a top-level window.
  TControl(TWinControl* parent, QWidget* widget);
  ~TControl() override;

  TWinControl* Parent() const { return parent_; }
  QWidget* Widget() const { return widget_; }

  void SetName(const AnsiString& name) override;

  int Left() const { return left_; }
  int Top() const { return top_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetLeft(int left) { SetBounds(left, top_, width_, height_); }
  void SetTop(int top) { SetBounds(left_, top, width_, height_); }
  void SetWidth(int width) { SetBounds(left_, top_, width, height_); }
  void SetHeight(int height) { SetBounds(left_, top_, width_, height); }
  virtual void SetBounds(int left, int top, int width, int height);

  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);
  // The control's own flag; Showing() tells whether it is on screen.
  bool Visible() const { return visible_; }
  virtual void SetVisible(bool visible);
  bool Showing() const;

  TColor Color() const { return color_; }
  void SetColor(TColor color);
  bool ParentColor() const { return parentColor_; }
  void SetParentColor(bool parentColor);

  // Changing the font through Font() turns ParentFont off.
  TFont& Font() { return font_; }
  const TFont& Font() const { return font_; }
  void SetFont(const TFont& font) { font_.Assign(font); }
  bool ParentFont() const { return parentFont_; }
  void SetParentFont(bool parentFont);

 protected:
  // Applies the colour and the font to the widget; derived classes choose the
  // palette roles their widget draws with.
  virtual void ApplyColor();
  virtual void ApplyFont();
  void ApplyAppearance();
  // Moves the widget; a top-level window maps the outer size onto its frame.
  virtual void ApplyBounds();
  // Keeps the stored state in step with what the user did to a window.
  void BoundsChangedByUser(int left, int top, int width, int height);
  void VisibleChangedByUser(bool visible) { visible_ = visible; }

 private:
  friend class TWinControl;
  void ParentColorChanged(TColor color);
  void ParentFontChanged(const TFont& font);
  void FontChanged();

  TWinControl* parent_;
  QPointer<QWidget> widget_;
  int left_ = 0;
  int top_ = 0;
  int width_ = 0;
  int height_ = 0;
  bool enabled_ = true;
  bool visible_ = true;
  TColor color_ = clBtnFace;
  bool parentColor_ = true;
  TFont font_;
  bool parentFont_ = true;
  bool applyingParentFont_ = false;
};

class TWinControl : public TControl {
 public:
  TWinControl(TWinControl* parent, QWidget* widget);
  ~TWinControl() override;

  int ControlCount() const { return static_cast<int>(controls_.size()); }
  TControl* Controls(int index) const;

  // Position among the parent's windowed controls in tab order, from 0.
  // Setting it moves the control there and shifts the others.
  int TabOrder() const;
  void SetTabOrder(int order);
  bool TabStop() const { return tabStop_; }
  void SetTabStop(bool tabStop);

  // Visible and enabled, and so are all its parents; never for a control that
  // takes no focus at all.
  bool CanFocus() const;
  void SetFocus();
  bool Focused() const;

  // The windowed child controls in tab order.
  const std::vector<TWinControl*>& TabList() const { return tabList_; }
  // The first control in tab order, depth first, that has TabStop on and can
  // take focus; null when there is none.
  TWinControl* FirstTabStop() const;
  // The control after (or before) current in that order, wrapping around;
  // current may be null or a control that is not a tab stop.
  TWinControl* FindNextControl(const TWinControl* current, bool goForward) const;

 protected:
  // For controls that never take keyboard focus (group boxes, windows).
  void SetTakesFocus(bool takesFocus);

 private:
  friend class TControl;
  void InsertControl(TControl* control);
  void RemoveControl(TControl* control);
  void ApplyFocusPolicy();
  void CollectTabStops(const TWinControl* current, std::vector<const TWinControl*>& stops) const;

  std::vector<TControl*> controls_;
  std::vector<TWinControl*> tabList_;
  bool tabStop_ = true;
  bool takesFocus_ = true;
};

}  // namespace vcl
