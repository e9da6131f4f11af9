/*
 * Presents a grid view to assistive technology as a table whose cells are its children. A factory
 * hands Qt a table object for a GridView, and that table makes cell objects as a reader asks for
 * them, whether by child number, screen point, focus or row and column. Cells hold just their
 * position and read everything else from the view and its model at the time of the call. The table
 * keeps the ids of the cells it registered and gives them up together, so a cell pointer lasts no
 * longer than that shared store. The factory has to be installed before the view's interface is
 * first requested, because Qt keeps the one it made.
 */
#include "vcl/stringgrid/gridaccessible.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPointer>

#include "vcl/stringgrid/gridview.h"

namespace vcl {

namespace {

// A reader asks for cells one at a time; this many are kept for it before
// all are forgotten and made anew. Lists of selected cells, rows or columns
// stop at the same count.
constexpr int kKeptCells = 4096;

class GridTable;

// One cell of the table: reads its text, place and state from the view as
// they are when asked.
class GridCell : public QAccessibleInterface, public QAccessibleTableCellInterface {
 public:
  GridCell(GridView* view, int row, int column) : view_(view), row_(row), column_(column) {}

  // A cell can outlive its place when rows or columns go, so its position is compared with the
  // model's present size. Methods that build an index call this first.
  bool isValid() const override {
    return view_ != nullptr && view_->model() != nullptr && row_ < view_->model()->rowCount(view_->rootIndex()) &&
           column_ < view_->model()->columnCount(view_->rootIndex());
  }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return parent() != nullptr ? parent()->window() : nullptr; }
  QAccessibleInterface* focusChild() const override { return nullptr; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  // Qt looks up the interface registered for the view, so this is the same table object that made
  // the cell, which indexOfChild relies on. A destroyed view gives null.
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(view_.data()); }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }

  // The cell's text serves as both name and value; other kinds of text, such as a description,
  // come back empty.
  QString text(QAccessible::Text t) const override {
    if (!isValid() || (t != QAccessible::Name && t != QAccessible::Value)) return {};
    return Index().data(Qt::DisplayRole).toString();
  }
  void setText(QAccessible::Text, const QString&) override {}
  // visualRect answers in viewport coordinates, while a reader expects screen coordinates, so the
  // corner is mapped and the size kept.
  QRect rect() const override {
    if (!isValid()) return {};
    const QRect cell = view_->visualRect(Index());
    return QRect(view_->viewport()->mapToGlobal(cell.topLeft()), cell.size());
  }
  QAccessible::Role role() const override { return QAccessible::Cell; }
  QAccessible::State state() const override {
    QAccessible::State state;
    state.selectable = true;
    state.focusable = true;
    if (!isValid()) {
      state.invalid = true;
      return state;
    }
    const QModelIndex index = Index();
    state.selected = isSelected();
    // Being the current cell is not enough: the view itself must hold the keyboard focus too.
    state.focused = view_->hasFocus() && view_->currentIndex() == index;
    if (!view_->viewport()->rect().intersects(view_->visualRect(index))) state.offscreen = true;
    return state;
  }
  // The cast matters because the class has two bases: a void pointer must point at the table cell
  // part, not at the start of the object.
  void* interface_cast(QAccessible::InterfaceType type) override {
    return type == QAccessible::TableCellInterface ? static_cast<QAccessibleTableCellInterface*>(this) : nullptr;
  }

  bool isSelected() const override {
    return isValid() && view_->selectionModel() != nullptr && view_->selectionModel()->isSelected(Index());
  }
  QList<QAccessibleInterface*> columnHeaderCells() const override { return {}; }
  QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
  int columnIndex() const override { return column_; }
  int rowIndex() const override { return row_; }
  int columnExtent() const override { return 1; }
  int rowExtent() const override { return 1; }
  QAccessibleInterface* table() const override { return parent(); }

 private:
  QModelIndex Index() const { return view_->model()->index(row_, column_, view_->rootIndex()); }

  // Turns null when the view is destroyed, which makes isValid false instead of leaving a dangling
  // pointer.
  QPointer<GridView> view_;
  int row_;
  int column_;
};

// The view as a table: its cells are the children, row by row.
class GridTable : public QAccessibleWidget, public QAccessibleTableInterface {
 public:
  explicit GridTable(GridView* view) : QAccessibleWidget(view, QAccessible::Table) {}
  // The cells belong to Qt's accessibility registry, not to this object, so they must be deleted
  // there explicitly.
  ~GridTable() override { Forget(); }

  GridView* View() const { return static_cast<GridView*>(widget()); }

  // QAccessibleInterface
  int childCount() const override {
    // The product is taken in 64 bits and capped: 1,000,000 rows of 3,000 columns make
    // 3,000,000,000 cells, reported as 2,147,483,647.
    const std::int64_t cells = static_cast<std::int64_t>(rowCount()) * columnCount();
    return static_cast<int>(std::min<std::int64_t>(cells, std::numeric_limits<int>::max()));
  }
  // Numbers run along each row: with 3 columns, index 7 is row 2, column 1.
  QAccessibleInterface* child(int index) const override {
    const int columns = columnCount();
    if (index < 0 || columns == 0 || index >= childCount()) return nullptr;
    return cellAt(index / columns, index % columns);
  }
  // Reverses child: row 2, column 1 of 3 columns gives 2 * 3 + 1 = 7. Cells of another table, and
  // cells numbered beyond the capped childCount, give -1.
  int indexOfChild(const QAccessibleInterface* child) const override {
    if (child == nullptr || child->role() != QAccessible::Cell) return -1;
    auto* cell = const_cast<QAccessibleInterface*>(child)->tableCellInterface();
    if (cell == nullptr || cell->table() != this) return -1;
    const std::int64_t index = static_cast<std::int64_t>(cell->rowIndex()) * columnCount() + cell->columnIndex();
    return index < childCount() ? static_cast<int>(index) : -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    const QPoint at = View()->viewport()->mapFromGlobal(QPoint(x, y));
    const QModelIndex index = View()->indexAt(at);
    return index.isValid() ? cellAt(index.row(), index.column()) : nullptr;
  }
  QAccessibleInterface* focusChild() const override {
    const QModelIndex current = View()->currentIndex();
    return View()->hasFocus() && current.isValid() ? cellAt(current.row(), current.column()) : nullptr;
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::TableInterface) return static_cast<QAccessibleTableInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }

  // QAccessibleTableInterface
  QAccessibleInterface* caption() const override { return nullptr; }
  QAccessibleInterface* summary() const override { return nullptr; }
  // Returns the kept cell for a position or makes and registers a new one. Positions outside the
  // model give null.
  QAccessibleInterface* cellAt(int row, int column) const override {
    if (row < 0 || column < 0 || row >= rowCount() || column >= columnCount()) return nullptr;
    // Row in the upper 32 bits and column in the lower, so no two positions share a key.
    const std::uint64_t key = (static_cast<std::uint64_t>(row) << 32) | static_cast<std::uint32_t>(column);
    if (const auto kept = cells_.find(key); kept != cells_.end()) return QAccessible::accessibleInterface(kept->second);
    // Emptying comes before the new cell is registered, so that the cell about to be returned
    // survives.
    if (cells_.size() >= static_cast<std::size_t>(kKeptCells)) Forget();
    auto* cell = new GridCell(View(), row, column);
    cells_.emplace(key, QAccessible::registerAccessibleInterface(cell));
    return cell;
  }
  // Without a model both counts are 0, so cellAt refuses every position before an index is built.
  int rowCount() const override { return Model() != nullptr ? Model()->rowCount(View()->rootIndex()) : 0; }
  int columnCount() const override { return Model() != nullptr ? Model()->columnCount(View()->rootIndex()) : 0; }
  QString columnDescription(int column) const override {
    return Model() != nullptr ? Model()->headerData(column, Qt::Horizontal).toString() : QString();
  }
  QString rowDescription(int row) const override {
    return Model() != nullptr ? Model()->headerData(row, Qt::Vertical).toString() : QString();
  }

  // Adds up range areas without visiting cells, in 64 bits: 50,000 by 50,000 is already more than
  // an int holds.
  int selectedCellCount() const override {
    std::int64_t count = 0;
    for (const QItemSelectionRange& range : Selection())
      count += static_cast<std::int64_t>(range.width()) * range.height();
    return static_cast<int>(std::min<std::int64_t>(count, std::numeric_limits<int>::max()));
  }
  QList<QAccessibleInterface*> selectedCells() const override {
    QList<QAccessibleInterface*> cells;
    for (const QItemSelectionRange& range : Selection())
      for (int row = range.top(); row <= range.bottom(); ++row)
        for (int column = range.left(); column <= range.right(); ++column) {
          if (cells.size() >= kKeptCells) return cells;
          cells.push_back(cellAt(row, column));
        }
    return cells;
  }
  int selectedColumnCount() const override { return static_cast<int>(selectedColumns().size()); }
  int selectedRowCount() const override { return static_cast<int>(selectedRows().size()); }
  QList<int> selectedColumns() const override {
    QList<int> columns;
    for (int column = 0; column < columnCount() && columns.size() < kKeptCells; ++column)
      if (isColumnSelected(column)) columns.push_back(column);
    return columns;
  }
  QList<int> selectedRows() const override {
    QList<int> rows;
    const int columns = columnCount();
    for (const QItemSelectionRange& range : Selection()) {
      // A range contributes its rows only if it spans the full width: with 5 columns, from column
      // 0 to column 4.
      if (columns == 0 || range.left() != 0 || range.right() != columns - 1) continue;
      for (int row = range.top(); row <= range.bottom() && rows.size() < kKeptCells; ++row) rows.push_back(row);
    }
    // Ranges come in the selection's own order, so the rows are sorted, which also brings
    // duplicates together for unique to drop.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
  }
  bool isColumnSelected(int column) const override {
    return View()->selectionModel() != nullptr &&
           View()->selectionModel()->isColumnSelected(column, View()->rootIndex());
  }
  bool isRowSelected(int row) const override {
    return View()->selectionModel() != nullptr && View()->selectionModel()->isRowSelected(row, View()->rootIndex());
  }
  // The grid decides what may be selected and how (a range, kept whole):
  // a reader follows its selection but does not make one.
  bool selectRow(int) override { return false; }
  bool selectColumn(int) override { return false; }
  bool unselectRow(int) override { return false; }
  bool unselectColumn(int) override { return false; }

  void modelChange(QAccessibleTableModelChangeEvent* event) override {
    // Cells read the model when asked: only rows and columns that came or
    // went move them, and then every kept cell is made anew.
    if (event->modelChangeType() != QAccessibleTableModelChangeEvent::DataChanged) Forget();
  }

 private:
  QAbstractItemModel* Model() const { return View()->model(); }
  // With no selection model an empty selection is returned, so callers simply loop zero times.
  QItemSelection Selection() const {
    return View()->selectionModel() != nullptr ? View()->selectionModel()->selection() : QItemSelection();
  }
  // Deletes the registered cells as well as the map entries; pointers handed out earlier are
  // invalid afterwards. Const because cellAt, itself const, has to make room.
  void Forget() const {
    for (const auto& [key, id] : cells_) QAccessible::deleteAccessibleInterface(id);
    cells_.clear();
  }

  mutable std::unordered_map<std::uint64_t, QAccessible::Id> cells_;
};

QAccessibleInterface* GridAccessibleFactory(const QString&, QObject* object) {
  // GridView has no meta-object of its own: the factory is asked under the
  // names of its bases, and answers for the view itself once.
  if (auto* view = dynamic_cast<GridView*>(object); view != nullptr && object->isWidgetType())
    return new GridTable(view);
  // Null tells Qt to go on to its other factories for this object.
  return nullptr;
}

}  // namespace

void InstallGridAccessibility() {
  // A static local is initialised once, so repeated calls install the factory a single time.
  static const bool installed = [] {
    QAccessible::installFactory(&GridAccessibleFactory);
    return true;
  }();
  (void)installed;
}

}  // namespace vcl
