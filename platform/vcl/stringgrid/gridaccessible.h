#pragma once
// What assistive technology sees of the grid's item view: a table of the
// model's rows and columns, headed by the column header's texts, whose cells
// give their text, place, selection and focus. Cells are made when asked for
// and read the model each time, so a grid of millions of rows costs nothing
// until a reader walks it, and then only the cells it visits (a bounded
// number, forgotten when the model changes or the bound is reached). Nothing
// is installed until the first grid view is made.

namespace vcl {

// Installs the factory that gives every GridView its table interface; once.
void InstallGridAccessibility();

}  // namespace vcl
