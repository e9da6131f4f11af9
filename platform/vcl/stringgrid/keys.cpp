/*
 * Copies the selected cells to the clipboard as text and keeps typed characters from starting a
 * search in the view. The filter set by InstallGridKeys hands the copy key to CopySelection, which
 * gets the cells from SelectedRange, checks the length with SelectionTextSize and then builds the
 * text with SelectionText. Columns are parted by tabs and rows by newlines, and the two text
 * functions must follow the same rules for the length to be right. Ranges are in grid rows, which
 * count the fixed rows that the view leaves out.
 */
#include "vcl/stringgrid/keys.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QKeySequence>

#include <algorithm>
#include <new>
#include <string>

#include "vcl/dialogs.h"
#include "vcl/forms.h"
#include "vcl/qtext.h"
#include "vcl/stringgrid/gridview.h"
#include "vcl/stringgrid/stringgrid.h"

namespace vcl {

namespace {

// A tab or line break would be taken for a separator, and a leading quote for the start of a
// quoted cell. A quote further in, as in 5" pipe, needs nothing.
bool NeedsQuotes(std::string_view text) {
  return text.find_first_of("\t\n\r") != std::string_view::npos || (!text.empty() && text.front() == '"');
}

void AppendCell(AnsiString& out, std::string_view text) {
  if (!NeedsQuotes(text)) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    // Quotes inside a quoted cell are doubled, so "a" is written as """a""".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Watches the grid's view for the keys it handles itself.
class GridKeys : public QObject {
 public:
  GridKeys(TStringGrid& grid, QObject* parent) : QObject(parent), grid_(grid) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::InputMethod) return true;  // committed text would search too
    if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->matches(QKeySequence::Copy)) {
      CopySelection(grid_);
      return true;
    }
    // Shift is not counted as a modifier here, because a capital letter is typed text too.
    const bool modified = (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) != 0;
    const QString text = key->text();
    // Printable text, Space included, would only start a search: drop it.
    // Tab, Return, Escape and Backspace are not printable and pass on.
    return !modified && !text.isEmpty() && text.front().isPrint();
  }

 private:
  // Not owned: the grid has to outlive the view's key events.
  TStringGrid& grid_;
};

}  // namespace

// Counts the bytes SelectionText would produce without building them, so a selection that is too
// large is refused before memory is taken for it. Four one-letter cells in two rows give 3 + 1 + 3
// = 7.
std::size_t SelectionTextSize(const TStringGrid& grid, const TGridRect& range) {
  const int left = std::max(range.Left, 0);
  const int right = std::min(range.Right, grid.ColCount() - 1);
  const int top = std::max(range.Top, 0);
  const int bottom = std::min(range.Bottom, grid.RowCount() - 1);
  if (left > right || top > bottom) return 0;
  if (left == right && top == bottom) return grid.CellText(left, top).size();
  std::size_t size = 0;
  for (int row = top; row <= bottom; ++row) {
    size += row != top ? 1 : 0;
    for (int col = left; col <= right; ++col) {
      const std::string_view text = grid.CellText(col, row);
      size += (col != left ? 1 : 0) + text.size();
      // Two enclosing quotes and one more for each quote inside: "a" has 3 bytes and counts 3 + 2
      // + 2 = 7, as AppendCell writes it.
      if (NeedsQuotes(text)) size += 2 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '"'));
    }
  }
  return size;
}

AnsiString SelectionText(const TStringGrid& grid, const TGridRect& range) {
  const int left = std::max(range.Left, 0);
  const int right = std::min(range.Right, grid.ColCount() - 1);
  const int top = std::max(range.Top, 0);
  const int bottom = std::min(range.Bottom, grid.RowCount() - 1);
  // A single cell is copied as it stands, without quoting, even if it holds tabs or line breaks;
  // SelectionTextSize makes the same exception.
  if (left == right && top == bottom) return AnsiString(grid.CellText(left, top));
  AnsiString out;
  for (int row = top; row <= bottom; ++row) {
    if (row != top) out += '\n';
    for (int col = left; col <= right; ++col) {
      if (col != left) out += '\t';
      AppendCell(out, grid.CellText(col, row));
    }
  }
  return out;
}

namespace {

// A failure is reported in a box, as any failure of the program's own handlers is.
void Report(const Exception& failure) {
  // Falls back to a plain message box when there is no Application to handle the failure.
  if (Application != nullptr) {
    Application->HandleException(failure);
  } else {
    MessageDlg(failure.Message(), mtError, {mbOK}, 0);
  }
}

}  // namespace

// Leaves the clipboard as it was when there is nothing to copy or a failure is reported. Failures
// end here instead of passing through Qt's event handling, from which this is called.
void CopySelection(const TStringGrid& grid) {
  TGridRect range;
  if (!SelectedRange(grid, range)) return;
  try {
    const std::size_t size = SelectionTextSize(grid, range);
    if (size > kCopyLimit) {
      throw EInvalidGridOperation("Cannot copy the selected cells: their text is " + std::to_string(size) +
                                  " bytes, more than the " + std::to_string(kCopyLimit) +
                                  " that can be copied at once");
    }
    // The same reading of bytes as characters as the cells are drawn with.
    QGuiApplication::clipboard()->setText(ToQString(SelectionText(grid, range)));
  } catch (const std::bad_alloc&) {
    Report(EOutOfMemory());
  } catch (const Exception& failure) {
    Report(failure);
  }
}

// Gives the smallest rectangle around the selected parts, in grid rows, or the current cell if
// nothing is selected. Cells between separate parts are included: with one fixed row, view rows 0
// to 1 of column 0 and row 4 of column 2 give columns 0 to 2, rows 1 to 5. On false, `range` is
// left untouched.
bool SelectedRange(const TStringGrid& grid, TGridRect& range) {
  const GridView* view = grid.View();
  const QItemSelectionModel* selection = view->selectionModel();
  if (selection == nullptr) return false;
  // The view holds the rows below the fixed ones.
  const int fixed = grid.FixedRows();
  const QItemSelection ranges = selection->selection();
  if (ranges.isEmpty()) {
    const QModelIndex current = view->currentIndex();
    if (!current.isValid()) return false;
    range = {current.column(), current.row() + fixed, current.column(), current.row() + fixed};
    return true;
  }
  range = {ranges.front().left(), ranges.front().top() + fixed, ranges.front().right(),
           ranges.front().bottom() + fixed};
  for (const QItemSelectionRange& part : ranges) {
    range.Left = std::min(range.Left, part.left());
    range.Top = std::min(range.Top, part.top() + fixed);
    range.Right = std::max(range.Right, part.right());
    range.Bottom = std::max(range.Bottom, part.bottom() + fixed);
  }
  return true;
}

void InstallGridKeys(TStringGrid& grid) {
  GridView* view = grid.View();
  // The view is the filter's parent and deletes it, so nothing has to be removed by hand.
  view->installEventFilter(new GridKeys(grid, view));
}

}  // namespace vcl
