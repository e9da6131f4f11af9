#pragma once
// What the string grid does with the keyboard beyond the item view's own
// moving and selecting: the copy keys (Ctrl+C, Ctrl+Insert) put the selected
// cells on the clipboard as tab-separated lines, and typed text does nothing
// (the item view would search the cells for it and move there). A selection
// too large to copy is refused with a message, and so is one that memory
// cannot hold.

#include <cstddef>

#include "rtl/sysutils.h"
#include "vcl/system.h"

namespace vcl {

class TStringGrid;

// A rectangle of cells in grid coordinates (fixed rows counted), corners
// included.
struct TGridRect {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
};

// The cells of range as a spreadsheet takes them from the clipboard: rows
// joined by "\n", the cells of a row by "\t", no line break after the last.
// A cell holding a tab, a line break or a leading quote is quoted, with its
// quotes doubled, so that it stays one cell; a single cell is its text alone.
AnsiString SelectionText(const TStringGrid& grid, const TGridRect& range);
// The length in bytes of SelectionText(grid, range), found without making it.
std::size_t SelectionTextSize(const TStringGrid& grid, const TGridRect& range);

// The copy keys refuse, in a box, a selection whose text is longer than this:
// the clipboard takes it as wide characters, and the window system copies it
// again, so that copying costs several times the text's size.
inline constexpr std::size_t kCopyLimit = std::size_t{256} << 20;

// The selected cells, or the current cell when nothing is selected; false
// when the grid has neither.
bool SelectedRange(const TStringGrid& grid, TGridRect& range);

// What the copy keys do: the selected cells (SelectedRange) onto the
// clipboard as SelectionText gives them; nothing when there are none.
void CopySelection(const TStringGrid& grid);

// Gives the grid's view these keys; the grid calls it once, on creation.
void InstallGridKeys(TStringGrid& grid);

}  // namespace vcl
