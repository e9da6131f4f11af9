#include "vcl/stringgrid/stringgrid.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include <QHeaderView>

#include "vcl/cellstore/cellstore.h"
#include "vcl/stringgrid/gridview.h"
#include "vcl/stringgrid/keys.h"
#include "vcl/stringgrid/lists.h"
#include "vcl/stringgrid/measure.h"
#include "vcl/stringgrid/view.h"
#include "vcl/stringgrid/widest.h"

namespace vcl {

TStringGrid::TStringGrid(TWinControl* parent)
    : TWinControl(parent, new GridView),
      store_(std::make_unique<CellStore>()),
      widest_(std::make_unique<WidestTexts>()) {
  view_ = static_cast<GridView*>(Widget());
  view_->SetBeforePaint([this] { FontOnCanvas(); });
  store_->SetCols(5);
  store_->SetRows(5);
  model_ = new Model(*this);
  header_ = new Header(*this);
  delegate_ = new Delegate(*this);
  model_->setParent(view_);
  delegate_->setParent(view_);
  view_->SetHorizontalHeader(header_);
  view_->setModel(model_);
  view_->setItemDelegate(delegate_);
  view_->setTextElideMode(Qt::ElideNone);
  view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view_->setSelectionBehavior(QAbstractItemView::SelectItems);
  // Tab and Shift+Tab leave the grid for the next control, as everywhere in the window.
  view_->setTabKeyNavigation(false);
  view_->setDragEnabled(false);
  view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  view_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  view_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  view_->setLineWidth(1);
  header_->setDefaultSectionSize(defaultColWidth_ + 1);
  for (int col = 0; col < store_->Cols(); ++col) header_->resizeSection(col, defaultColWidth_ + 1);
  ApplyOptions();
  InstallGridKeys(*this);

  SetColor(clWindow);
  SetParentColor(false);
  Font().SetName("Tahoma");
  Font().SetHeight(-11);
  Font().SetCharset(ANSI_CHARSET);
  SetParentFont(false);
  ApplyAppearance();
  FixedRowsChanged();
}

// The view goes first, while the store it shows still exists.
TStringGrid::~TStringGrid() { delete view_; }

GridView* TStringGrid::View() const { return view_; }

void TStringGrid::ApplyColor() {
  if (view_ == nullptr) return;
  QPalette palette = view_->palette();
  palette.setColor(QPalette::Base, ToQColor(Color()));
  palette.setColor(QPalette::Window, ToQColor(clBtnFace));
  view_->setPalette(palette);
  view_->viewport()->update();
}

// The canvas is not given the font here: it gets it when the grid next draws
// (FontOnCanvas), so that until the grid is first drawn it measures in the
// default font of a new canvas.
void TStringGrid::ApplyFont() {
  if (view_ == nullptr) return;
  TWinControl::ApplyFont();
  const QFont font = CellFont(Font());
  view_->setFont(font);
  header_->setFont(font);
  view_->viewport()->update();
  header_->viewport()->update();
}

void TStringGrid::FontOnCanvas() { canvas_.Font().Assign(Font()); }

void TStringGrid::CheckRow(int row) const {
  if (row < 0 || row >= RowCount()) throw EInvalidGridOperation("Grid index out of range");
}

void TStringGrid::CheckCell(int col, int row) const {
  if (col < 0 || col >= ColCount()) throw EInvalidGridOperation("Grid index out of range");
  CheckRow(row);
}

int TStringGrid::ColCount() const { return store_->Cols(); }

void TStringGrid::SetColCount(int count) {
  if (count < 1) count = 1;
  const int old = store_->Cols();
  if (count == old) return;
  if (count > old) {
    model_->beginInsertColumns({}, old, count - 1);
    store_->SetCols(count);
    model_->endInsertColumns();
    for (int col = old; col < count; ++col) header_->resizeSection(col, defaultColWidth_ + 1);
  } else {
    model_->beginRemoveColumns({}, count, old - 1);
    store_->SetCols(count);
    model_->endRemoveColumns();
    colLists_.resize(std::min(colLists_.size(), static_cast<std::size_t>(count)));
  }
}

int TStringGrid::RowCount() const { return store_->Rows(); }

void TStringGrid::SetRowCapacity(int capacity) { rowCapacity_ = std::clamp(capacity, 1, MaxRowCount); }

void TStringGrid::SetRowCount(int count) {
  if (count < 1) count = 1;
  if (count == store_->Rows()) return;
  if (count > rowCapacity_)
    throw EInvalidGridOperation("A grid holds at most " + std::to_string(rowCapacity_) + " rows");
  if (count <= fixedRows_) SetFixedRows(count - 1);
  const int old = store_->Rows();
  if (count > old) {
    // Qt cannot recover from an allocation that fails while it takes in new
    // rows, so the memory that growing needs is made sure of first: the
    // store's, and some room for Qt's own work (the view keeps nothing per row).
    store_->ReserveRows(count);
    void* room = std::malloc(std::size_t{4} << 20);
    if (room == nullptr) throw EOutOfMemory();
    std::free(room);
    model_->beginInsertRows({}, old - fixedRows_, count - fixedRows_ - 1);
    store_->SetRows(count);
    model_->endInsertRows();
  } else {
    model_->beginRemoveRows({}, count - fixedRows_, old - fixedRows_ - 1);
    store_->SetRows(count);
    model_->endRemoveRows();
    std::erase_if(rowHeights_, [count](const auto& entry) { return entry.first >= count; });
    for (std::size_t i = 0; i < rowLists_.size(); ++i) {
      if (rowLists_[i]->Row() >= count && rowLists_[i]->UpdateCount() == 0) {
        rowLists_[i]->Retarget(0);
        listRows_[i] = 0;
      }
    }
  }
  ApplyRowHeights();
}

void TStringGrid::SetFixedRows(int count) {
  if (count < 0 || count >= RowCount()) throw EInvalidGridOperation("Fixed row count must be less than row count");
  if (count == fixedRows_) return;
  model_->beginResetModel();
  fixedRows_ = count;
  model_->endResetModel();
  FixedRowsChanged();
}

void TStringGrid::FixedRowsChanged() {
  header_->setVisible(fixedRows_ > 0);
  ApplyRowHeights();
}

void TStringGrid::SwapCells(TStringGrid& from) {
  model_->beginResetModel();
  from.model_->beginResetModel();
  std::swap(store_, from.store_);
  std::swap(widest_, from.widest_);
  std::swap(fixedRows_, from.fixedRows_);
  std::swap(rowHeights_, from.rowHeights_);
  for (TStringGrid* grid : {this, &from}) {
    grid->dirtyFirst_ = 0;
    grid->dirtyLast_ = -1;
    for (std::size_t i = 0; i < grid->rowLists_.size(); ++i) {
      if (grid->rowLists_[i]->Row() >= grid->RowCount() && grid->rowLists_[i]->UpdateCount() == 0) {
        grid->rowLists_[i]->Retarget(0);
        grid->listRows_[i] = 0;
      }
    }
    grid->colLists_.resize(std::min(grid->colLists_.size(), static_cast<std::size_t>(grid->ColCount())));
  }
  from.model_->endResetModel();
  model_->endResetModel();
  for (TStringGrid* grid : {this, &from}) {
    for (int col = 0; col < grid->ColCount(); ++col) grid->header_->resizeSection(col, grid->defaultColWidth_ + 1);
    grid->FixedRowsChanged();
  }
}

void TStringGrid::SetFixedCols(int count) {
  if (count != 0) throw EInvalidGridOperation("Fixed columns are not supported");
}

AnsiString TStringGrid::Cells(int col, int row) const { return AnsiString(CellText(col, row)); }

std::string_view TStringGrid::CellText(int col, int row) const {
  if (col < 0 || col >= store_->Cols() || row < 0 || row >= store_->Rows()) return {};
  return store_->Cell(col, row);
}

void TStringGrid::SetCells(int col, int row, std::string_view text) {
  if (col < 0 || col >= store_->Cols() || row < 0 || row >= store_->Rows())
    throw EInvalidGridOperation("Grid index out of range");
  store_->Set(col, row, text);
  InvalidateRows(row, row);
}

TStrings& TStringGrid::Rows(int row) {
  CheckRow(row);
  if (lastRowList_ != nullptr && lastRowList_->Row() == row) return *lastRowList_;
  lastRowList_ = &FindRowList(row);
  return *lastRowList_;
}

TStringGrid::RowList& TStringGrid::FindRowList(int row) {
  // listRows_[i] is the row of rowLists_[i], side by side for a quick scan.
  const auto found = std::find(listRows_.begin(), listRows_.end(), row);
  if (found != listRows_.end()) return *rowLists_[static_cast<std::size_t>(found - listRows_.begin())];
  constexpr std::size_t kPool = 16;
  if (rowLists_.size() < kPool) return NewRowList(row);
  // Reuse the longest-unused list that is not in an update; grow when all are.
  for (std::size_t tries = 0; tries < rowLists_.size(); ++tries) {
    const std::size_t index = nextRowList_;
    nextRowList_ = (nextRowList_ + 1) % rowLists_.size();
    if (rowLists_[index]->UpdateCount() == 0) {
      rowLists_[index]->Retarget(row);
      listRows_[index] = row;
      return *rowLists_[index];
    }
  }
  return NewRowList(row);
}

TStringGrid::RowList& TStringGrid::NewRowList(int row) {
  rowLists_.push_back(std::make_unique<RowList>(*this, row));
  listRows_.push_back(row);
  return *rowLists_.back();
}

TStrings& TStringGrid::Cols(int col) {
  CheckCell(col, 0);
  if (colLists_.size() <= static_cast<std::size_t>(col)) colLists_.resize(static_cast<std::size_t>(col) + 1);
  auto& list = colLists_[static_cast<std::size_t>(col)];
  if (!list) list = std::make_unique<ColList>(*this, col);
  return *list;
}

int TStringGrid::ColWidths(int col) const {
  if (col < 0 || col >= ColCount()) throw EInvalidGridOperation("Grid index out of range");
  return header_->sectionSize(col) - 1;
}

void TStringGrid::SetColWidths(int col, int width) {
  if (col < 0 || col >= ColCount()) throw EInvalidGridOperation("Grid index out of range");
  header_->resizeSection(col, std::max(width, 0) + 1);
}

int TStringGrid::RowHeights(int row) const {
  CheckRow(row);
  const auto it = std::lower_bound(rowHeights_.begin(), rowHeights_.end(), std::pair{row, INT_MIN});
  return it != rowHeights_.end() && it->first == row ? it->second : defaultRowHeight_;
}

void TStringGrid::SetRowHeights(int row, int height) {
  CheckRow(row);
  height = std::max(height, 0);
  const auto it = std::lower_bound(rowHeights_.begin(), rowHeights_.end(), std::pair{row, INT_MIN});
  if (it != rowHeights_.end() && it->first == row) {
    it->second = height;
  } else {
    rowHeights_.insert(it, {row, height});
  }
  if (row < fixedRows_) {
    view_->updateGeometries();
    header_->viewport()->update();
  } else {
    ApplyRowHeights();
  }
}

void TStringGrid::SetDefaultColWidth(int width) {
  width = std::max(width, 0);
  if (width == defaultColWidth_) return;
  defaultColWidth_ = width;
  header_->setDefaultSectionSize(width + 1);
  for (int col = 0; col < ColCount(); ++col) header_->resizeSection(col, width + 1);
}

void TStringGrid::SetDefaultRowHeight(int height) {
  height = std::max(height, 0);
  if (height == defaultRowHeight_) return;
  defaultRowHeight_ = height;
  rowHeights_.clear();
  ApplyRowHeights();
}

// Puts the heights of the rows below the fixed ones onto the view's rows and
// sizes the header to the fixed rows.
void TStringGrid::ApplyRowHeights() {
  std::vector<std::pair<int, int>> others;
  for (const auto& [row, height] : rowHeights_)
    if (row >= fixedRows_) others.emplace_back(row - fixedRows_, height + 1);
  view_->SetRowSizes(defaultRowHeight_ + 1, std::move(others));
  header_->viewport()->update();
}

void TStringGrid::SetOptions(TGridOptions options) {
  options_ = options;
  ApplyOptions();
}

void TStringGrid::ApplyOptions() {
  view_->setSelectionMode((options_ & goRangeSelect) != 0 ? QAbstractItemView::ContiguousSelection
                                                          : QAbstractItemView::SingleSelection);
  header_->setSectionResizeMode((options_ & goColSizing) != 0 ? QHeaderView::Interactive : QHeaderView::Fixed);
  view_->viewport()->update();
  header_->viewport()->update();
}

// Writes only note which rows changed. The views are told once, when control
// returns to the event loop, in one announcement over every row written since
// (Model::RowsWritten), and each repaints what it shows of them: writing a
// million cells costs a million comparisons rather than a million
// announcements.
void TStringGrid::InvalidateRows(int first, int last) {
  if (dirtyFirst_ <= dirtyLast_) {
    dirtyFirst_ = std::min(dirtyFirst_, first);
    dirtyLast_ = std::max(dirtyLast_, last);
    return;
  }
  dirtyFirst_ = first;
  dirtyLast_ = last;
  // Queued on the view, so it is dropped if the view goes first.
  QMetaObject::invokeMethod(
      view_, [this] { AnnounceDirtyRows(); }, Qt::QueuedConnection);
}

// Rows dropped since they were written are left out.
void TStringGrid::AnnounceDirtyRows() {
  const int first = dirtyFirst_;
  const int last = std::min(dirtyLast_, RowCount() - 1);
  dirtyFirst_ = 0;
  dirtyLast_ = -1;
  if (first <= last) model_->RowsWritten(first, last);
}

}  // namespace vcl
