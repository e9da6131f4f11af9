#pragma once
// The item view that shows a grid's cells: a table view whose rows are all of
// one size but a few, so that where a row lies is arithmetic (RowSpans) and the
// view keeps nothing per row. Columns are the sections of the horizontal
// header, which stands above the cells and shows the fixed rows. It keeps the
// table view's ways: scrolling by whole rows and columns, the last row shown
// at the bottom once scrolled to the end, the arrows, Home, End and the page
// keys, selecting with the mouse and Shift, and repainting only what shows of
// what changed.

#include <functional>
#include <utility>
#include <vector>

#include <QAbstractItemView>
#include <QHeaderView>

#include "vcl/stringgrid/rowspans.h"

namespace vcl {

class GridView : public QAbstractItemView {
 public:
  GridView();

  // The header of the columns, which the view lays out above the cells.
  void SetHorizontalHeader(QHeaderView* header);
  QHeaderView* horizontalHeader() const { return header_; }

  // Every row is `size` pixels high but those in `others` (model rows).
  void SetRowSizes(int size, std::vector<std::pair<int, int>> others);
  // Called each time the cells are about to be painted.
  void SetBeforePaint(std::function<void()> beforePaint) { beforePaint_ = std::move(beforePaint); }

  // The table view's names for where rows and columns lie, in viewport pixels.
  int rowHeight(int row) const;
  int rowViewportPosition(int row) const;
  int rowAt(int y) const;
  int columnWidth(int column) const;
  int columnViewportPosition(int column) const;
  int columnAt(int x) const;

  void setModel(QAbstractItemModel* model) override;
  void setSelectionModel(QItemSelectionModel* selectionModel) override;
  QModelIndex indexAt(const QPoint& point) const override;
  QRect visualRect(const QModelIndex& index) const override;
  void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
  void updateGeometries() override;

 protected:
  QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
  int horizontalOffset() const override;
  int verticalOffset() const override;
  bool isIndexHidden(const QModelIndex&) const override { return false; }
  void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) override;
  QRegion visualRegionForSelection(const QItemSelection& selection) const override;
  QModelIndexList selectedIndexes() const override;
  void initViewItemOption(QStyleOptionViewItem* option) const override;
  void paintEvent(QPaintEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                   const QList<int>& roles = QList<int>()) override;
  void rowsInserted(const QModelIndex& parent, int start, int end) override;

 private:
  int ModelRows() const;
  int ModelColumns() const;
  // The vertical offset for the scroll bar's value: the row it names at the
  // top, or the last row at the bottom once the bar is at its end.
  void OffsetFromScrollBars();
  void ResizeColumnToContents(int column);
  // The part of the viewport that rows [top, bottom] of columns [left, right] cover.
  QRect RangeRect(int top, int left, int bottom, int right) const;

  QHeaderView* header_ = nullptr;
  RowSpans rows_;
  int rowSize_ = 1;
  std::vector<std::pair<int, int>> otherRowSizes_;
  int offset_ = 0;  // pixels of rows above the viewport
  bool inGeometries_ = false;
  std::function<void()> beforePaint_;
};

}  // namespace vcl
