#pragma once
// The grid's Qt side: the table model that hands the store's texts to the view
// (gridview.h), the delegate that draws a cell, and the header that shows the
// fixed rows.

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QStyledItemDelegate>

#include "vcl/cellstore/cellstore.h"
#include "vcl/qtext.h"
#include "vcl/stringgrid/measure.h"
#include "vcl/stringgrid/stringgrid.h"

namespace vcl {

// The model shows the rows below the fixed ones; the fixed rows are the header.
// A cell's text is given as it is drawn: the part of it that can show.
class TStringGrid::Model : public QAbstractTableModel {
 public:
  explicit Model(TStringGrid& grid) : grid_(grid) {}

  int rowCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : grid_.store_->Rows() - grid_.fixedRows_;
  }
  int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : grid_.store_->Cols(); }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole || !index.isValid()) return {};
    return ToQString(ShownPart(grid_.store_->Cell(index.column(), index.row() + grid_.fixedRows_)));
  }
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal || grid_.fixedRows_ == 0) return {};
    return ToQString(ShownPart(grid_.store_->Cell(section, 0)));
  }
  Qt::ItemFlags flags(const QModelIndex& index) const override {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
  }

  // Tells the views that the grid's rows [first, last] (fixed rows counted,
  // all inside the grid) hold new texts: the fixed ones among them as one
  // change of the header's data, the others as one change of the data, over
  // every column.
  void RowsWritten(int first, int last);

  using QAbstractTableModel::beginInsertColumns;
  using QAbstractTableModel::beginInsertRows;
  using QAbstractTableModel::beginRemoveColumns;
  using QAbstractTableModel::beginRemoveRows;
  using QAbstractTableModel::beginResetModel;
  using QAbstractTableModel::endInsertColumns;
  using QAbstractTableModel::endInsertRows;
  using QAbstractTableModel::endRemoveColumns;
  using QAbstractTableModel::endRemoveRows;
  using QAbstractTableModel::endResetModel;

 private:
  TStringGrid& grid_;
};

class TStringGrid::Delegate : public QStyledItemDelegate {
 public:
  explicit Delegate(TStringGrid& grid) : grid_(grid) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    return {grid_.defaultColWidth_ + 1, grid_.defaultRowHeight_ + 1};
  }

 private:
  TStringGrid& grid_;
};

// The fixed rows, stacked in the horizontal header.
class TStringGrid::Header : public QHeaderView {
 public:
  explicit Header(TStringGrid& grid) : QHeaderView(Qt::Horizontal), grid_(grid) {
    setSectionsClickable(false);
    setSectionsMovable(false);
    setHighlightSections(false);
    setStretchLastSection(false);
    setMinimumSectionSize(0);
  }

  int FixedHeight() const {
    int height = 0;
    for (int row = 0; row < grid_.fixedRows_; ++row) height += grid_.RowHeights(row) + 1;
    return height;
  }

  // As high as the fixed rows and as wide as the columns: the view asks for
  // the height alone, each time it lays itself out, so no heading's text is
  // measured for it.
  QSize sizeHint() const override { return {length(), FixedHeight()}; }

 protected:
  // Drawing the fixed rows is drawing cells: the grid's font goes on the
  // canvas first, and the cells are drawn in the canvas's font.
  void paintEvent(QPaintEvent* event) override {
    grid_.FontOnCanvas();
    QHeaderView::paintEvent(event);
  }
  void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;

 private:
  TStringGrid& grid_;
};

}  // namespace vcl
