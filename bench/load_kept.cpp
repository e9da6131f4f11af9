// load_kept <data.csv> [--opened]
//
// Loads a data file into a grid set up as the main form's (offscreen, not
// shown), as the start-up does (with --opened, as a file the user opens, its
// quoted fields read and its columns counted), and prints on one line the rows, the load's
// wall time and what the process keeps afterwards beyond what it held with an
// empty grid, in bytes per row, with its peak: "rows=<n> load_s=<seconds>
// kept_per_row=<bytes> peak_per_row=<bytes>". Peak and kept are the resident
// set (/proc/self/status), so they include the file's pages only while it is
// read.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <QApplication>

#include "datagrid/layout.h"
#include "datagrid/loader.h"
#include "vcl/forms.h"
#include "vcl/stdctrls.h"
#include "vcl/stringgrid/stringgrid.h"

namespace {

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
double StatusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) * 1024.0;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: load_kept <data.csv> [--opened]\n");
    return 64;
  }
  QApplication app(argc, argv);
  vcl::TForm host{nullptr};
  vcl::TStringGrid grid(&host);
  vcl::TLabel numRows(&host);
  layout::ConfigureDataGrid(grid);
  const double before = StatusBytes("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  try {
    const bool opened = argc > 2 && std::string(argv[2]) == "--opened";
    LoadDataFile(grid, numRows, argv[1], {}, opened ? FileKind::kOpened : FileKind::kStartUp);
  } catch (const vcl::Exception& e) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return 1;
  }
  QApplication::processEvents();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rows = grid.RowCount();
  std::printf("rows=%d cols=%d load_s=%.4f kept_per_row=%.1f peak_per_row=%.1f\n", grid.RowCount(), grid.ColCount(),
              seconds, (StatusBytes("VmRSS") - before) / rows, (StatusBytes("VmHWM") - before) / rows);
  return 0;
}
