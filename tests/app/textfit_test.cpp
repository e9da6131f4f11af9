// Every text of the main window fits its place, with the example's model and
// data loaded: an auto-sized label's text ends at least 2 pixels before the
// control beside it, and no label, button, group box, list item or grid cell
// cuts its text. Run once per screen, like the scaling test, since the fonts
// are drawn at another size on each, and on a scaled one must scale.

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QListWidget>

#include <gtest/gtest.h>

#include "app/apartment.h"
#include "app/mainform.h"
#include "datagrid/layout.h"
#include "example_directory.h"
#include "gui_support.h"
#include "model/modelserver.h"
#include "vcl/stringgrid/gridview.h"

namespace {

using namespace vcl;

QString Text(const AnsiString& text) { return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())); }

QRect BoundsOf(const TControl& control) { return {control.Left(), control.Top(), control.Width(), control.Height()}; }

std::string NameOf(const TControl& control) { return control.Widget()->objectName().toStdString(); }

// The label's text against the other controls of its parent.
void ExpectLabelClearOfSiblings(const TLabel& label, const TWinControl& parent) {
  const QFontMetrics metrics(label.Widget()->font());
  const QRect text(label.Left(), label.Top(), metrics.horizontalAdvance(Text(label.Caption())), metrics.height());
  for (int i = 0; i < parent.ControlCount(); ++i) {
    const TControl& other = *parent.Controls(i);
    if (&other == &label) continue;
    const QRect place = BoundsOf(other);
    SCOPED_TRACE(NameOf(label) + " beside " + NameOf(other));
    EXPECT_FALSE(text.intersects(place));
    const bool sameLine = place.top() < text.bottom() + 1 && text.top() < place.bottom() + 1;
    if (sameLine && place.left() >= text.left()) {
      EXPECT_GE(place.left() - (text.right() + 1), 2);
    }
  }
}

void ExpectTextFits(const TControl& control, const TWinControl& parent) {
  SCOPED_TRACE(NameOf(control));
  const QRect bounds = BoundsOf(control);
  EXPECT_TRUE(parent.Widget()->rect().contains(bounds)) << "outside its parent";
  const QFontMetrics metrics(control.Widget()->font());
  if (control.Widget()->devicePixelRatioF() != 1) {
    // Bitmaps would be drawn at their own size in scaled places.
    const QString family = QFontInfo(control.Widget()->font()).family();
    EXPECT_TRUE(QFontDatabase::isSmoothlyScalable(family)) << family.toStdString() << " does not scale";
  }
  if (const auto* label = dynamic_cast<const TLabel*>(&control)) {
    if (label->AutoSize()) {
      ExpectLabelClearOfSiblings(*label, parent);
    } else if (label->WordWrap()) {
      const QRect needed =
          metrics.boundingRect(QRect(0, 0, label->Width(), 0), label->TextFlags(), Text(label->Caption()));
      EXPECT_LE(needed.height(), label->Height()) << label->Caption();
    } else {
      const QSize needed = metrics.size(label->TextFlags(), Text(label->Caption()));
      EXPECT_LE(needed.width(), label->Width()) << label->Caption();
      EXPECT_LE(needed.height(), label->Height()) << label->Caption();
    }
  } else if (const auto* button = dynamic_cast<const TButton*>(&control)) {
    // The bevel takes 2 pixels on each side, the focus frame one more.
    EXPECT_LE(metrics.horizontalAdvance(Text(button->Caption())) + 6, button->Width());
    EXPECT_LE(metrics.height() + 6, button->Height());
  } else if (const auto* box = dynamic_cast<const TGroupBox*>(&control)) {
    EXPECT_LE(metrics.horizontalAdvance(Text(box->Caption())) + 16, box->Width());
  } else if (const auto* list = dynamic_cast<const TListBox*>(&control)) {
    const auto* view = static_cast<const QListWidget*>(list->Widget());
    EXPECT_LE(metrics.height(), list->ItemHeight());
    for (int i = 0; i < list->Items().Count(); ++i) {
      EXPECT_LE(metrics.horizontalAdvance(Text(list->Items().Strings(i))) + 2, view->viewport()->width())
          << list->Items().Strings(i);
    }
  } else if (const auto* grid = dynamic_cast<const TStringGrid*>(&control)) {
    // Drawn 2 pixels in from the cell's left and top edges.
    const QFontMetrics cells(grid->View()->font());
    for (int row = 0; row < grid->RowCount(); ++row) EXPECT_LE(cells.height() + 2, grid->RowHeights(row)) << row;
    for (int col = 0; col < grid->ColCount(); ++col) {
      int widest = 0;
      for (int row = 0; row < grid->RowCount(); ++row) {
        widest = std::max(widest, cells.horizontalAdvance(Text(AnsiString(grid->CellText(col, row)))));
      }
      EXPECT_LE(widest + 2, grid->ColWidths(col)) << "column " << col;
    }
  }
  if (const auto* inner = dynamic_cast<const TWinControl*>(&control)) {
    for (int i = 0; i < inner->ControlCount(); ++i) ExpectTextFits(*inner->Controls(i), *inner);
  }
}

// Guards against: a caption or button text cut off because the font in use is wider than its place.
TEST(TextFit, EveryTextOfTheWindowFitsItsPlace) {
  InExampleDirectory dir;
  ModalBoxWatcher watcher;
  TApplication application;
  InitProc = EnterAutomationApartment;
  Application->Initialize();
  Application->CreateForm(Form1);
  Form1->Show();
  ProcessEventsFor(20);
  for (const SeenBox& box : watcher.Seen()) ADD_FAILURE() << "a box: " << box.text.toStdString();
  ASSERT_EQ(Form1->lstInputs->Items().Count(), 4);
  ASSERT_TRUE(Form1->cmdFireVelvorn->Enabled());

  // Before and after firing, which fills and refits the result columns.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "as loaded" : "fired");
    for (int i = 0; i < Form1->ControlCount(); ++i) ExpectTextFits(*Form1->Controls(i), *Form1);
    if (run == 0) Form1->cmdFireVelvornClick(Form1->cmdFireVelvorn);
  }
  EXPECT_FALSE(Form1->StringGrid1->Cells(layout::kSignalColumn, 2).empty());
}

}  // namespace
