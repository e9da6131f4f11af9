#pragma once
// The rows written through the grid's row lists, line after line: each line
// cut by SplitDelimited into its row's list, then the headings and the row
// numbers. For an empty file, and for a grid too narrow for the headings,
// where this stops with the failure of the first heading beyond it.

#include <string_view>

#include "datagrid/loader.h"

namespace vcl {
class TStringGrid;
class TLabel;
}  // namespace vcl

namespace load {

void LoadLineByLine(vcl::TStringGrid& grid, vcl::TLabel& numRows, std::string_view text, const LoadProgress& progress);

}  // namespace load
