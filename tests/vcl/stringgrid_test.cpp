// The string grid on real widgets: row counts, row lists, drawing, and the
// fast measuring of whole columns against measuring cell by cell.

#include "vcl/stringgrid/stringgrid.h"
#include "vcl/forms.h"
#include "vcl/stringgrid/bulk.h"
#include "vcl/stringgrid/gridview.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <QAbstractItemModel>
#include <QApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>

#include <gtest/gtest.h>

#include "gui_support.h"
#include "tests/support/charset_scope.h"
#include "tests/support/fitted_widths.h"
#include "tests/support/given_block.h"

namespace {

using vcl::TStringGrid;

// A block of texts given all at once, written through the grid's block write.
void WriteGivenBlock(TStringGrid& grid, int firstCol, int firstRow, int cols, int rows,
                     std::span<const std::string_view> texts) {
  vcl::bulk::WriteBlock(grid, firstCol, firstRow, cols, rows, 0,
                        testing_support::GivenTexts(texts, firstRow, cols, rows));
}

// A top-level control to hold a grid, as a form would.
std::unique_ptr<TStringGrid> MakeGrid(vcl::TForm& host) {
  auto grid = std::make_unique<TStringGrid>(&host);
  grid->SetColCount(10);
  return grid;
}

// Has the grid draw its cells and its fixed rows now, on screen.
void Draw(vcl::TForm& host, TStringGrid& grid) {
  if (host.Width() < 100) host.SetBounds(0, 0, 400, 300);
  if (grid.Width() < 100) grid.SetBounds(0, 0, 400, 300);
  if (!host.Widget()->isVisible()) {
    host.Widget()->show();
    ProcessEventsFor(20);  // until the window is on screen
  }
  grid.View()->viewport()->repaint();
  grid.View()->horizontalHeader()->viewport()->repaint();
  EXPECT_TRUE(grid.Canvas().Font().SameAs(grid.Font())) << "the grid has not drawn";
}

std::vector<int> MeasuredInFont(const TStringGrid& grid, const vcl::TFont& font) {
  std::vector<int> widths(static_cast<std::size_t>(grid.ColCount()), 0);
  for (int col = 0; col < grid.ColCount(); ++col)
    for (int row = 0; row < grid.RowCount(); ++row)
      widths[col] = std::max(widths[col], fitted_widths::TextWidth(font, grid.CellText(col, row)));
  return widths;
}

TEST(TStringGrid, StartsWithTheDefaults) {
  vcl::TForm host{nullptr};  // a window to hold the grid, never shown
  TStringGrid grid(&host);
  EXPECT_EQ(grid.RowCount(), 5);
  EXPECT_EQ(grid.FixedRows(), 1);
  EXPECT_EQ(grid.FixedCols(), 0);
  EXPECT_EQ(grid.ColWidths(0), 64);
  EXPECT_EQ(grid.RowHeights(0), 16);
  EXPECT_EQ(grid.Font().Name(), "Tahoma");
  EXPECT_EQ(grid.Font().Height(), -11);
  EXPECT_FALSE(grid.ParentFont());
  EXPECT_EQ(grid.Color(), vcl::clWindow);
  // Until the grid is drawn, its canvas holds the default font of a new one:
  // "MS Sans Serif", 8 points.
  EXPECT_EQ(grid.Canvas().Font().Name(), "MS Sans Serif");
  EXPECT_EQ(grid.Canvas().Font().Height(), -11);
  EXPECT_EQ(grid.Canvas().Font().Size(), 8);
  EXPECT_FALSE(grid.Canvas().Font().SameAs(grid.Font()));
  vcl::GridView* view = grid.View();
  EXPECT_EQ(view->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_FALSE(view->horizontalHeader()->sectionsMovable());
  EXPECT_EQ(view->textElideMode(), Qt::ElideNone);
}

struct RowCountCase {
  const char* name;
  int rows;
  int expectedRows;
  int expectedFixed;
};

class RowCountRules : public testing::TestWithParam<RowCountCase> {};

TEST_P(RowCountRules, KeepAtLeastOneRowAndFixedBelowTheCount) {
  vcl::TForm host{nullptr};
  auto grid = MakeGrid(host);
  grid->SetCells(1, 0, "kept");
  grid->SetCells(1, 4, "last");
  grid->SetRowCount(GetParam().rows);
  EXPECT_EQ(grid->RowCount(), GetParam().expectedRows);
  EXPECT_EQ(grid->FixedRows(), GetParam().expectedFixed);
  EXPECT_EQ(grid->Cells(1, 0), "kept");
  EXPECT_EQ(grid->View()->model()->rowCount(), GetParam().expectedRows - GetParam().expectedFixed);
  EXPECT_EQ(grid->View()->horizontalHeader()->isHidden(), GetParam().expectedFixed == 0);
  // Rows that were cut off come back empty.
  grid->SetRowCount(5);
  EXPECT_EQ(grid->Cells(1, 4), GetParam().expectedRows >= 5 ? "last" : "");
}

INSTANTIATE_TEST_SUITE_P(TStringGrid, RowCountRules,
                         testing::Values(RowCountCase{"Zero", 0, 1, 0}, RowCountCase{"One", 1, 1, 0},
                                         RowCountCase{"Two", 2, 2, 1}, RowCountCase{"Same", 5, 5, 1},
                                         RowCountCase{"More", 1000, 1000, 1}),
                         [](const auto& row) { return std::string(row.param.name); });

// Guards against: a row count beyond the capacity or a cell outside the grid accepted and written out of bounds.
TEST(TStringGrid, RefusesRowsBeyondItsCapacityAndCellsOutsideIt) {
  vcl::TForm host{nullptr};
  auto grid = MakeGrid(host);
  grid->SetRowCapacity(8);
  EXPECT_THROW(grid->SetRowCount(9), vcl::EInvalidGridOperation);
  EXPECT_EQ(grid->RowCount(), 5);
  grid->SetRowCount(8);
  EXPECT_THROW(grid->SetCells(0, 8, "x"), vcl::EInvalidGridOperation);
  EXPECT_THROW(grid->SetCells(10, 0, "x"), vcl::EInvalidGridOperation);
  EXPECT_THROW(grid->Rows(8), vcl::EInvalidGridOperation);
  EXPECT_EQ(grid->Cells(10, 0), "");
  EXPECT_EQ(grid->Cells(0, -1), "");
  EXPECT_THROW(grid->SetFixedRows(8), vcl::EInvalidGridOperation);
  EXPECT_THROW(grid->SetFixedCols(1), vcl::EInvalidGridOperation);
}

TEST(TStringGrid, RowListAddFillsTheFirstEmptyCell) {
  vcl::TForm host{nullptr};
  auto grid = MakeGrid(host);
  vcl::TStrings& row = grid->Rows(2);
  EXPECT_EQ(row.Count(), 10);
  grid->SetCells(1, 2, "taken");
  EXPECT_EQ(row.Add("a"), 0);
  EXPECT_EQ(row.Add(""), 2);  // column 1 is taken; "" is stored as " "
  EXPECT_EQ(grid->Cells(2, 2), " ");
  for (int col = 3; col < 10; ++col) EXPECT_EQ(row.Add("v" + std::to_string(col)), col);
  EXPECT_EQ(row.Add("dropped"), -1);
  EXPECT_EQ(grid->Cells(9, 2), "v9");
  grid->SetCells(4, 2, "");
  EXPECT_EQ(row.Add("gap"), 4);
  EXPECT_EQ(row.Strings(4), "gap");
  EXPECT_THROW(row.Strings(10), vcl::EStringListError);
  row.Clear();
  for (int col = 0; col < 10; ++col) EXPECT_EQ(grid->Cells(col, 2), "");
  EXPECT_EQ(grid->Cells(0, 1), "");
  EXPECT_EQ(&grid->Rows(2), &row);
}

// Guards against: a row list held in an update writing into a row the grid has since dropped.
TEST(TStringGrid, RowListsInAnUpdateStayTheirs) {
  vcl::TForm host{nullptr};
  auto grid = MakeGrid(host);
  grid->SetRowCount(100);
  vcl::TStrings& held = grid->Rows(1);
  held.BeginUpdate();
  for (int r = 2; r < 100; ++r) grid->Rows(r).Add("x");
  held.Add("held");
  held.EndUpdate();
  EXPECT_EQ(grid->Cells(0, 1), "held");
  EXPECT_EQ(grid->Cells(0, 99), "x");

  // A list held in an update keeps its row even when the grid drops it: it
  // reads empty and refuses every write, as a cell outside the grid does.
  vcl::TStrings& dropped = grid->Rows(90);
  dropped.BeginUpdate();
  grid->SetRowCount(10);
  EXPECT_EQ(dropped.Strings(0), "");
  EXPECT_THROW(dropped.Put(0, "x"), vcl::EInvalidGridOperation);
  EXPECT_THROW(dropped.Add("x"), vcl::EInvalidGridOperation);
  EXPECT_THROW(dropped.Clear(), vcl::EInvalidGridOperation);
  dropped.EndUpdate();
  EXPECT_EQ(grid->RowCount(), 10);
}

TEST(TStringGrid, WidthsAndHeightsExcludeTheGridLine) {
  vcl::TForm host{nullptr};
  auto grid = MakeGrid(host);
  grid->SetColWidths(3, 120);
  grid->SetRowHeights(0, 17);
  grid->SetRowHeights(2, 30);
  EXPECT_EQ(grid->ColWidths(3), 120);
  EXPECT_EQ(grid->View()->horizontalHeader()->sectionSize(3), 121);
  EXPECT_EQ(grid->RowHeights(0), 17);
  EXPECT_EQ(grid->View()->horizontalHeader()->sizeHint().height(), 18);
  EXPECT_EQ(grid->View()->rowHeight(1), 31);
  // Fixed rows and data rows keep their heights when FixedRows changes.
  grid->SetRowCount(1);
  EXPECT_EQ(grid->RowHeights(0), 17);
  EXPECT_EQ(grid->View()->rowHeight(0), 18);
}

TEST(TStringGrid, OptionsChooseSelectionAndColumnSizing) {
  vcl::TForm host{nullptr};
  auto grid = MakeGrid(host);
  grid->SetOptions(vcl::goFixedVertLine | vcl::goFixedHorzLine | vcl::goVertLine | vcl::goHorzLine |
                   vcl::goRangeSelect | vcl::goColSizing);
  EXPECT_EQ(grid->View()->selectionMode(), QAbstractItemView::ContiguousSelection);
  EXPECT_EQ(grid->View()->horizontalHeader()->sectionResizeMode(0), QHeaderView::Interactive);
  grid->SetOptions(vcl::goVertLine);
  EXPECT_EQ(grid->View()->selectionMode(), QAbstractItemView::SingleSelection);
  EXPECT_EQ(grid->View()->horizontalHeader()->sectionResizeMode(0), QHeaderView::Fixed);
}

// A column fitted to its text plus 7 shows the whole text, 2 pixels in,
// exactly as the text drawn alone, and row 0 stays on top when scrolled.
// Guards against: a fitted column clipping its text, or the heading row scrolling out of view.
TEST(TStringGrid, DrawsWholeTextsAndKeepsTheHeadingInView) {
  vcl::TForm host{nullptr};
  host.SetBounds(0, 0, 400, 300);
  auto grid = MakeGrid(host);
  grid->SetBounds(0, 0, 400, 300);
  grid->SetRowCount(2000);
  grid->SetOptions(0);  // no lines: the cell is only background and text
  const std::string text = "Formula output 1234.5678";
  grid->SetCells(0, 0, "Heading");
  grid->SetCells(0, 1, text);
  const int width = fitted_widths::TextWidth(grid->Font(), text);  // drawn in the grid's font
  grid->SetColWidths(0, width + 7);
  host.Widget()->show();
  vcl::GridView* view = grid->View();
  view->setCurrentIndex(view->model()->index(3, 3));  // the focus frame elsewhere
  ProcessEventsFor(50);

  const QImage shot = view->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QRect cell = view->visualRect(view->model()->index(0, 0));
  QImage expected(cell.size(), QImage::Format_RGB32);
  expected.fill(vcl::ToQColor(vcl::clWindow));
  {
    QPainter painter(&expected);
    QFont font = grid->Font().ToQFont();
    font.setKerning(false);
    font.setStyleStrategy(QFont::PreferNoShaping);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(QRect(2, 2, 4000, cell.height()), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                     QString::fromLatin1(text.c_str()));
  }
  const QImage drawn = shot.copy(cell);
  EXPECT_EQ(drawn, expected);

  view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
  ProcessEventsFor(20);
  EXPECT_TRUE(view->horizontalHeader()->isVisible());
  EXPECT_EQ(view->horizontalHeader()->geometry().top(), view->viewport()->geometry().top() - 17);
  EXPECT_EQ(view->model()->headerData(0, Qt::Horizontal).toString(), "Heading");
}

// Cells written while the grid is on screen are repainted once control returns
// to the event loop: those in view, and nothing for rows scrolled out of it.
// A block is written row after row as SetCells would write it: texts in row
// order, an empty text clearing its cell; a block that runs out of the grid,
// or comes with the wrong number of texts, writes nothing.
TEST(TStringGrid, GivenBlockWritesAsSetCellsInRowOrder) {
  vcl::TForm host{nullptr};
  auto grid = MakeGrid(host);
  grid->SetRowCount(4);
  grid->SetCells(8, 1, "old");
  const std::vector<std::string_view> texts = {"a", "b", "", "c", "d", "e"};
  vcl::bulk::WriteBlock(*grid, 7, 1, 3, 2, 0, testing_support::GivenTexts(texts, 1, 3, 2));
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(grid->CellText(7 + c, 1 + r), texts[static_cast<std::size_t>(r * 3 + c)]);
  EXPECT_EQ(grid->Cells(6, 1), "");

  EXPECT_THROW(testing_support::GivenTexts(std::span(texts).first(5), 1, 3, 2), std::invalid_argument);
  EXPECT_THROW(vcl::bulk::WriteBlock(*grid, 8, 2, 2, 3, 0, testing_support::GivenTexts(texts, 2, 2, 3)),
               vcl::EInvalidGridOperation);  // row 4 is outside
  // A refused block writes nothing, not even the rows inside the grid.
  EXPECT_EQ(grid->Cells(8, 2), "d");
  EXPECT_EQ(grid->Cells(9, 3), "");

  // Texts made as the block is written land as given ones do, and the same
  // bounds hold.
  const auto make = [](int first, int last, std::span<std::string_view> made, char* room) {
    for (int row = first; row < last; ++row) {
      room[0] = static_cast<char>('0' + row);
      made[static_cast<std::size_t>(row - first) * 2] = std::string_view(room++, 1);
      made[static_cast<std::size_t>(row - first) * 2 + 1] = row == 2 ? "" : "x";
    }
  };
  vcl::bulk::WriteBlock(*grid, 8, 1, 2, 3, 1, make);
  EXPECT_EQ(grid->Cells(8, 1) + grid->Cells(9, 1) + grid->Cells(8, 2) + grid->Cells(9, 2) + grid->Cells(8, 3), "1x23");
  EXPECT_EQ(grid->Cells(7, 2), "c");
  EXPECT_THROW(vcl::bulk::WriteBlock(*grid, 8, 2, 2, 3, 1, make), vcl::EInvalidGridOperation);
  EXPECT_THROW(vcl::bulk::WriteBlock(*grid, 9, 1, 2, 1, 1, make), vcl::EInvalidGridOperation);
  EXPECT_EQ(grid->Cells(8, 3), "3");
}

// Reading a range of rows gives every row of it with every cell, an empty
// one as empty text, also for rows that share a chunk with rows outside the
// range and for rows never written.
TEST(TStringGrid, ReadRowsGivesEveryCellOfItsRows) {
  vcl::TForm host{nullptr};
  auto grid = MakeGrid(host);
  grid->SetRowCount(200);
  for (int r = 0; r < 200; ++r)
    if (r != 66) grid->SetCells(r % 10, r, "r" + std::to_string(r));
  grid->SetCells(9, 70, "last");
  grid->SetCells(5, 70, "gone");
  grid->SetCells(5, 70, "");
  std::vector<std::vector<std::string>> seen;
  vcl::bulk::ReadRows(*grid, 63, 72, [&](int row, std::span<const std::string_view> cells) {
    EXPECT_EQ(row, 63 + static_cast<int>(seen.size()));
    seen.emplace_back(cells.begin(), cells.end());
  });
  ASSERT_EQ(seen.size(), 9u);
  for (int r = 63; r < 72; ++r) {
    for (int c = 0; c < 10; ++c) {
      const std::string expected = grid->Cells(c, r);
      EXPECT_EQ(seen[static_cast<std::size_t>(r - 63)][static_cast<std::size_t>(c)], expected) << c << ", " << r;
    }
  }
  EXPECT_EQ(seen[7][9], "last");
  EXPECT_EQ(seen[3], std::vector<std::string>(10));  // row 66, never written
  int rows = 0;
  vcl::bulk::ReadRows(*grid, 190, 500, [&](int, std::span<const std::string_view>) { ++rows; });
  EXPECT_EQ(rows, 10);
}

// Guards against: rows written while in view left showing their old text until scrolled.
TEST(TStringGrid, RepaintsWrittenRowsThatAreInView) {
  vcl::TForm host{nullptr};
  host.SetBounds(0, 0, 400, 300);
  auto grid = MakeGrid(host);
  grid->SetBounds(0, 0, 400, 300);
  grid->SetRowCount(5000);
  host.Widget()->show();
  ProcessEventsFor(50);

  vcl::GridView* view = grid->View();
  struct PaintLog : QObject {
    QRegion painted;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) painted += static_cast<QPaintEvent*>(event)->region();
      return false;
    }
  } log;
  view->viewport()->installEventFilter(&log);

  for (int row = 4000; row < 5000; ++row) grid->SetCells(1, row, "far below");
  ProcessEventsFor(50);
  EXPECT_TRUE(log.painted.isEmpty());

  grid->SetCells(1, 3, "written");
  vcl::TStrings& list = grid->Rows(5);
  list.BeginUpdate();
  list.Add("added");
  list.EndUpdate();
  const std::vector<std::string_view> pair = {"x", "y"};
  WriteGivenBlock(*grid, 1, 7, 1, 2, pair);
  ProcessEventsFor(50);
  for (const int row : {3, 5, 7, 8}) {
    const QRect cell = view->visualRect(view->model()->index(row - grid->FixedRows(), 1));
    EXPECT_TRUE(log.painted.contains(cell)) << "row " << row;
  }

  // A block written at once is repainted where it shows.
  log.painted = QRegion();
  const std::vector<std::string_view> block = {"b1", "b2", "b3", "b4"};
  WriteGivenBlock(*grid, 2, 7, 2, 2, block);
  ProcessEventsFor(50);
  for (const int row : {7, 8})
    EXPECT_TRUE(log.painted.contains(view->visualRect(view->model()->index(row - grid->FixedRows(), 3)))) << row;
}

// A block is what SetCells gives in row order; one that reaches outside the
// grid, or comes with the wrong number of texts, changes nothing.
// Guards against: a block reaching outside the grid, or with a wrong count of texts, written in part.
TEST(TStringGrid, GivenBlockWritesLikeSetCellsOrRefusesWhole) {
  vcl::TForm host{nullptr};
  auto grid = MakeGrid(host);
  grid->SetRowCount(200);
  auto expected = MakeGrid(host);
  expected->SetRowCount(200);
  for (TStringGrid* g : {grid.get(), expected.get()})
    for (int row = 0; row < 200; row += 3) g->SetCells(row % 10, row, "old " + std::to_string(row));
  std::vector<std::string> texts;
  for (int i = 0; i < 3 * 150; ++i) texts.push_back(i % 7 == 0 ? "" : "new " + std::to_string(i));
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  WriteGivenBlock(*grid, 7, 40, 3, 150, views);
  for (int r = 0; r < 150; ++r)
    for (int c = 0; c < 3; ++c) expected->SetCells(7 + c, 40 + r, texts[static_cast<std::size_t>(r * 3 + c)]);
  for (int row = 0; row < 200; ++row)
    for (int col = 0; col < 10; ++col) ASSERT_EQ(grid->Cells(col, row), expected->Cells(col, row)) << col << "," << row;

  const std::vector<std::string_view> four = {"a", "b", "c", "d"};
  // Outside the grid the grid refuses the block; with too few texts the
  // helper does.
  const struct {
    int firstCol, firstRow, cols, rows;
    std::size_t texts;
  } refused[] = {{9, 0, 2, 2, 4}, {0, 199, 2, 2, 4}, {-1, 0, 2, 2, 4}, {0, 0, 2, 2, 3}, {0, 0, -2, -2, 4}};
  for (const auto& block : refused) {
    const auto write = [&] {
      WriteGivenBlock(*grid, block.firstCol, block.firstRow, block.cols, block.rows,
                      std::span(four).first(block.texts));
    };
    if (block.texts == 4) {
      EXPECT_THROW(write(), vcl::EInvalidGridOperation);
    } else {
      EXPECT_THROW(write(), std::invalid_argument);
    }
  }
  EXPECT_EQ(grid->Cells(9, 0), expected->Cells(9, 0));
  EXPECT_EQ(grid->Cells(0, 199), expected->Cells(0, 199));
}

// Measuring every cell one by one and the grid's one pass give the same widths.
TEST(TStringGrid, WidestTextWidthsEqualMeasuringEachCell) {
  vcl::TForm host{nullptr};
  auto grid = MakeGrid(host);
  const int rows = 3000;
  grid->SetRowCount(rows);
  std::mt19937 random(11);
  const std::string digits = "0123456789.-";
  for (int row = 0; row < rows; ++row) {
    for (int col = 0; col < 10; ++col) {
      std::string s;
      const std::size_t length = random() % (col == 9 ? 60 : 14);
      for (std::size_t k = 0; k < length; ++k) {
        switch (col) {
          case 0:
          case 1:
            s += digits[random() % digits.size()];
            break;  // numbers
          case 2:
            s += static_cast<char>(0x20 + random() % 95);
            break;  // printable ASCII
          case 3:
            s += static_cast<char>(0xA0 + random() % 96);
            break;  // Latin-1 letters
          case 4:
            s += static_cast<char>(1 + random() % 255);
            break;  // any byte, tabs too
          case 5:
            s += "AVWATo.fi"[random() % 9];
            break;  // kerning and ligature pairs
          case 6:
            s += ' ';
            break;  // spaces only
          default:
            s += static_cast<char>(0x20 + random() % 224);
            break;
        }
      }
      grid->SetCells(col, row, s);
    }
  }
  grid->SetCells(8, 0, "");
  for (int row = 0; row < rows; ++row) grid->SetCells(8, row, "");  // an all-empty column

  std::vector<int> perCell(10, 0);
  for (int col = 0; col < 10; ++col)
    for (int row = 0; row < rows; ++row)
      perCell[col] = std::max(perCell[col], grid->Canvas().TextWidth(grid->Cells(col, row)));
  EXPECT_EQ(vcl::bulk::WidestTextWidths(*grid), perCell);
  EXPECT_EQ(perCell[8], 0);
  EXPECT_GT(grid->Canvas().TextWidth(" "), 0);

  // In another font on the canvas.
  grid->Canvas().Font().SetName("Liberation Serif");
  grid->Canvas().Font().SetHeight(-15);
  std::vector<int> serif(10, 0);
  for (int col = 0; col < 10; ++col)
    for (int row = 0; row < rows; ++row)
      serif[col] = std::max(serif[col], grid->Canvas().TextWidth(grid->Cells(col, row)));
  EXPECT_EQ(vcl::bulk::WidestTextWidths(*grid), serif);
  EXPECT_NE(serif, perCell);

  // With printable ASCII alone, where a font whose pairs of characters never
  // stray from their advances has every width as the sum of its advances.
  for (const int col : {3, 4, 7, 9})
    for (int row = 0; row < rows; ++row) grid->SetCells(col, row, "");
  for (const char* name : {"Liberation Serif", "Liberation Sans"}) {
    grid->Canvas().Font().SetName(name);
    std::vector<int> ascii(10, 0);
    for (int col = 0; col < 10; ++col)
      for (int row = 0; row < rows; ++row)
        ascii[col] = std::max(ascii[col], grid->Canvas().TextWidth(grid->Cells(col, row)));
    EXPECT_EQ(vcl::bulk::WidestTextWidths(*grid), ascii) << name;
  }
}

// A large build adds up its columns' widths as it writes the cells, in a font
// whose pairs no text has brought in yet: the widths are kept, and the fit
// after gives what measuring each cell gives, without reading the rows again.
// Guards against: the digits a font had not yet measured marking every sum, so that each fit after a load read every
// row.
TEST(TStringGrid, LargeBuildKeepsWidestTextsInAFreshFont) {
  vcl::TForm host{nullptr};
  auto grid = MakeGrid(host);
  grid->Canvas().Font().SetName("Liberation Sans");
  grid->Canvas().Font().SetHeight(-19);  // no other test measures in it
  const std::vector<int> firstRows{0, 17000, 40000, 70001};
  const auto text = [](int col, int row) {
    const int length = 1 + (row * 7 + col * 3) % (col == 2 ? 11 : 6) + (row == 51234 && col == 3 ? 9 : 0);
    std::string s;
    for (int k = 0; k < length; ++k) s += "0123456789.-:"[(row + k * col) % 13];
    return s;
  };
  vcl::bulk::BuildRows(
      *grid, firstRows,
      [&](std::size_t part, vcl::bulk::RowBuilder& rows) {
        for (int row = firstRows[part]; row < firstRows[part + 1]; ++row) {
          rows.NumberCell();
          for (int col = 1; col < 5; ++col) rows.Cell(text(col, row));
          rows.EndRow();
        }
      },
      {}, [&] { grid->SetRowCount(firstRows.back()); });
  const vcl::CellStore& store = vcl::bulk::StoreOf(*grid);
  for (int col = 0; col < grid->ColCount(); ++col) EXPECT_FALSE(store.ColumnChanged(col)) << col;

  std::vector<int> perCell(10, 0);
  for (int col = 0; col < 5; ++col)
    for (int row = 0; row < grid->RowCount(); ++row)
      perCell[col] = std::max(perCell[col], grid->Canvas().TextWidth(grid->Cells(col, row)));
  EXPECT_EQ(vcl::bulk::WidestTextWidths(*grid), perCell);
}

// A fit measures again only the columns written to since the one before; after
// every kind of change it must still give what measuring each cell gives.
// Guards against: a fit after a change missing the columns written since, leaving them too narrow.
TEST(TStringGrid, WidestTextWidthsFollowEveryKindOfChange) {
  vcl::TForm host{nullptr};
  auto grid = MakeGrid(host);
  grid->SetRowCount(200);
  for (int row = 0; row < 200; ++row)
    for (int col = 0; col < 10; ++col) grid->SetCells(col, row, std::string(1 + (row * 7 + col) % 13, 'W'));
  const auto perCell = [&grid] {
    std::vector<int> widths(static_cast<std::size_t>(grid->ColCount()), 0);
    for (int col = 0; col < grid->ColCount(); ++col)
      for (int row = 0; row < grid->RowCount(); ++row)
        widths[col] = std::max(widths[col], grid->Canvas().TextWidth(grid->Cells(col, row)));
    return widths;
  };
  // Rows [first, first + rows) of columns 7 to 9 written as one block of the
  // given text, cut shorter along the rows; with keepEvery, cell (7 + c, r)
  // keeps its text (bulk::kKeep) where r + c is a multiple of it.
  const auto writeBlock = [&grid](int first, int rows, const std::string& text, int keepEvery = 0) {
    vcl::bulk::WriteBlock(*grid, 7, first, 3, rows, text.size(),
                          [&text, keepEvery](int from, int to, std::span<std::string_view> texts, char* room) {
                            if (text.empty()) return;  // texts come empty
                            for (int r = from; r < to; ++r) {
                              const std::size_t length = text.size() - static_cast<std::size_t>(r) % text.size();
                              std::memcpy(room, text.data(), length);
                              for (int c = 0; c < 3; ++c)
                                texts[static_cast<std::size_t>((r - from) * 3 + c)] =
                                    keepEvery != 0 && (r + c) % keepEvery == 0 ? vcl::bulk::kKeep
                                                                               : std::string_view(room, length);
                              room += length;
                            }
                          });
  };
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"nothing", [] {}},
      {"a block wider than the rows around it", [&] { writeBlock(10, 150, std::string(30, 'W')); }},
      {"a block narrower than the rows around it", [&] { writeBlock(10, 150, "ii"); }},
      {"a block of every row but the first", [&] { writeBlock(1, 199, std::string(3, 'W')); }},
      {"a block with a character not yet measured", [&] { writeBlock(20, 100, std::string(60, '\xFE')); }},
      {"a block with a tab", [&] { writeBlock(20, 100, "\tW"); }},
      {"a block of empty texts", [&] { writeBlock(0, 200, ""); }},
      {"a wider cell", [&] { grid->SetCells(3, 5, std::string(40, 'M')); }},
      {"the widest cell narrowed", [&] { grid->SetCells(3, 5, "i"); }},
      {"a whole column narrowed",
       [&] {
         for (int row = 0; row < 200; ++row) grid->SetCells(2, row, "i");
       }},
      {"a row cleared", [&] { grid->Rows(12).Clear(); }},
      {"a row list add", [&] { grid->Rows(12).Add(std::string(20, 'W')); }},
      {"a row list put", [&] { grid->Rows(8).Put(4, std::string(30, 'W')); }},
      {"a column cleared", [&] { grid->Cols(4).Clear(); }},
      {"a column list put", [&] { grid->Cols(5).Put(9, std::string(25, 'W')); }},
      {"rows dropped", [&] { grid->SetRowCount(50); }},
      {"rows back", [&] { grid->SetRowCount(200); }},
      {"columns dropped", [&] { grid->SetColCount(6); }},
      {"columns back",
       [&] {
         grid->SetColCount(10);
         grid->SetCells(9, 1, "x");
       }},
      {"the grid's font, not yet drawn", [&] { grid->Font().SetHeight(-20); }},
      {"the grid drawn in its font", [&] { Draw(host, *grid); }},
      {"a block after the grid was drawn", [&] { writeBlock(30, 120, std::string(12, 'W')); }},
      {"a block, then the grid drawn in another font",
       [&] {
         writeBlock(30, 120, std::string(14, 'M'));
         grid->Font().SetName("Liberation Serif");
         Draw(host, *grid);
       }},
      {"the canvas font", [&] { grid->Canvas().Font().SetName("Liberation Sans"); }},
      {"a cell after the font", [&] { grid->SetCells(1, 30, std::string(16, 'W')); }},
      {"a block after the font", [&] { writeBlock(40, 100, std::string(22, 'M')); }},
      // In the data grid's font, where a block's widths are kept from its
      // texts, those of the cells it keeps among them.
      {"the data grid's font",
       [&] {
         grid->Font().SetName("Tahoma");
         grid->Font().SetHeight(-11);
       }},
      {"a wide block in it", [&] { writeBlock(10, 150, std::string(30, 'W')); }},
      {"a narrower block keeping some of the wide cells", [&] { writeBlock(10, 150, "ii", 7); }},
      {"a narrower block keeping one wide cell a column", [&] { writeBlock(10, 150, "ii", 7 * 22); }},
      {"a block keeping every cell", [&] { writeBlock(0, 200, "i", 1); }},
      {"a block with a character not yet measured in it", [&] { writeBlock(20, 100, std::string(60, '\xFE')); }},
      {"a block keeping some of those", [&] { writeBlock(20, 100, "W", 5); }},
  };
  for (const auto& [what, change] : changes) {
    change();
    EXPECT_EQ(vcl::bulk::WidestTextWidths(*grid), perCell()) << "after " << what;
  }
}

// The canvas holds the default font of a new one until the grid draws its
// cells, and the grid's font from then on: a fit before the grid has been
// drawn measures in "MS Sans Serif", one after it in the grid's font, and
// a change of the grid's font reaches the canvas when the grid next draws.
TEST(TStringGrid, TheCanvasTakesTheGridsFontEachTimeTheGridDraws) {
  vcl::TForm host{nullptr};
  auto grid = MakeGrid(host);
  // Fonts that measure the heading differently whatever the font system has.
  grid->Font().SetName("Liberation Serif");
  grid->Font().SetHeight(-15);
  grid->SetRowCount(3);
  grid->SetCells(7, 0, "Formula output");
  grid->SetCells(7, 1, "1234.5678");
  grid->SetCells(1, 2, "W");
  const vcl::TFont newCanvas = fitted_widths::NewCanvasFont();
  ASSERT_NE(fitted_widths::TextWidth(newCanvas, "Formula output"),
            fitted_widths::TextWidth(grid->Font(), "Formula output"));

  EXPECT_TRUE(grid->Canvas().Font().SameAs(newCanvas));
  EXPECT_EQ(grid->Canvas().TextWidth("Formula output"), fitted_widths::TextWidth(newCanvas, "Formula output"));
  const std::vector<int> before = vcl::bulk::WidestTextWidths(*grid);
  EXPECT_EQ(before, MeasuredInFont(*grid, newCanvas));

  Draw(host, *grid);
  EXPECT_TRUE(grid->Canvas().Font().SameAs(grid->Font()));
  const std::vector<int> after = vcl::bulk::WidestTextWidths(*grid);
  EXPECT_EQ(after, MeasuredInFont(*grid, grid->Font()));
  EXPECT_NE(after[7], before[7]);

  // Drawing only the fixed rows puts the font on the canvas too.
  grid->Canvas().Font().Assign(newCanvas);
  grid->View()->horizontalHeader()->viewport()->repaint();
  EXPECT_TRUE(grid->Canvas().Font().SameAs(grid->Font()));

  // The grid's font changes; the canvas keeps the one it was drawn in until
  // the grid draws again.
  vcl::TFont drawnIn;
  drawnIn.Assign(grid->Canvas().Font());
  grid->Font().SetHeight(-20);
  EXPECT_TRUE(grid->Canvas().Font().SameAs(drawnIn));
  EXPECT_EQ(vcl::bulk::WidestTextWidths(*grid), after);
  Draw(host, *grid);
  EXPECT_TRUE(grid->Canvas().Font().SameAs(grid->Font()));
  EXPECT_EQ(vcl::bulk::WidestTextWidths(*grid), MeasuredInFont(*grid, grid->Font()));
  EXPECT_GT(vcl::bulk::WidestTextWidths(*grid)[7], after[7]);
}

// Non-ASCII cells shown and measured as the character set reads them: under
// UTF-8 valid UTF-8 is decoded, any other text is shown byte for byte as
// Latin-1; the fast whole-column measure agrees with measuring each cell.
struct CharSetCase {
  const char* name;
  vcl::TAnsiCharSet charSet;
  std::string cell;
  QString shown;
};

void PrintTo(const CharSetCase& row, std::ostream* out) { *out << row.name; }

class CellCharacters : public ::testing::TestWithParam<CharSetCase> {};

// Guards against: cells not valid UTF-8 shown as replacement marks or measured at the wrong width.
TEST_P(CellCharacters, AreShownAndMeasuredAsTheSetReadsThem) {
  const CharSetCase& c = GetParam();
  scripted::CharSetScope charSet(c.charSet);
  vcl::TForm host{nullptr};
  auto grid = MakeGrid(host);
  grid->SetRowCount(3);
  grid->SetCells(1, 0, c.cell);
  grid->SetCells(1, 1, c.cell);
  grid->SetCells(1, 2, "x");
  QAbstractItemModel* model = grid->View()->model();
  EXPECT_EQ(model->headerData(1, Qt::Horizontal).toString(), c.shown);
  EXPECT_EQ(model->data(model->index(0, 1)).toString(), c.shown);

  QFont font = grid->Canvas().Font().ToQFont();
  font.setKerning(false);
  font.setStyleStrategy(QFont::PreferNoShaping);
  const int width = QFontMetrics(font).horizontalAdvance(c.shown);
  EXPECT_EQ(grid->Canvas().TextWidth(c.cell), width);
  EXPECT_EQ(vcl::bulk::WidestTextWidths(*grid)[1], width);
}

INSTANTIATE_TEST_SUITE_P(Texts, CellCharacters,
                         ::testing::Values(CharSetCase{"Utf8Heading", vcl::TAnsiCharSet::Utf8, "Cl\xC3\xB4ture",
                                                       QString::fromUtf8("Cl\xC3\xB4ture")},
                                           CharSetCase{"Utf8Cjk", vcl::TAnsiCharSet::Utf8, "\xE7\xB5\x82\xE5\x80\xA4",
                                                       QString::fromUtf8("\xE7\xB5\x82\xE5\x80\xA4")},
                                           CharSetCase{"Latin1FileUnderUtf8", vcl::TAnsiCharSet::Utf8, "Cl\xF4ture",
                                                       QString::fromUtf8("Cl\xC3\xB4ture")},
                                           CharSetCase{"Utf8FileUnderLatin1", vcl::TAnsiCharSet::Latin1,
                                                       "Cl\xC3\xB4ture", QString::fromLatin1("Cl\xC3\xB4ture")},
                                           CharSetCase{"Latin1FileUnderLatin1", vcl::TAnsiCharSet::Latin1, "Cl\xF4ture",
                                                       QString::fromUtf8("Cl\xC3\xB4ture")}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
