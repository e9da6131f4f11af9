#include "vcl/stringgrid/view.h"

#include <algorithm>
#include <climits>

#include <QPainter>

namespace vcl {

namespace {

// One cell as the grid draws it: background, text 2 pixels in from the left and
// top edges, cut at the cell's edge (never shortened with an ellipsis), and the
// grid lines on its right and bottom. Only the part of the text that can show
// is laid out.
void DrawCell(QPainter& painter, const QRect& rect, std::string_view text, const QColor& background,
              const QColor& foreground, bool vertLine, bool horzLine, const QColor& line) {
  const QRect cell(rect.left(), rect.top(), rect.width() - 1, rect.height() - 1);
  painter.fillRect(rect, background);
  if (!text.empty() && cell.width() > 2 && cell.height() > 2) {
    painter.save();
    painter.setClipRect(cell, Qt::IntersectClip);
    painter.setPen(foreground);
    const QRect textRect(cell.left() + 2, cell.top() + 2, INT_MAX / 4, cell.height());
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, ToQString(ShownPart(text)));
    painter.restore();
  }
  painter.setPen(line);
  if (vertLine) painter.drawLine(rect.right(), rect.top(), rect.right(), rect.bottom());
  if (horzLine) painter.drawLine(rect.left(), rect.bottom(), rect.right(), rect.bottom());
}

}  // namespace

void TStringGrid::Model::RowsWritten(int first, int last) {
  const int fixed = grid_.fixedRows_;
  const int lastCol = grid_.store_->Cols() - 1;
  if (first < fixed) emit headerDataChanged(Qt::Horizontal, 0, lastCol);
  const int from = std::max(first, fixed) - fixed;
  const int to = last - fixed;
  if (from <= to) emit dataChanged(index(from, 0), index(to, lastCol), {Qt::DisplayRole});
}

// The view has put the grid's font on the canvas before it draws the cells
// (GridView::paintEvent), so the cells are drawn in the font they are measured in.
void TStringGrid::Delegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
  const bool selected = (option.state & QStyle::State_Selected) != 0;
  const bool current = (option.state & QStyle::State_HasFocus) != 0;
  const QColor background = ToQColor(selected && !current ? clHighlight : grid_.Color());
  const QColor foreground = ToQColor(selected && !current ? clHighlightText : grid_.Font().Color());
  painter->setFont(CellFont(grid_.canvas_.Font()));
  DrawCell(*painter, option.rect, grid_.store_->Cell(index.column(), index.row() + grid_.fixedRows_), background,
           foreground, (grid_.options_ & goVertLine) != 0, (grid_.options_ & goHorzLine) != 0, ToQColor(clBtnFace));
  if (current) {
    QRect focus = option.rect.adjusted(0, 0, -1, -1);
    painter->setPen(QPen(ToQColor(clWindowText), 1, Qt::DotLine));
    painter->drawRect(focus.adjusted(0, 0, -1, -1));
  }
}

void TStringGrid::Header::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const {
  painter->setFont(CellFont(grid_.canvas_.Font()));
  int top = rect.top();
  for (int row = 0; row < grid_.fixedRows_; ++row) {
    const int height = grid_.RowHeights(row) + 1;
    DrawCell(*painter, QRect(rect.left(), top, rect.width(), height), grid_.store_->Cell(logicalIndex, row),
             ToQColor(clBtnFace), ToQColor(grid_.Font().Color()), (grid_.options_ & goFixedVertLine) != 0,
             (grid_.options_ & goFixedHorzLine) != 0, ToQColor(clBtnShadow));
    top += height;
  }
}

}  // namespace vcl
