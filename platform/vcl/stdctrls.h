#pragma once
// The standard controls of the widget facade: group box, label, list box and
// push button. Captions are narrow text (rtl/ansistrings.h); a "&" in a
// caption marks the next character as the mnemonic and "&&" stands for one "&".

#include <memory>

#include "rtl/classes.h"
#include "vcl/controls.h"
#include "vcl/system.h"

class QGroupBox;
class QListWidget;
class QPushButton;

namespace vcl {

// A frame with a caption, both drawn inside its own area; children are placed
// from its outer corner. It never takes focus itself.
class TGroupBox : public TWinControl {
 public:
  explicit TGroupBox(TWinControl* parent);

  const AnsiString& Caption() const { return caption_; }
  void SetCaption(const AnsiString& caption);

 private:
  QGroupBox* Box() const;
  AnsiString caption_;
};

class LabelWidget;

// Static text drawn from the top-left corner on an opaque background, without a
// frame. With AutoSize on (the default) the label takes the size of its text;
// with it off the text is cut at the edges. WordWrap breaks lines at word
// boundaries within the label's width.
class TLabel : public TControl {
 public:
  explicit TLabel(TWinControl* parent);

  const AnsiString& Caption() const { return caption_; }
  void SetCaption(const AnsiString& caption);

  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool autoSize);
  bool WordWrap() const { return wordWrap_; }
  void SetWordWrap(bool wordWrap);
  bool ShowAccelChar() const { return showAccelChar_; }
  void SetShowAccelChar(bool showAccelChar);

  // The flags the text is drawn and measured with (Qt::AlignmentFlag and
  // Qt::TextFlag values).
  int TextFlags() const;

  // An auto-sized label keeps the position and takes its text's size.
  void SetBounds(int left, int top, int width, int height) override;

 protected:
  void ApplyFont() override;

 private:
  friend class LabelWidget;
  void AdjustBounds();
  // What is measured and drawn: the caption, or one blank for an empty one so
  // that an empty label keeps a line's height.
  QString DisplayText() const;

  AnsiString caption_;
  bool autoSize_ = true;
  bool wordWrap_ = false;
  bool showAccelChar_ = true;
};

// A list of texts, one per line, in the order they were added; one item at a
// time can be selected. Items() is the list's content as a string list.
class TListBox : public TWinControl {
 public:
  explicit TListBox(TWinControl* parent);
  ~TListBox() override;

  TStrings& Items();
  const TStrings& Items() const;

  int ItemHeight() const { return itemHeight_; }
  void SetItemHeight(int height);
  // The selected item, -1 for none.
  int ItemIndex() const;
  void SetItemIndex(int index);

 protected:
  void ApplyColor() override;

 private:
  class ItemList;
  QListWidget* List() const;
  std::unique_ptr<ItemList> items_;
  int itemHeight_ = 13;
};

// A push button; a click runs OnClick inside the facade's guard.
class TButton : public TWinControl {
 public:
  explicit TButton(TWinControl* parent);

  const AnsiString& Caption() const { return caption_; }
  void SetCaption(const AnsiString& caption);

  const TNotifyEvent& OnClick() const { return onClick_; }
  void SetOnClick(TNotifyEvent handler) { onClick_ = std::move(handler); }
  template <class T>
  void SetOnClick(T* object, void (T::*handler)(TObject*)) {
    onClick_ = Notify(object, handler);
  }
  // What a click does, also from code.
  void Click();

 protected:
  void ApplyColor() override;

 private:
  QPushButton* Button() const;
  AnsiString caption_;
  TNotifyEvent onClick_;
};

}  // namespace vcl
