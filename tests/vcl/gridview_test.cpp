// The grid's item view, which keeps nothing per row: where rows lie, and a grid
// of millions of rows scrolled, drawn, paged, selected and copied on real widgets.

#include "vcl/stringgrid/gridview.h"

#include <string>
#include <utility>
#include <vector>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include "gui_support.h"
#include "vcl/forms.h"
#include "vcl/stringgrid/keys.h"
#include "vcl/stringgrid/rowspans.h"
#include "vcl/stringgrid/stringgrid.h"

namespace {

using namespace vcl;

// Guards against: a row's position or the row at a position off by the rows of their own size before it.
TEST(RowSpans, PositionsAndRowsAtThemAgreeWithAddingEveryRow) {
  struct Case {
    const char* name;
    int count;
    int size;
    std::vector<std::pair<int, int>> others;
  };
  const Case cases[] = {
      {"all of one size", 7, 17, {}},
      {"first and last taller", 6, 17, {{0, 40}, {5, 3}}},
      {"neighbours, unsorted, one given twice", 9, 5, {{4, 1}, {3, 12}, {4, 9}, {8, 0}}},
      {"beyond the count ignored", 4, 10, {{2, 20}, {4, 99}, {100, 5}}},
      {"no rows", 0, 17, {{0, 30}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowSpans spans;
    spans.Set(c.count, c.size, c.others);
    std::vector<int> sizes(static_cast<std::size_t>(c.count), c.size);
    for (const auto& [row, size] : c.others)
      if (row < c.count) sizes[static_cast<std::size_t>(row)] = std::max(size, 1);
    std::int64_t top = 0;
    for (int row = 0; row < c.count; ++row) {
      EXPECT_EQ(spans.Position(row), top) << "row " << row;
      EXPECT_EQ(spans.Size(row), sizes[static_cast<std::size_t>(row)]) << "row " << row;
      for (int y = 0; y < sizes[static_cast<std::size_t>(row)]; ++y) EXPECT_EQ(spans.RowAt(top + y), row);
      top += sizes[static_cast<std::size_t>(row)];
    }
    EXPECT_EQ(spans.Length(), top);
    EXPECT_EQ(spans.RowAt(top), -1);
    EXPECT_EQ(spans.RowAt(-1), -1);
  }
  // Cutting the count and growing it again brings the taller rows back.
  RowSpans spans;
  spans.Set(10, 4, {{8, 10}});
  spans.SetCount(5);
  EXPECT_EQ(spans.Length(), 20);
  spans.SetCount(10);
  EXPECT_EQ(spans.Length(), 46);
}

// A shown window holding a grid of `rows` rows and 4 columns, the heading row
// fixed, range selection on, the last data row "last 0".."last 3".
struct BigGrid {
  TApplication application;
  TForm form{Application};
  TStringGrid* grid = new TStringGrid(&form);

  explicit BigGrid(int rows) {
    form.SetBounds(0, 0, 400, 300);
    grid->SetBounds(0, 0, 380, 280);
    grid->SetColCount(4);
    grid->SetRowCount(rows);
    grid->SetOptions(goFixedVertLine | goFixedHorzLine | goVertLine | goHorzLine | goRangeSelect);
    for (int c = 0; c < 4; ++c) {
      grid->SetCells(c, 0, "H" + std::to_string(c));
      grid->SetCells(c, rows - 1, "last " + std::to_string(c));
    }
    form.Show();
    QApplication::setActiveWindow(form.Widget());
    grid->SetFocus();
    ProcessEventsFor(30);
  }
  GridView* View() const { return grid->View(); }
  int DataRows() const { return grid->RowCount() - grid->FixedRows(); }
  void Press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) const {
    QTest::keyClick(View(), key, modifiers);
  }
  bool Shows(const QModelIndex& index) const { return View()->viewport()->rect().contains(View()->visualRect(index)); }
};

constexpr int kManyRows = 20'000'000;

// Guards against: the end of a grid of millions of rows out of reach, drawn blank or under the viewport's edge.
TEST(GridView, ScrolledToTheEndOfMillionsOfRowsShowsTheLastAtTheBottom) {
  BigGrid w(kManyRows);
  GridView* view = w.View();
  QScrollBar* bar = view->verticalScrollBar();
  const int rowsShown = view->viewport()->height() / 17;
  EXPECT_EQ(bar->maximum(), w.DataRows() - rowsShown);
  EXPECT_EQ(bar->pageStep(), rowsShown);

  bar->setValue(bar->maximum());
  ProcessEventsFor(20);
  const QModelIndex last = view->model()->index(w.DataRows() - 1, 1);
  const QRect cell = view->visualRect(last);
  EXPECT_EQ(cell.bottom(), view->viewport()->height() - 1);
  EXPECT_EQ(cell.height(), 17);
  EXPECT_EQ(view->indexAt(cell.center()), last);
  EXPECT_EQ(view->rowAt(view->viewport()->height()), -1) << "nothing below the last row";

  // The last row is drawn: its cell holds more than its background.
  const QImage shot = view->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QImage drawn = shot.copy(cell.adjusted(0, 0, -1, -1));
  const QRgb background = drawn.pixel(drawn.width() - 1, 1);
  int inked = 0;
  for (int y = 0; y < drawn.height(); ++y)
    for (int x = 0; x < drawn.width(); ++x) inked += drawn.pixel(x, y) != background ? 1 : 0;
  EXPECT_GT(inked, 10) << "the text of the last row is not drawn";

  // One step back up, the row the bar names is at the top.
  bar->setValue(bar->maximum() - 1);
  ProcessEventsFor(20);
  EXPECT_EQ(view->rowAt(0), bar->value());
  EXPECT_EQ(view->rowViewportPosition(bar->value()), 0);
}

// Guards against: the page keys or Ctrl+End moving by the wrong number of rows, or leaving the current cell out of
// view.
TEST(GridView, PageKeysAndCtrlEndMoveByWhatShowsAndKeepTheCellInView) {
  BigGrid w(kManyRows);
  GridView* view = w.View();
  const int rowsShown = view->viewport()->height() / 17;
  view->setCurrentIndex(view->model()->index(0, 2));

  w.Press(Qt::Key_PageDown);
  EXPECT_EQ(view->currentIndex().row(), rowsShown);
  EXPECT_EQ(view->currentIndex().column(), 2);
  EXPECT_TRUE(w.Shows(view->currentIndex()));
  w.Press(Qt::Key_PageUp);
  EXPECT_EQ(view->currentIndex().row(), 0);

  w.Press(Qt::Key_End, Qt::ControlModifier);
  EXPECT_EQ(view->currentIndex().row(), w.DataRows() - 1);
  EXPECT_EQ(view->currentIndex().column(), 3);
  EXPECT_TRUE(w.Shows(view->currentIndex()));
  EXPECT_EQ(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());
  w.Press(Qt::Key_Down);
  w.Press(Qt::Key_Right);
  EXPECT_EQ(view->currentIndex(), view->model()->index(w.DataRows() - 1, 3)) << "the last cell is as far as it goes";
  w.Press(Qt::Key_PageUp);
  EXPECT_EQ(view->currentIndex().row(), w.DataRows() - 1 - rowsShown);
  EXPECT_TRUE(w.Shows(view->currentIndex()));

  w.Press(Qt::Key_Home, Qt::ControlModifier);
  EXPECT_EQ(view->currentIndex(), view->model()->index(0, 0));
  EXPECT_EQ(view->verticalScrollBar()->value(), 0);
}

// Guards against: a selection over millions of rows cut short, or a click at the end selecting the wrong cell.
TEST(GridView, SelectsAndCopiesARangeOfManyRows) {
  constexpr int kRows = 300'000;
  BigGrid w(kRows);
  GridView* view = w.View();
  for (int row = 1; row < kRows - 1; ++row) w.grid->SetCells(1, row, std::to_string(row));
  view->setCurrentIndex(view->model()->index(0, 1));
  w.Press(Qt::Key_A, Qt::ControlModifier);

  QGuiApplication::clipboard()->clear();
  w.Press(Qt::Key_C, Qt::ControlModifier);
  const QString copied = QGuiApplication::clipboard()->text();
  const QStringList lines = copied.split('\n');
  ASSERT_EQ(lines.size(), kRows - 1);
  EXPECT_EQ(lines.front(), "\t1\t\t");
  EXPECT_EQ(lines[12344], "\t12345\t\t");
  EXPECT_EQ(lines.back(), "last 0\tlast 1\tlast 2\tlast 3");

  // At the end, a click selects the cell under it, and Shift+click the range up to it.
  const QModelIndex last = view->model()->index(w.DataRows() - 1, 2);
  const QModelIndex above = view->model()->index(w.DataRows() - 3, 1);
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(above).center());
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ShiftModifier, view->visualRect(last).center());
  TGridRect range{};
  ASSERT_TRUE(SelectedRange(*w.grid, range));
  EXPECT_EQ(range.Left, 1);
  EXPECT_EQ(range.Top, kRows - 3);
  EXPECT_EQ(range.Right, 2);
  EXPECT_EQ(range.Bottom, kRows - 1);
}

// Guards against: a grid that assistive technology sees as a bare scroll area, or whose table, cells, headings and
// selection disagree with what the grid shows.
TEST(GridView, ReadersSeeATableOfTheCellsWithTheirHeadingsAndSelection) {
  BigGrid w(kManyRows);
  GridView* view = w.View();
  w.grid->SetCells(2, 5, "2,5");
  QAccessibleInterface* table = QAccessible::queryAccessibleInterface(view);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->role(), QAccessible::Table);
  QAccessibleTableInterface* cells = table->tableInterface();
  ASSERT_NE(cells, nullptr);
  EXPECT_EQ(cells->rowCount(), w.DataRows());
  EXPECT_EQ(cells->columnCount(), 4);
  EXPECT_EQ(cells->columnDescription(3), "H3");

  // Model row 4 is the grid's row 5; a cell reads the grid when asked.
  QAccessibleInterface* cell = cells->cellAt(4, 2);
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->role(), QAccessible::Cell);
  EXPECT_EQ(cell->text(QAccessible::Name), "2,5");
  w.grid->SetCells(2, 5, "changed");
  EXPECT_EQ(cell->text(QAccessible::Name), "changed");
  EXPECT_EQ(cell->tableCellInterface()->rowIndex(), 4);
  EXPECT_EQ(cell->tableCellInterface()->columnIndex(), 2);
  EXPECT_EQ(table->indexOfChild(cell), 4 * 4 + 2);
  EXPECT_EQ(table->child(4 * 4 + 2), cell) << "a cell asked for again is the same";
  const QRect place = view->visualRect(view->model()->index(4, 2));
  EXPECT_EQ(cell->rect(), QRect(view->viewport()->mapToGlobal(place.topLeft()), place.size()));
  EXPECT_EQ(table->childAt(cell->rect().center().x(), cell->rect().center().y()), cell);
  EXPECT_EQ(cells->cellAt(w.DataRows(), 0), nullptr);
  const QAccessibleInterface* last = cells->cellAt(w.DataRows() - 1, 3);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->text(QAccessible::Name), "last 3");
  EXPECT_TRUE(last->state().offscreen);

  // The selection and the focused cell are the grid's.
  view->setCurrentIndex(view->model()->index(4, 2));
  EXPECT_TRUE(cell->state().focused);
  EXPECT_TRUE(cell->tableCellInterface()->isSelected());
  EXPECT_EQ(cells->selectedCellCount(), 1);
  w.Press(Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(cells->selectedCellCount(), w.DataRows() * 4);
  EXPECT_TRUE(cells->isRowSelected(w.DataRows() - 1));
  EXPECT_EQ(cells->selectedCells().size(), 4096) << "a list of millions of cells stops at its bound";
  EXPECT_FALSE(cells->selectRow(0)) << "the grid alone decides what is selected";

  // Fewer rows: a cell beyond them is no longer valid.
  QAccessibleInterface* beyond = cells->cellAt(w.DataRows() - 1, 0);
  w.grid->SetRowCount(10);
  EXPECT_EQ(cells->rowCount(), 9);
  EXPECT_FALSE(beyond->isValid());
}

}  // namespace
