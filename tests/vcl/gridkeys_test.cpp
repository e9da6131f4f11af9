// The grid's copy keys and its refusal of typed text, on a real grid.

#include "vcl/stringgrid/keys.h"

#include <QApplication>
#include <QClipboard>
#include <QTest>

#include <gtest/gtest.h>

#include "gui_support.h"
#include "vcl/forms.h"
#include "vcl/stringgrid/gridview.h"
#include "vcl/stringgrid/stringgrid.h"

namespace {

using namespace vcl;

// A shown window holding a 4 x 4 grid: heading row "H0".."H3", cells "c,r".
struct GridWindow {
  TApplication application;
  TForm form{Application};
  TStringGrid* grid = new TStringGrid(&form);

  GridWindow() {
    form.SetBounds(0, 0, 400, 300);
    grid->SetBounds(0, 0, 380, 280);
    grid->SetColCount(4);
    grid->SetRowCount(4);
    grid->SetOptions(goFixedVertLine | goFixedHorzLine | goVertLine | goHorzLine | goRangeSelect | goColSizing);
    for (int c = 0; c < 4; ++c) {
      grid->SetCells(c, 0, "H" + std::to_string(c));
      for (int r = 1; r < 4; ++r) grid->SetCells(c, r, std::to_string(c) + "," + std::to_string(r));
    }
    form.Show();
    QApplication::setActiveWindow(form.Widget());
    grid->SetFocus();
  }

  GridView* View() const { return grid->View(); }
  // Makes (col, row) of the grid the current cell, as a click would.
  void Click(int col, int row) const { View()->setCurrentIndex(View()->model()->index(row - grid->FixedRows(), col)); }
  void Press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) const {
    QTest::keyClick(View(), key, modifiers);
  }
};

TEST(GridCopy, SelectionTextIsTabSeparatedLines) {
  struct Case {
    const char* name;
    TGridRect range;
    const char* expected;
  };
  const Case cases[] = {
      {"3 x 2 of data", {1, 1, 3, 2}, "1,1\t2,1\t3,1\n1,2\t2,2\t3,2"},
      {"a single cell is its text alone", {2, 3, 2, 3}, "2,3"},
      {"one row", {0, 2, 3, 2}, "0,2\t1,2\t2,2\t3,2"},
      {"one column", {1, 1, 1, 3}, "1,1\n1,2\n1,3"},
      {"the heading row and column 0 when reached", {0, 0, 1, 1}, "H0\tH1\n0,1\t1,1"},
      {"clipped to the grid", {2, 2, 9, 9}, "2,2\t3,2\n2,3\t3,3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GridWindow w;
    EXPECT_EQ(SelectionText(*w.grid, c.range), c.expected);
    EXPECT_EQ(SelectionTextSize(*w.grid, c.range), std::string(c.expected).size());
  }
}

// Guards against: a copied cell holding a tab or line break splitting into several cells when pasted.
TEST(GridCopy, CellsThatWouldSplitAreQuotedUnlessAlone) {
  struct Case {
    const char* name;
    const char* cell;
    const char* inRange;  // what the cell becomes next to another
  };
  const Case cases[] = {
      {"tab", "a\tb", "\"a\tb\""},
      {"line break", "a\nb", "\"a\nb\""},
      {"carriage return", "a\rb", "\"a\rb\""},
      {"leading quote, doubled", "\"x\" y", "\"\"\"x\"\" y\""},
      {"inner quote stays as it is", "5\" pipe", "5\" pipe"},
      {"empty field stored as a blank", " ", " "},
      {"never written", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GridWindow w;
    w.grid->SetCells(1, 1, c.cell);
    EXPECT_EQ(SelectionText(*w.grid, {1, 1, 1, 1}), c.cell);
    EXPECT_EQ(SelectionText(*w.grid, {1, 1, 2, 1}), std::string(c.inRange) + "\t2,1");
    EXPECT_EQ(SelectionTextSize(*w.grid, {1, 1, 2, 1}), SelectionText(*w.grid, {1, 1, 2, 1}).size());
  }
}

TEST(GridCopy, CopyKeysPutTheSelectedRangeOnTheClipboard) {
  for (const auto& [name, key, modifiers] : {std::tuple{"Ctrl+C", Qt::Key_C, Qt::ControlModifier},
                                             std::tuple{"Ctrl+Insert", Qt::Key_Insert, Qt::ControlModifier}}) {
    SCOPED_TRACE(name);
    GridWindow w;
    QGuiApplication::clipboard()->clear();
    // From cell (1, 1), Shift and the arrows select 3 columns of 2 rows.
    w.Click(1, 1);
    w.Press(Qt::Key_Right, Qt::ShiftModifier);
    w.Press(Qt::Key_Right, Qt::ShiftModifier);
    w.Press(Qt::Key_Down, Qt::ShiftModifier);
    w.Press(key, modifiers);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "1,1\t2,1\t3,1\n1,2\t2,2\t3,2");
  }
}

TEST(GridCopy, CopyWithOneCellSelectedGivesItsText) {
  GridWindow w;
  w.Click(2, 3);
  w.Press(Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "2,3");
  // Clicking elsewhere leaves one cell selected again.
  w.Press(Qt::Key_Left, Qt::ShiftModifier);
  w.Click(0, 1);
  w.Press(Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "0,1");
}

// Guards against: copying cells of hundreds of megabytes taking the process down instead of saying why not.
TEST(GridCopy, ASelectionTooLargeToCopyIsRefusedInABox) {
  GridWindow w;
  QGuiApplication::clipboard()->setText("before");
  {
    const std::string big(kCopyLimit / 2, 'x');
    w.grid->SetCells(1, 1, big);
    w.grid->SetCells(2, 1, big);
  }
  ModalBoxWatcher boxes;
  w.Click(1, 1);
  w.Press(Qt::Key_Right, Qt::ShiftModifier);
  w.Press(Qt::Key_C, Qt::ControlModifier);
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_EQ(boxes.Seen()[0].text, QString("Cannot copy the selected cells: their text is %1 bytes, more than the %2 "
                                          "that can be copied at once.")
                                      .arg(kCopyLimit + 1)
                                      .arg(kCopyLimit));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
  // The grid goes on copying what fits.
  w.Click(1, 2);
  w.Press(Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(boxes.Seen().size(), 1u);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "1,2");
}

// Guards against: typing in the grid moving the current cell to a cell that starts with the letter.
TEST(GridKeys, TypedTextDoesNotMoveTheCurrentCellButTheArrowsDo) {
  GridWindow w;
  w.grid->SetCells(0, 3, "banana");
  w.grid->SetCells(0, 2, "apple");
  w.Click(0, 1);
  for (Qt::Key key : {Qt::Key_B, Qt::Key_A, Qt::Key_3, Qt::Key_Space}) w.Press(key);
  w.Press(Qt::Key_B, Qt::ShiftModifier);
  QTest::keyClicks(w.View(), "apple");
  EXPECT_EQ(w.View()->currentIndex().row(), 0) << "typing must not search the cells";
  EXPECT_EQ(w.View()->currentIndex().column(), 0);
  w.Press(Qt::Key_Down);
  w.Press(Qt::Key_Right);
  EXPECT_EQ(w.View()->currentIndex().row(), 1);
  EXPECT_EQ(w.View()->currentIndex().column(), 1);
}

}  // namespace
