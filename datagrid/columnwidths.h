#pragma once
// Fitting the data grid's columns to their texts, after a load and after firing.

namespace vcl {
class TStringGrid;
}

// Sets each column of grid to its widest cell text plus 7 pixels, measured on
// the grid's canvas; a column whose cells are all empty keeps its width.
void FitColumnWidths(vcl::TStringGrid& grid);
