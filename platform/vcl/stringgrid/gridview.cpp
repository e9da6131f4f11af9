/*
 * Lays out, scrolls, selects and paints the cells of a model whose rows may number in the
 * millions. Row positions come from rows_, whose count follows the model, and columns from
 * header_, so SetHorizontalHeader has to be called before the view is shown or asked where a
 * column lies. A change of model, row sizes or sections leads to updateGeometries, which sets the
 * scroll bars' ranges; OffsetFromScrollBars then turns their values into offset_ and the header's
 * offset. Hit testing, scrollTo and paintEvent work from these two offsets, held in pixels even
 * where the bars count rows and columns.
 */
#include "vcl/stringgrid/gridview.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include <QAccessible>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>

#include "vcl/stringgrid/gridaccessible.h"

namespace vcl {

namespace {

// Cuts a 64-bit pixel position to the int range instead of letting it wrap: 200,000,000 rows of 20
// pixels end at 4,000,000,000, which becomes 2,147,483,647.
int ToInt(std::int64_t value) {
  return static_cast<int>(
      std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

GridView::GridView() { InstallGridAccessibility(); }

int GridView::ModelRows() const { return model() != nullptr ? model()->rowCount(rootIndex()) : 0; }

int GridView::ModelColumns() const { return model() != nullptr ? model()->columnCount(rootIndex()) : 0; }

// Works before or after setModel: a model and selection model already set are handed to the header
// here, and later ones are passed on by setModel and setSelectionModel.
void GridView::SetHorizontalHeader(QHeaderView* header) {
  header_ = header;
  header_->setParent(this);
  header_->setObjectName("qt_horizontalheader");
  header_->setFirstSectionMovable(true);
  if (model() != nullptr) {
    header_->setModel(model());
    if (selectionModel() != nullptr) header_->setSelectionModel(selectionModel());
  }
  connect(header_, &QHeaderView::sectionResized, this, [this] {
    updateGeometries();
    viewport()->update();
  });
  // The bar's range has to be brought up to date first, since its value is then read back into the
  // header: as a section's place in per-item mode, as pixels otherwise.
  connect(header_, &QHeaderView::sectionCountChanged, this, [this] {
    updateGeometries();
    if (horizontalScrollMode() == ScrollPerItem) {
      header_->setOffsetToSectionPosition(horizontalScrollBar()->value());
    } else {
      header_->setOffset(horizontalScrollBar()->value());
    }
    viewport()->update();
  });
  connect(header_, &QHeaderView::sectionHandleDoubleClicked, this,
          [this](int column) { ResizeColumnToContents(column); });
  connect(header_, &QHeaderView::geometriesChanged, this, &GridView::updateGeometries);
}

void GridView::SetRowSizes(int size, std::vector<std::pair<int, int>> others) {
  rowSize_ = size;
  otherRowSizes_ = std::move(others);
  // The row count is taken from the model as it is now; later changes of the count go through
  // SetCount, which is given no sizes.
  rows_.Set(ModelRows(), rowSize_, otherRowSizes_);
  updateGeometries();
  viewport()->update();
}

void GridView::setModel(QAbstractItemModel* newModel) {
  if (newModel == model()) return;
  // Cuts the old model's connections to this view, the relayout ones below included, so that it
  // can no longer trigger a layout here.
  if (model() != nullptr) disconnect(model(), nullptr, this, nullptr);
  if (header_ != nullptr) header_->setModel(newModel);
  QAbstractItemView::setModel(newModel);
  // Has to follow the base call, because ModelRows reads model(), which is the old model until
  // then. Without a model the count becomes 0.
  rows_.SetCount(ModelRows());
  if (newModel == nullptr) return;
  // The count is corrected at once, while the layout is put off, so several changes in a row cost
  // one layout. Inserted rows are not connected below: the base view already routes that signal to
  // the rowsInserted override.
  const auto relayout = [this] {
    rows_.SetCount(ModelRows());
    scheduleDelayedItemsLayout();
  };
  connect(newModel, &QAbstractItemModel::rowsRemoved, this, relayout);
  connect(newModel, &QAbstractItemModel::columnsInserted, this, relayout);
  connect(newModel, &QAbstractItemModel::columnsRemoved, this, relayout);
  connect(newModel, &QAbstractItemModel::modelReset, this, relayout);
  connect(newModel, &QAbstractItemModel::layoutChanged, this, relayout);
}

void GridView::setSelectionModel(QItemSelectionModel* newSelectionModel) {
  // Header and cells share one selection model, so a selection made in either shows in both.
  if (header_ != nullptr) header_->setSelectionModel(newSelectionModel);
  QAbstractItemView::setSelectionModel(newSelectionModel);
}

void GridView::rowsInserted(const QModelIndex& parent, int start, int end) {
  QAbstractItemView::rowsInserted(parent, start, end);
  rows_.SetCount(ModelRows());
  scheduleDelayedItemsLayout();
}

int GridView::rowHeight(int row) const { return row >= 0 && row < rows_.Count() ? rows_.Size(row) : 0; }

// Gives -1 for a row that does not exist, but a real row can lie there too: with rows of 20 pixels
// and an offset of 41, row 2 is at 40 - 41 = -1. Check the row number, not the result.
int GridView::rowViewportPosition(int row) const {
  if (row < 0 || row >= rows_.Count()) return -1;
  return ToInt(rows_.Position(row) - offset_);
}

// The sum is made in 64 bits, as y plus an offset near the int limit would overflow. Callers take
// -1 to mean that no row lies there.
int GridView::rowAt(int y) const { return rows_.RowAt(std::int64_t{y} + offset_); }

int GridView::columnWidth(int column) const { return header_->sectionSize(column); }

int GridView::columnViewportPosition(int column) const { return header_->sectionViewportPosition(column); }

int GridView::columnAt(int x) const { return header_->logicalIndexAt(x); }

int GridView::horizontalOffset() const { return header_->offset(); }

int GridView::verticalOffset() const { return offset_; }

QModelIndex GridView::indexAt(const QPoint& point) const {
  const int row = rowAt(point.y());
  const int column = columnAt(point.x());
  if (row < 0 || column < 0 || model() == nullptr) return {};
  return model()->index(row, column, rootIndex());
}

QRect GridView::visualRect(const QModelIndex& index) const {
  if (!index.isValid() || index.model() != model() || index.parent() != rootIndex()) return {};
  // A layout still pending would leave the offsets as they were before the model changed, so it is
  // run before any position is read. It is not a const operation, hence the cast.
  const_cast<GridView*>(this)->executeDelayedItemsLayout();
  return {columnViewportPosition(index.column()), rowViewportPosition(index.row()), columnWidth(index.column()),
          rowHeight(index.row())};
}

// Expects rows within rows_, as their positions are read unchecked; dataChanged cuts its range for
// that reason.
QRect GridView::RangeRect(int top, int left, int bottom, int right) const {
  // Positions far outside the viewport are cut to a band around it, so that
  // a range over millions of rows stays within an int.
  const std::int64_t band = std::int64_t{viewport()->height()} + 2;
  // With a viewport 400 high the band is 402. Rows 0 to 999,999 of 20 pixels, scrolled by 1000,
  // would run from -1000 to 19,999,000 and are cut to -402 and 402, which still covers the whole
  // viewport.
  const std::int64_t from = std::clamp<std::int64_t>(rows_.Position(top) - offset_, -band, band);
  const std::int64_t to = std::clamp<std::int64_t>(rows_.Position(bottom) + rows_.Size(bottom) - offset_, -band, band);
  int rleft = 0;
  int rright = 0;
  // Right to left, the lower column number lies further right, so the two columns trade the edges
  // they supply.
  if (isLeftToRight()) {
    rleft = columnViewportPosition(left);
    rright = columnViewportPosition(right) + columnWidth(right);
  } else {
    rleft = columnViewportPosition(right);
    rright = columnViewportPosition(left) + columnWidth(left);
  }
  // A QRect made from two points includes both, so the far edges, which are one past the last
  // pixel, are drawn back by 1.
  return {QPoint(rleft, static_cast<int>(from)), QPoint(rright - 1, static_cast<int>(to) - 1)};
}

// Ranges under another parent and ranges out of sight add nothing, so the region holds at most one
// rectangle for each selected range that shows.
QRegion GridView::visualRegionForSelection(const QItemSelection& selection) const {
  QRegion region;
  const QRect viewportRect = viewport()->rect();
  for (const QItemSelectionRange& range : selection) {
    if (range.parent() != rootIndex() || !range.isValid()) continue;
    const QRect rect = RangeRect(range.top(), range.left(), range.bottom(), range.right());
    if (viewportRect.intersects(rect)) region += rect;
  }
  return region;
}

QModelIndexList GridView::selectedIndexes() const {
  QModelIndexList shown;
  if (selectionModel() == nullptr) return shown;
  for (const QModelIndex& index : selectionModel()->selectedIndexes())
    if (index.parent() == rootIndex()) shown.append(index);
  return shown;
}

void GridView::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) {
  // The rectangle may have been dragged backwards, with left greater than right, so the corners
  // are sorted here. Right to left, the larger x belongs to the lower column and therefore to
  // topLeft.
  const int leftX = isRightToLeft() ? std::max(rect.left(), rect.right()) : std::min(rect.left(), rect.right());
  const int rightX = isRightToLeft() ? std::min(rect.left(), rect.right()) : std::max(rect.left(), rect.right());
  const QModelIndex topLeft = indexAt(QPoint(leftX, std::min(rect.top(), rect.bottom())));
  const QModelIndex bottomRight = indexAt(QPoint(rightX, std::max(rect.top(), rect.bottom())));
  // If either corner misses the cells, the selection stays as it was.
  if (selectionModel() == nullptr || !topLeft.isValid() || !bottomRight.isValid()) return;
  QItemSelection selection;
  const QItemSelectionRange range(topLeft, bottomRight);
  // A range without a selectable cell is left out, but select is still called, so that a command
  // that clears the old selection takes effect.
  if (!range.isEmpty()) selection.append(range);
  selectionModel()->select(selection, command);
}

// Works out where a key leads without moving there; the caller makes the returned index current.
// The result is invalid when there are no cells, and the first cell when nothing is current yet.
QModelIndex GridView::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) {
  const int bottom = ModelRows() - 1;
  const int right = ModelColumns() - 1;
  if (bottom < 0 || right < 0) return {};
  const QModelIndex current = currentIndex();
  if (!current.isValid()) return model()->index(0, 0, rootIndex());
  int row = std::min(current.row(), bottom);
  int column = std::min(current.column(), right);
  // The arrows name directions on the screen, while the switch below counts in columns, which run
  // the other way from right to left.
  if (isRightToLeft()) {
    if (cursorAction == MoveLeft) {
      cursorAction = MoveRight;
    } else if (cursorAction == MoveRight) {
      cursorAction = MoveLeft;
    }
  }
  switch (cursorAction) {
    case MoveUp:
      if (row > 0) --row;
      break;
    case MoveDown:
      if (row < bottom) ++row;
      break;
    case MoveLeft:
      if (column > 0) --column;
      break;
    case MoveRight:
      if (column < right) ++column;
      break;
    // Steps back through the cells in reading order and wraps: with 5 rows and 3 columns, row 2
    // column 0 leads to row 1 column 2, and row 0 column 0 to row 4 column 2. MoveNext is the
    // mirror image.
    case MovePrevious:
      if (column > 0) {
        --column;
      } else {
        column = right;
        row = row > 0 ? row - 1 : bottom;
      }
      break;
    case MoveNext:
      if (column < right) {
        ++column;
      } else {
        column = 0;
        row = row < bottom ? row + 1 : 0;
      }
      break;
    case MoveHome:
      column = 0;
      if ((modifiers & Qt::ControlModifier) != 0) row = 0;
      break;
    case MoveEnd:
      column = right;
      if ((modifiers & Qt::ControlModifier) != 0) row = bottom;
      break;
    // Looks one viewport height up from the cell's last pixel. In a viewport 200 high, a cell at
    // 180 to 199 gives 199 - 200 = -1, the row just above the visible ones. Where no row is found,
    // the first one is taken.
    case MovePageUp: {
      const int above = rowAt(visualRect(current).bottom() - viewport()->height());
      return model()->index(above == -1 ? 0 : above, current.column(), rootIndex());
    }
    // Measured from the cell's top instead: a cell at 0 in a viewport 200 high leads to the row at
    // 200, the first one below the visible rows.
    case MovePageDown: {
      const int below = rowAt(visualRect(current).top() + viewport()->height());
      return model()->index(below == -1 ? bottom : below, current.column(), rootIndex());
    }
  }
  return model()->index(row, column, rootIndex());
}

// Moves the scroll bars rather than the offsets; the bars' change then comes back through
// scrollContentsBy. Columns and rows are settled separately, and EnsureVisible leaves a bar alone
// where the cell already shows in full.
void GridView::scrollTo(const QModelIndex& index, ScrollHint hint) {
  if (!index.isValid() || index.model() != model() || index.parent() != rootIndex()) return;

  const int viewportWidth = viewport()->width();
  const int columnPosition = header_->sectionPosition(index.column());
  int columnIndex = header_->visualIndex(index.column());
  const int cellWidth = header_->sectionSize(index.column());
  if (horizontalScrollMode() == ScrollPerItem) {
    const bool atLeft = columnPosition - header_->offset() < 0;
    const bool atRight = columnPosition - header_->offset() + cellWidth > viewportWidth;
    // Walks back over the columns that still fit beside the cell, to find which one must stand at
    // the left. With columns of 100 in a viewport of 250, column 5 starts at x = 100, column 4
    // makes 200 and column 3 would make 300, so the bar is set to 4. A cell cut off at the left
    // skips the walk and is put at the left edge itself.
    if (hint == PositionAtCenter || atRight) {
      const int width = hint == PositionAtCenter ? viewportWidth / 2 : viewportWidth;
      int x = cellWidth;
      while (columnIndex > 0) {
        x += columnWidth(header_->logicalIndex(columnIndex - 1));
        if (x > width) break;
        --columnIndex;
      }
    }
    if (atRight || hint == PositionAtCenter || atLeft) horizontalScrollBar()->setValue(columnIndex);
  } else if (hint == PositionAtCenter) {
    horizontalScrollBar()->setValue(columnPosition - ((viewportWidth - cellWidth) / 2));
  } else if (columnPosition - header_->offset() < 0 || cellWidth > viewportWidth) {
    horizontalScrollBar()->setValue(columnPosition);
  } else if (columnPosition - header_->offset() + cellWidth > viewportWidth) {
    horizontalScrollBar()->setValue(columnPosition - viewportWidth + cellWidth);
  }

  const int viewportHeight = viewport()->height();
  const std::int64_t rowPosition = rows_.Position(index.row());
  const int cellHeight = rows_.Size(index.row());
  int row = index.row();
  // Turns EnsureVisible into the nearer edge: top for a row that is cut off above or is taller
  // than the viewport, bottom for one cut off below. If neither holds, the hint stays
  // EnsureVisible and matches no branch below, so nothing scrolls.
  if (rowPosition - offset_ < 0 || cellHeight > viewportHeight) {
    if (hint == EnsureVisible) hint = PositionAtTop;
  } else if (rowPosition - offset_ + cellHeight > viewportHeight) {
    if (hint == EnsureVisible) hint = PositionAtBottom;
  }
  if (verticalScrollMode() == ScrollPerItem) {
    if (hint == PositionAtBottom || hint == PositionAtCenter) {
      const int height = hint == PositionAtCenter ? viewportHeight / 2 : viewportHeight;
      int y = cellHeight;
      // With rows of 20 pixels in a viewport of 200, bringing row 15 to the bottom adds rows 14
      // down to 6 until y is 200; row 5 would make 220. The bar is set to 6, and row 15 then lies
      // at 180 to 199.
      while (row > 0) {
        y += rows_.Size(row - 1);
        if (y > height) break;
        --row;
      }
    }
    if (hint == PositionAtBottom || hint == PositionAtCenter || hint == PositionAtTop)
      verticalScrollBar()->setValue(row);
  } else if (hint == PositionAtTop) {
    verticalScrollBar()->setValue(ToInt(rowPosition));
  } else if (hint == PositionAtBottom) {
    verticalScrollBar()->setValue(ToInt(rowPosition - viewportHeight + cellHeight));
  } else if (hint == PositionAtCenter) {
    verticalScrollBar()->setValue(ToInt(rowPosition - ((viewportHeight - cellHeight) / 2)));
  }
  update(index);
}

// Depends on the viewport's height and the row sizes as well as on the bars, so it has to run
// after a change of any of them, even if no bar has moved.
void GridView::OffsetFromScrollBars() {
  const QScrollBar* bar = verticalScrollBar();
  if (verticalScrollMode() != ScrollPerItem) {
    offset_ = bar->value();
  } else if (bar->maximum() > 0 && bar->value() == bar->maximum()) {
    offset_ = ToInt(rows_.Length() - viewport()->height());
  } else if (bar->value() >= 0 && bar->value() < rows_.Count()) {
    offset_ = ToInt(rows_.Position(bar->value()));
  }
  const QScrollBar* across = horizontalScrollBar();
  if (horizontalScrollMode() != ScrollPerItem) {
    header_->setOffset(across->value());
  } else if (across->maximum() > 0 && across->value() == across->maximum()) {
    header_->setOffsetToLastSection();
  } else {
    header_->setOffsetToSectionPosition(across->value());
  }
}

// Does nothing until there is a header. Margins, header and bars are set in that order, because
// each step measures what the one before it left.
void GridView::updateGeometries() {
  if (header_ == nullptr || inGeometries_) return;
  // Moving the header or changing a bar can lead back here, through the header's geometriesChanged
  // signal for one; the flag ends such a nested call at once.
  inGeometries_ = true;
  int height = 0;
  if (!header_->isHidden()) {
    height = std::max(header_->minimumHeight(), header_->sizeHint().height());
    height = std::min(height, header_->maximumHeight());
  }
  setViewportMargins(0, height, 0, 0);
  // Read after the margins are set, so that the strip of `height` pixels above it is free for the
  // header.
  const QRect area = viewport()->geometry();
  header_->setGeometry(area.left(), area.top() - height, area.width(), height);
  // A hidden widget gets no resize event, so the header is told to update itself. The slot is
  // protected in QHeaderView and is therefore called by name.
  if (header_->isHidden()) QMetaObject::invokeMethod(header_, "updateGeometries");

  QSize size = viewport()->size();
  const QSize most = maximumViewportSize();
  // Asks whether everything would fit if no bar were shown. With 390 pixels of rows, a viewport of
  // 383 beside a bar but 400 without one, measuring by 383 would keep the bar in place for good;
  // measuring by 400 lets it go.
  if (most.width() >= header_->length() && most.height() >= rows_.Length()) size = most;

  const int columns = header_->count();
  int columnsInViewport = 0;
  // Counts from the last column backwards, because the bar's end is where the last columns fill
  // the viewport. Eight columns of 100 in a width of 250 give 2, hence a range of 0 to 6.
  for (int width = 0, column = columns - 1; column >= 0; --column) {
    const int logical = header_->logicalIndex(column);
    if (header_->isSectionHidden(logical)) continue;
    width += header_->sectionSize(logical);
    if (width > size.width()) break;
    ++columnsInViewport;
  }
  // At least one, so that a last column wider than the viewport still has a bar position of its
  // own.
  columnsInViewport = std::max(columnsInViewport, 1);
  if (horizontalScrollMode() == ScrollPerItem) {
    // Hidden sections are not steps of the bar, so they are taken off the count.
    const int shown = columns - header_->hiddenSectionCount();
    horizontalScrollBar()->setRange(0, shown - columnsInViewport);
    horizontalScrollBar()->setPageStep(columnsInViewport);
    if (columnsInViewport >= shown) header_->setOffset(0);
    horizontalScrollBar()->setSingleStep(1);
  } else {
    horizontalScrollBar()->setPageStep(size.width());
    horizontalScrollBar()->setRange(0, header_->length() - size.width());
    horizontalScrollBar()->setSingleStep(std::max(size.width() / (columnsInViewport + 1), 2));
  }

  // Counting the rows that fit from the last one up stops at the viewport's
  // height, whatever the number of rows.
  const int rowCount = rows_.Count();
  int rowsInViewport = 0;
  for (int used = 0, row = rowCount - 1; row >= 0; --row) {
    used += rows_.Size(row);
    if (used > size.height()) break;
    ++rowsInViewport;
  }
  rowsInViewport = std::max(rowsInViewport, 1);
  const int oldOffset = offset_;
  if (verticalScrollMode() == ScrollPerItem) {
    verticalScrollBar()->setRange(0, rowCount - rowsInViewport);
    verticalScrollBar()->setPageStep(rowsInViewport);
    // Needed for an empty grid, where OffsetFromScrollBars finds no row to take a position from
    // and would leave the old offset standing.
    if (rowsInViewport >= rowCount) offset_ = 0;
    verticalScrollBar()->setSingleStep(1);
  } else {
    verticalScrollBar()->setPageStep(size.height());
    verticalScrollBar()->setRange(0, ToInt(rows_.Length() - size.height()));
    verticalScrollBar()->setSingleStep(std::max(size.height() / (rowsInViewport + 1), 2));
  }
  // Called directly because scrollContentsBy runs when a bar's value changes, while the offset can
  // change without that, for instance when the viewport grows at the end of the rows.
  OffsetFromScrollBars();
  if (offset_ != oldOffset) viewport()->update();
  inGeometries_ = false;
  QAbstractItemView::updateGeometries();
}

// In per-item mode the bars report steps, not pixels, so the distance is taken from the offsets
// before and after. From row 5 to row 7 with rows of 20, dy arrives as -2, the offset goes from
// 100 to 140, and dy becomes -40.
void GridView::scrollContentsBy(int dx, int dy) {
  dx = isRightToLeft() ? -dx : dx;
  const int oldColumnOffset = header_->offset();
  const int oldOffset = offset_;
  if (dx != 0 || dy != 0) OffsetFromScrollBars();
  if (dx != 0 && horizontalScrollMode() == ScrollPerItem) {
    const int newColumnOffset = header_->offset();
    dx = isRightToLeft() ? newColumnOffset - oldColumnOffset : oldColumnOffset - newColumnOffset;
  }
  if (dy != 0 && verticalScrollMode() == ScrollPerItem) dy = oldOffset - offset_;
  // Has to come before the scroll: it shifts the areas still waiting to be painted along with the
  // contents.
  scrollDirtyRegion(dx, dy);
  viewport()->scroll(dx, dy);
}

void GridView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles) {
  // One cell goes the usual way; a range is repainted where it shows, found
  // from its corners rather than cell by cell.
  if (topLeft == bottomRight && topLeft.isValid()) {
    QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
    return;
  }
  if (!topLeft.isValid() || !bottomRight.isValid() || topLeft.parent() != rootIndex()) return;
  if (isVisible()) {
    // The model may report rows that rows_ does not count, and RangeRect must not be asked for
    // those.
    const int bottom = std::min(bottomRight.row(), rows_.Count() - 1);
    if (topLeft.row() <= bottom) {
      const QRect rect =
          viewport()->rect().intersected(RangeRect(topLeft.row(), topLeft.column(), bottom, bottomRight.column()));
      if (!rect.isEmpty()) viewport()->update(rect);
    }
  }
#if QT_CONFIG(accessibility)
  // The base view would have sent this event, but ranges do not reach it. It goes out even if the
  // view is hidden, and with the full range rather than the part that shows.
  if (QAccessible::isActive()) {
    QAccessibleTableModelChangeEvent event(this, QAccessibleTableModelChangeEvent::DataChanged);
    event.setFirstRow(topLeft.row());
    event.setFirstColumn(topLeft.column());
    event.setLastRow(bottomRight.row());
    event.setLastColumn(bottomRight.column());
    QAccessible::updateAccessibility(&event);
  }
#endif
}

// Measures one cell, in the topmost visible row, and the header's text, and takes the wider: a
// cell of 60 and a header of 80 give 80. The cost does not depend on the number of rows, and wider
// texts in other rows do not count.
void GridView::ResizeColumnToContents(int column) {
  int content = 0;
  if (model() != nullptr && ModelRows() > 0) {
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    const QModelIndex index = model()->index(std::max(rowAt(0), 0), column, rootIndex());
    if (const QAbstractItemDelegate* delegate = itemDelegateForIndex(index); delegate != nullptr)
      content = delegate->sizeHint(option, index).width();
  }
  header_->resizeSection(column, std::max(content, header_->sectionSizeHint(column)));
}

void GridView::initViewItemOption(QStyleOptionViewItem* option) const {
  QAbstractItemView::initViewItemOption(option);
  // Makes the selection highlight cover a cell's decoration as well as its text.
  option->showDecorationSelected = true;
}

void GridView::paintEvent(QPaintEvent* event) {
  // Runs before any count, position or style option is read, so what it changes in them is already
  // seen by this painting.
  if (beforePaint_) beforePaint_();
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  QPainter painter(viewport());
  const int rowCount = rows_.Count();
  // Without a model the row count is 0, so the loops below, which use model() unchecked, are not
  // reached.
  if (header_->count() == 0 || rowCount == 0 || itemDelegate() == nullptr) return;
  const bool rightToLeft = isRightToLeft();
  // The last pixel that columns cover, as y is for rows; dirty areas are cut to them, since beyond
  // them there are no cells. Right to left, columns of 200 in a viewport of 300 give x = 200, and
  // the cells begin at 300 - 200 = 100.
  const int x = header_->length() - header_->offset() - (rightToLeft ? 0 : 1);
  const int y = ToInt(rows_.Length() - offset_ - 1);

  // Each cell is drawn once, however many of the region's rectangles it meets.
  const int firstRow = std::max(rowAt(0), 0);
  int lastRow = rowAt(viewport()->height());
  if (lastRow == -1) lastRow = rowCount - 1;
  int firstColumn = header_->visualIndexAt(0);
  int lastColumn = header_->visualIndexAt(header_->width());
  // Right to left, the pixel at 0 belongs to the highest visible column, so the ends are swapped
  // to keep first below last.
  if (rightToLeft) std::swap(firstColumn, lastColumn);
  if (firstColumn == -1) firstColumn = 0;
  if (lastColumn == -1) lastColumn = header_->count() - 1;
  const int across = lastColumn - firstColumn + 1;
  // One flag for each cell of the visible block, so its size follows the viewport and not the
  // model.
  std::vector<bool> drawn(static_cast<std::size_t>(std::max(lastRow - firstRow + 1, 0)) *
                          static_cast<std::size_t>(std::max(across, 0)));

  const QModelIndex current = currentIndex();
  const bool focused = (hasFocus() || viewport()->hasFocus()) && current.isValid();
  for (QRect dirty : event->region()) {
    dirty.setBottom(std::min(dirty.bottom(), y));
    if (rightToLeft) {
      dirty.setLeft(std::max(dirty.left(), viewport()->width() - x));
    } else {
      dirty.setRight(std::min(dirty.right(), x));
    }
    if (!dirty.isValid()) continue;
    int left = header_->visualIndexAt(dirty.left());
    int right = header_->visualIndexAt(dirty.right());
    if (rightToLeft) std::swap(left, right);
    if (left == -1) left = 0;
    if (right == -1) right = header_->count() - 1;
    int bottom = rowAt(dirty.bottom());
    if (bottom == -1) bottom = rowCount - 1;
    const int top = rowAt(dirty.top());
    if (top == -1 || top > bottom) continue;
    for (int row = top; row <= bottom; ++row) {
      const int rowY = rowViewportPosition(row);
      const int rowH = rowHeight(row);
      for (int visual = left; visual <= right; ++visual) {
        // The cell's place in the block, row by row: with firstRow 10, firstColumn 2 and 4 columns
        // across, row 11 and visual column 3 give 1 * 4 + 1 = 5. Cells outside the block are
        // skipped.
        const std::int64_t bit = std::int64_t{row - firstRow} * across + (visual - firstColumn);
        if (bit < 0 || bit >= static_cast<std::int64_t>(drawn.size()) || drawn[static_cast<std::size_t>(bit)]) continue;
        drawn[static_cast<std::size_t>(bit)] = true;
        // The loop runs over places on the screen, while the model and the section sizes go by
        // logical column; the two differ once columns have been moved.
        const int column = header_->logicalIndex(visual);
        if (header_->isSectionHidden(column)) continue;
        const QModelIndex index = model()->index(row, column, rootIndex());
        if (!index.isValid()) continue;
        // A fresh copy for each cell, so that selection, focus and disabled state do not carry
        // over to the next one.
        QStyleOptionViewItem cell = option;
        cell.rect = QRect(columnViewportPosition(column), rowY, columnWidth(column), rowH);
        if (selectionModel() != nullptr && selectionModel()->isSelected(index)) cell.state |= QStyle::State_Selected;
        if ((option.state & QStyle::State_Enabled) != 0) {
          QPalette::ColorGroup group = QPalette::Normal;
          if ((model()->flags(index) & Qt::ItemIsEnabled) == 0) {
            cell.state &= ~QStyle::State_Enabled;
            group = QPalette::Disabled;
          }
          cell.palette.setCurrentColorGroup(group);
        }
        if (focused && index == current) cell.state |= QStyle::State_HasFocus;
        // Drawn before the delegate paints, so that the row's background lies beneath the cell's
        // contents.
        style()->drawPrimitive(QStyle::PE_PanelItemViewRow, &cell, &painter, this);
        itemDelegateForIndex(index)->paint(&painter, cell, index);
      }
    }
  }
}

}  // namespace vcl
