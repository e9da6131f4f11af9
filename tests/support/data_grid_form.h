#pragma once
// The data grid and its row count's label as the main form holds them, on a
// form that is never shown: what loading, saving and reading a data file
// need, for tests, fuzz targets and benchmarks.

#include "datagrid/layout.h"
#include "vcl/forms.h"
#include "vcl/stdctrls.h"
#include "vcl/stringgrid/stringgrid.h"

namespace testing_support {

struct DataGridForm {
  DataGridForm() : grid(&host), numRows(&host) { layout::ConfigureDataGrid(grid); }
  vcl::TForm host{nullptr};  // holds the controls; never shown
  vcl::TStringGrid grid;
  vcl::TLabel numRows;
};

}  // namespace testing_support
