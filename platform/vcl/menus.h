#pragma once
// The pop-up menu of a control: items with a caption, a shortcut shown beside
// it and a click handler. It opens where the user right-clicks the control or
// presses the menu key while it has focus; each item's shortcut works without
// opening it, in the window that holds the control (or, for an item whose key
// the control has of its own, such as a grid's Ctrl+C, while the control has
// focus). A click or a shortcut runs the handler inside the facade's guard.

#include <QAction>
#include <QMenu>
#include <QPointer>

#include <memory>
#include <vector>

#include "rtl/sysutils.h"
#include "vcl/controls.h"
#include "vcl/system.h"

namespace vcl {

class TPopupMenu;

// Where an item's shortcut is heard.
enum TShortCutScope {
  scWindow,   // anywhere in the window that holds the menu's control
  scControl,  // while the menu's control, or a control inside it, has focus
};

class TMenuItem : public TComponent {
 public:
  const AnsiString& Caption() const { return caption_; }
  // Its keys as Qt's portable text reads them ("Ctrl+O", "F5"); empty for none.
  const AnsiString& ShortCut() const { return shortCut_; }
  bool Enabled() const;
  void SetEnabled(bool enabled);
  // Runs the handler as a click on the item does.
  void Click();

  QAction* Action() const { return action_; }

 private:
  friend class TPopupMenu;
  TMenuItem(TPopupMenu& menu, const AnsiString& caption, const AnsiString& shortCut, TShortCutScope scope,
            TNotifyEvent onClick);

  AnsiString caption_;
  AnsiString shortCut_;
  TNotifyEvent onClick_;
  QPointer<QAction> action_;
};

class TPopupMenu : public TComponent {
 public:
  // The menu of control. Its Qt menu belongs to the control's widget and goes
  // with it; the menu object may be destroyed before or after the control.
  explicit TPopupMenu(TControl& control);
  ~TPopupMenu() override;
  TPopupMenu(const TPopupMenu&) = delete;
  TPopupMenu& operator=(const TPopupMenu&) = delete;

  // Appends an item; the menu owns it.
  TMenuItem& Add(const AnsiString& caption, const AnsiString& shortCut, TNotifyEvent onClick,
                 TShortCutScope scope = scWindow);
  void AddSeparator();
  // Appends an item for an action that lives elsewhere, with its own caption,
  // shortcut and handler (the menu neither owns it nor hears its key).
  void AddAction(QAction* action);

  int Count() const { return static_cast<int>(items_.size()); }
  TMenuItem& Items(int index) const { return *items_.at(static_cast<std::size_t>(index)); }

  // Opens the menu at a point of the screen (device independent pixels) and
  // returns at once; the menu closes on a click or Escape.
  void Popup(int x, int y);

  TControl& Control() const { return control_; }
  QMenu* Menu() const { return menu_; }

 private:
  class Opener;
  TControl& control_;
  QPointer<QMenu> menu_;
  QPointer<Opener> opener_;
  std::vector<std::unique_ptr<TMenuItem>> items_;
};

}  // namespace vcl
