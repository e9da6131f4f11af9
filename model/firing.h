#pragma once
// Firing the model: one Predict call over every data row of the grid, the
// results written back into its result columns (grid/layout.h).

namespace vcl {
class TStringGrid;
}

// The body of the "Fire Model" button's click. Reads the model's inputs from
// the grid columns whose headings equal the input names, sends all data rows
// to the server in one Predict call through ModelServer, and writes the output
// (or "*" for the missing-value marker), the "Long"/"Short" signal (empty text
// for any other signal) and the equity (empty text when the grid has no "Open"
// column) of every row the server answers for. Any failure is raised; the
// grid is not written before Predict has returned.
void FireModel(vcl::TStringGrid& grid);
