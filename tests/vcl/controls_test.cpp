// The control base and the standard controls on real widgets.

#include <QApplication>
#include <QFontMetrics>
#include <QGroupBox>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "gui_support.h"
#include "tests/support/charset_scope.h"
#include "vcl/forms.h"
#include "vcl/stdctrls.h"

namespace {

using namespace vcl;

// Members are built in declaration order and destroyed in reverse, so application exists before
// form is constructed from Application, and form is gone before application is.
struct Window {
  TApplication application;
  TForm form{Application};
};

// SetBounds takes left, top, width and height. The list keeps (448, 50) as its Qt geometry
// although its box sits at (1, 3), because Qt too measures a child from its parent's corner.
TEST(Control, NameIsTheQtObjectNameAndBoundsAreRelativeToTheParent) {
  Window w;
  auto* box = new TGroupBox(&w.form);
  box->SetName("GroupBox1");
  box->SetBounds(1, 3, 687, 125);
  auto* list = new TListBox(box);
  list->SetName("lstInputs");
  list->SetBounds(448, 50, 145, 61);
  EXPECT_EQ(box->Widget()->objectName(), "GroupBox1");
  EXPECT_EQ(list->Widget()->parentWidget(), box->Widget());
  EXPECT_EQ(list->Widget()->geometry(), QRect(448, 50, 145, 61));
  EXPECT_EQ(list->Parent(), box);
  EXPECT_EQ(box->ControlCount(), 1);
  EXPECT_EQ(box->Controls(0), list);
  // Valid indexes run from 0 to ControlCount() - 1, so with one child, 1 is the first index to
  // throw.
  EXPECT_THROW(box->Controls(1), ERangeError);
}

// Guards against: a deleted control left in its parent's list, used after it is freed.
TEST(Control, DeletingAControlTakesItOutOfItsParent) {
  Window w;
  auto* first = new TButton(&w.form);
  auto* second = new TButton(&w.form);
  // Second held tab position 1 until now; removing first must also close the gap, which moves it
  // to 0.
  delete first;
  EXPECT_EQ(w.form.ControlCount(), 1);
  EXPECT_EQ(second->TabOrder(), 0);
}

// Changes are made on the form and checked on labels two levels down, so they have to pass through
// the group box.
TEST(Control, FollowsTheParentFontAndColourUntilGivenItsOwn) {
  Window w;
  auto* box = new TGroupBox(&w.form);
  auto* label = new TLabel(box);
  auto* own = new TLabel(box);
  // Given before the form changes, so that a change wrongly passed down would overwrite these
  // values and be noticed.
  own->SetColor(clBtnHighlight);
  // Setting the name alone is enough to turn ParentFont off.
  own->Font().SetName("Tahoma");

  w.form.Font().SetName("Microsoft Sans Serif");
  w.form.Font().SetHeight(-11);
  w.form.SetColor(clWhite);

  EXPECT_EQ(label->Font().Name(), "Microsoft Sans Serif");
  EXPECT_EQ(label->Font().Height(), -11);
  EXPECT_EQ(label->Widget()->font().family(), "Microsoft Sans Serif") << "the family asked for is kept";
  // A negative height is the character height in pixels, so -11 becomes a pixel size of 11.
  EXPECT_EQ(label->Widget()->font().pixelSize(), 11);
  EXPECT_TRUE(label->ParentFont());
  EXPECT_EQ(label->Color(), clWhite);
  EXPECT_EQ(label->Widget()->palette().color(QPalette::Window), QColor(255, 255, 255));

  EXPECT_FALSE(own->ParentFont());
  EXPECT_EQ(own->Font().Name(), "Tahoma");
  EXPECT_EQ(own->Font().Height(), -11);
  EXPECT_EQ(own->Color(), clBtnHighlight);
  // Turning ParentFont back on takes the parent's current font at once, with no further change on
  // the form needed.
  own->SetParentFont(true);
  EXPECT_EQ(own->Font().Name(), "Microsoft Sans Serif");
}

// Height is -(points * 96 / 72), rounded to nearest: 8 pt gives 10.67, so -11, and 10 pt gives
// 13.33, so -13. The way back rounds too: 13 * 72 / 96 is 9.75, which must read as 10; cutting off
// the fraction would give 9.
TEST(Font, ConvertsPointsAndPixelsAt96Dpi) {
  const std::pair<int, int> pointsToHeight[] = {{8, -11}, {10, -13}, {12, -16}, {9, -12}};
  for (const auto& [points, height] : pointsToHeight) {
    TFont font;
    font.SetSize(points);
    EXPECT_EQ(font.Height(), height) << points << " pt";
    EXPECT_EQ(font.Size(), points) << height << " px";
  }
}

TEST(Colour, SystemColoursResolveToTheClassicScheme) {
  // Blue is the high byte here: 0xC8D0D4 is red 0xD4, green 0xD0, blue 0xC8.
  EXPECT_EQ(ColorToRGB(clBtnFace), 0xC8D0D4u);
  EXPECT_EQ(ColorToRGB(clBtnHighlight), 0xFFFFFFu);
  EXPECT_EQ(ColorToRGB(clWindow), 0xFFFFFFu);
  EXPECT_EQ(ColorToRGB(clWindowText), 0x000000u);
  EXPECT_EQ(ToQColor(0x0000FF), QColor(255, 0, 0)) << "plain values are 0x00BBGGRR";
}

// Positions start as 0, 1, 2 in order of creation. Moving c to 0 pushes a to 1 and b to 2, so the
// numbers stay without gaps or duplicates.
TEST(TabOrder, MovesAControlAndShiftsTheOthers) {
  Window w;
  auto* a = new TButton(&w.form);
  auto* b = new TButton(&w.form);
  auto* c = new TButton(&w.form);
  new TLabel(&w.form);  // labels have no tab order
  EXPECT_EQ(a->TabOrder(), 0);
  EXPECT_EQ(c->TabOrder(), 2);
  c->SetTabOrder(0);
  EXPECT_EQ(c->TabOrder(), 0);
  EXPECT_EQ(a->TabOrder(), 1);
  EXPECT_EQ(b->TabOrder(), 2);
  b->SetTabOrder(99);  // past the end: last
  EXPECT_EQ(b->TabOrder(), 2);
}

// Each parent numbers its own children, and a group box's children are visited at the box's place
// among its siblings. The full ring here is list3, list2, button, list1.
TEST(TabOrder, TabAndShiftTabFollowTheTabOrderAcrossGroupBoxes) {
  Window w;
  auto* button = new TButton(&w.form);
  auto* box1 = new TGroupBox(&w.form);
  auto* list1 = new TListBox(box1);
  auto* box2 = new TGroupBox(&w.form);
  auto* list2 = new TListBox(box2);
  auto* list3 = new TListBox(box2);
  // Counts within box2 only: list3 now comes before list2 and nothing outside the box moves.
  list3->SetTabOrder(0);
  box2->SetTabOrder(0);  // window: box2, button, box1
  w.form.Show();
  // QApplication::focusWidget() reports a widget only while one of the application's windows is
  // active, and the key presses below are sent to that widget.
  QApplication::setActiveWindow(w.form.Widget());
  ASSERT_EQ(QApplication::focusWidget(), list3->Widget());

  // Each press goes to whatever holds the focus now and returns what holds it afterwards, so the
  // expectations below form one continuous walk. Qt reports Shift+Tab as Key_Backtab, not as
  // Key_Tab.
  auto press = [](bool shift) {
    QTest::keyClick(QApplication::focusWidget(), shift ? Qt::Key_Backtab : Qt::Key_Tab,
                    shift ? Qt::ShiftModifier : Qt::NoModifier);
    return QApplication::focusWidget();
  };
  EXPECT_EQ(press(false), list2->Widget());
  EXPECT_EQ(press(false), button->Widget());
  EXPECT_EQ(press(false), list1->Widget());
  EXPECT_EQ(press(false), list3->Widget()) << "wraps around";
  EXPECT_EQ(press(true), list1->Widget());
  // Going back from list1 would reach button next; with button disabled the walk goes on to list2,
  // the last stop inside box2.
  button->SetEnabled(false);
  EXPECT_EQ(press(true), list2->Widget()) << "a disabled control is skipped";
}

// FirstTabStop looks inside a group box before going on to the box's next sibling. Each step takes
// away the current answer, by disabling or hiding it, so the search moves from button to list in
// box1 and then to other in box2.
TEST(TabOrder, FocusSkipsGroupBoxesLabelsAndDisabledControlsDepthFirst) {
  Window w;
  auto* button = new TButton(&w.form);
  auto* box1 = new TGroupBox(&w.form);
  auto* list = new TListBox(box1);
  auto* box2 = new TGroupBox(&w.form);
  auto* other = new TListBox(box2);
  new TLabel(box1);
  button->SetTabOrder(0);
  EXPECT_FALSE(box1->TabStop());
  EXPECT_EQ(box1->Widget()->focusPolicy(), Qt::NoFocus);
  w.form.Show();
  EXPECT_EQ(w.form.FirstTabStop(), button);
  button->SetEnabled(false);
  EXPECT_EQ(w.form.FirstTabStop(), list);
  list->SetVisible(false);
  EXPECT_EQ(w.form.FirstTabStop(), other);
  // Nothing has hidden or disabled box1 itself: it is refused because a group box takes no focus,
  // and asking for it anyway throws.
  EXPECT_FALSE(box1->CanFocus());
  EXPECT_THROW(box1->SetFocus(), EInvalidOperation);
}

struct CaptionCase {
  const char* name;
  AnsiString caption;
  const char* drawn;  // the text as it appears, mnemonics resolved
};

// The expected size comes from metrics of the label's own font, so the test does not depend on
// which fonts are installed.
TEST(Label, AutoSizeMeasuresTheDrawnText) {
  const CaptionCase cases[] = {
      {"plain", "Model file:", "Model file:"},
      {"mnemonic not drawn", "&Inputs:", "Inputs:"},
      {"double ampersand draws one", "Fish && Chips", "Fish & Chips"},
      {"empty keeps a line's height", "", " "},
      {"Latin-1",
       "Gr\xF6\xDF"
       "e",
       "Gr\u00F6\u00DFe"},
  };
  for (const CaptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    w.form.Font().SetName("Microsoft Sans Serif");
    auto* label = new TLabel(&w.form);
    // The 5 x 5 size is there to be overruled: auto size must replace it when the caption is set
    // and leave the position at 16.
    label->SetBounds(16, 16, 5, 5);
    label->SetCaption(c.caption);
    const QFontMetrics metrics(label->Widget()->font());
    EXPECT_EQ(label->Left(), 16);
    // Without Qt::TextShowMnemonic an ampersand is measured as a character, which is right for
    // text whose mnemonics are already resolved.
    const QSize drawn = metrics.size(Qt::TextSingleLine, QString::fromUtf8(c.drawn));
    EXPECT_EQ(label->Width(), drawn.width());
    EXPECT_EQ(label->Height(), drawn.height());
    EXPECT_EQ(label->Widget()->size(), QSize(label->Width(), label->Height()));
  }
}

// Draws the label into an image, so the test sees what the user sees.
QImage Render(TLabel* label) {
  QImage image(label->Widget()->size(), QImage::Format_RGB32);
  // A pixel that nothing paints stays magenta, so a gap in the label's background cannot pass for
  // white.
  image.fill(Qt::magenta);
  label->Widget()->render(&image);
  return image;
}

// Gives the rightmost column holding any pixel unlike the background, plus one; empty columns
// further left are not subtracted. Ink in columns 3 and 7 gives 8, and a blank image gives 0.
int InkColumns(const QImage& image, QRgb background) {
  int last = -1;
  for (int x = 0; x < image.width(); ++x)
    for (int y = 0; y < image.height(); ++y)
      if (image.pixel(x, y) != background) last = x;
  return last + 1;
}

TEST(Label, FixedSizeCutsTheTextAndFillsItsBackground) {
  Window w;
  auto* label = new TLabel(&w.form);
  // With auto size left on, the label would grow to fit the 200 letters instead of cutting them.
  label->SetAutoSize(false);
  label->SetBounds(0, 0, 57, 15);
  label->SetColor(clBtnHighlight);
  label->SetCaption(AnsiString(200, 'W'));
  EXPECT_EQ(label->Widget()->size(), QSize(57, 15));
  const QImage image = Render(label);
  EXPECT_EQ(image.pixel(56, 14), qRgb(255, 255, 255)) << "opaque clBtnHighlight background";
  // Column 56 is the last of 57, so 57 means there is ink in the very last column.
  EXPECT_EQ(InkColumns(image, qRgb(255, 255, 255)), 57) << "text runs to the right edge and is cut there";
}

TEST(Label, WordWrapBreaksAtWordsWithinTheWidth) {
  Window w;
  auto* label = new TLabel(&w.form);
  label->SetAutoSize(false);
  label->SetWordWrap(true);
  label->SetBounds(0, 0, 80, 59);
  label->SetCaption("Predicted = alpha + beta * gamma - delta");
  const QFontMetrics metrics(label->Widget()->font());
  // Measured with the label's own flags, so a height above one line shows that those flags wrap.
  // The rectangle's height of 0 does not limit the result; only the width of 80 matters.
  const QRect wrapped =
      metrics.boundingRect(QRect(0, 0, 80, 0), label->TextFlags(), "Predicted = alpha + beta * gamma - delta");
  EXPECT_GT(wrapped.height(), metrics.height()) << "more than one line";
  EXPECT_LE(wrapped.width(), 80);
  EXPECT_EQ(label->Widget()->size(), QSize(80, 59));
}

TEST(Label, MnemonicUnderlinesTheNextCharacter) {
  Window w;
  auto* plain = new TLabel(&w.form);
  plain->SetCaption("Inputs:");
  auto* marked = new TLabel(&w.form);
  marked->SetCaption("&Inputs:");
  // Images of different sizes are unequal whatever they show, so equal sizes must hold before the
  // comparison below can be put down to the underline.
  ASSERT_EQ(plain->Widget()->size(), marked->Widget()->size());
  EXPECT_NE(Render(plain), Render(marked)) << "the underline makes the difference";
  marked->SetShowAccelChar(false);
  EXPECT_GT(marked->Width(), plain->Width()) << "with mnemonics off the & is drawn";
}

TEST(ListBox, ItemsKeepTheirOrderAndHaveTheItemHeight) {
  Window w;
  auto* list = new TListBox(&w.form);
  list->SetBounds(0, 0, 145, 61);
  TStrings& items = list->Items();
  EXPECT_EQ(items.Count(), 0);
  EXPECT_EQ(items.Add("Open"), 0);
  EXPECT_EQ(items.Add("Close"), 1);
  EXPECT_EQ(items.Add("Alpha"), 2);
  EXPECT_EQ(items.Count(), 3);
  EXPECT_EQ(items.Strings(0), "Open");
  EXPECT_EQ(items.Strings(2), "Alpha") << "unsorted";
  // Three items have indexes 0 to 2; reading index 3 throws and does not return an empty string.
  EXPECT_THROW(items.Strings(3), EStringListError);
  EXPECT_EQ(list->ItemIndex(), -1);
  // The cast is unchecked and relies on TListBox being built on a QListWidget.
  auto* widget = static_cast<QListWidget*>(list->Widget());
  EXPECT_EQ(widget->selectionMode(), QAbstractItemView::SingleSelection);
  w.form.Show();
  EXPECT_EQ(widget->visualItemRect(widget->item(1)).height(), 13);
  EXPECT_EQ(widget->palette().color(QPalette::Base), QColor(255, 255, 255));
  list->SetItemIndex(1);
  EXPECT_EQ(list->ItemIndex(), 1);
  items.Clear();
  EXPECT_EQ(items.Count(), 0);
}

// Under UTF-8 an item that is not valid UTF-8 is shown as Latin-1, and reading
// it gives back its own bytes, not those of what is shown.
// Guards against: an item not valid UTF-8 shown as replacement marks, or read back with other bytes than its own.
TEST(ListBox, ItemsShowByTheCharacterSetAndKeepTheirBytes) {
  scripted::CharSetScope charSet(TAnsiCharSet::Utf8);
  Window w;
  auto* list = new TListBox(&w.form);
  TStrings& items = list->Items();
  items.Add("Cl\xC3\xB4ture");
  // 0xF4 opens a four-byte sequence in UTF-8 but "t" cannot continue one, so the item is invalid
  // and read as Latin-1, where 0xF4 is the same letter that the first item spells in two bytes.
  items.Add("Cl\xF4ture");
  items.Add("x");
  // Replacing an item must convert its text just as adding one does; these three bytes are a
  // single character.
  items.Put(2, "\xE7\xB5\x82");
  auto* widget = static_cast<QListWidget*>(list->Widget());
  EXPECT_EQ(widget->item(0)->text(), QString::fromUtf8("Cl\xC3\xB4ture"));
  EXPECT_EQ(widget->item(1)->text(), QString::fromUtf8("Cl\xC3\xB4ture"));
  EXPECT_EQ(widget->item(2)->text(), QString::fromUtf8("\xE7\xB5\x82"));
  EXPECT_EQ(items.Strings(0), "Cl\xC3\xB4ture");
  // Items 0 and 1 look the same in the widget yet differ in bytes, so the bytes cannot be
  // recovered from the displayed text.
  EXPECT_EQ(items.Strings(1), "Cl\xF4ture");
  EXPECT_EQ(items.Strings(2), "\xE7\xB5\x82");
}

TEST(Button, DisabledButtonIgnoresClicksAndTakesNoFocus) {
  Window w;
  auto* button = new TButton(&w.form);
  button->SetCaption("Fire Model");
  button->SetBounds(277, 453, 119, 31);
  int clicks = 0;
  button->SetOnClick([&clicks](TObject*) { ++clicks; });
  button->SetEnabled(false);
  w.form.Show();
  static_cast<QPushButton*>(button->Widget())->click();
  EXPECT_EQ(clicks, 0);
  EXPECT_FALSE(button->CanFocus());
  // The handler was set once, before the button was disabled, and must still be in place now.
  button->SetEnabled(true);
  static_cast<QPushButton*>(button->Widget())->click();
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(static_cast<QPushButton*>(button->Widget())->text(), "Fire Model");
}

// Guards against: Return in the input list clicking the button as a default button would, or keypad Enter ignored.
TEST(Button, ReturnAndKeypadEnterClickTheFocusedButtonOnly) {
  struct Case {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    bool buttonFocused;
    int clicks;
  };
  // Keypad Enter arrives with KeypadModifier set, so a test for "no modifiers at all" would miss
  // it, while Ctrl+Return must not count as a click.
  const Case cases[] = {
      {"Return", Qt::Key_Return, Qt::NoModifier, true, 1},
      {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, true, 1},
      {"Space", Qt::Key_Space, Qt::NoModifier, true, 1},
      {"Ctrl+Return", Qt::Key_Return, Qt::ControlModifier, true, 0},
      {"Return in the list: no default button", Qt::Key_Return, Qt::NoModifier, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    auto* button = new TButton(&w.form);
    button->SetBounds(10, 10, 119, 31);
    button->SetTabOrder(0);
    auto* list = new TListBox(&w.form);
    list->SetBounds(10, 50, 145, 61);
    int clicks = 0;
    button->SetOnClick([&clicks](TObject*) { ++clicks; });
    w.form.Show();
    QApplication::setActiveWindow(w.form.Widget());
    QWidget* target = c.buttonFocused ? button->Widget() : list->Widget();
    target->setFocus();
    // If the target lacked the focus, a count of 0 would prove nothing.
    ASSERT_TRUE(target->hasFocus());
    QTest::keyClick(target, c.key, c.modifiers);
    EXPECT_EQ(clicks, c.clicks);
  }
}

// Guards against: a held Return key repeating and clicking the button again and again.
TEST(Button, AHeldReturnClicksOnce) {
  Window w;
  auto* button = new TButton(&w.form);
  int clicks = 0;
  button->SetOnClick([&clicks](TObject*) { ++clicks; });
  w.form.Show();
  button->SetFocus();
  // One real press followed by two auto-repeats, with no release between them, as when the key is
  // held down.
  for (bool repeat : {false, true, true}) {
    // Built by hand because QTest::keyClick sends a press and a release and cannot mark the press
    // as a repeat. sendEvent handles the event before it returns, so an event on the stack is
    // enough.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), repeat);
    QApplication::sendEvent(button->Widget(), &press);
  }
  EXPECT_EQ(clicks, 1);
}

}  // namespace
