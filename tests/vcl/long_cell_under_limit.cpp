// Loads a data file into a shown grid as the main form does, with the address
// space limited to what the process holds already plus a budget, then draws
// the grid, scrolls it across and down and back, fits its columns again and
// checks that the cells are as the file has them. Exit status: 0 all done,
// 2 "Out of memory" while loading, 3 another failure, 4 a grid that holds
// something else, 5 a load whose resident memory grew by more than the most
// given, 65 a limit that could not be set. Dying by a signal is the fault it
// looks for.
//
//   long_cell_under_limit <file> <lines> <long field's length> <budget in KiB>
//                         [<most resident growth of the load in KiB>]
//
// A budget of 0 sets no limit on the address space (under one, the load keeps
// to few threads).
// The file's first data line has the long field in its "Open" column, every
// byte '7'.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QScrollBar>

#include "datagrid/columnwidths.h"
#include "datagrid/layout.h"
#include "datagrid/loader.h"
#include "rtl/parallel.h"
#include "vcl/forms.h"
#include "vcl/stdctrls.h"
#include "vcl/stringgrid/gridview.h"
#include "vcl/stringgrid/stringgrid.h"
#include "vcl/threads.h"

namespace {

std::size_t AddressSpace() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::size_t StatusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) << 10;
  return 0;
}

void Draw(vcl::GridView& view) {
  view.viewport()->repaint();
  view.horizontalHeader()->viewport()->repaint();
  QApplication::processEvents();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 64;
  const std::string file = argv[1];
  const int lines = std::atoi(argv[2]);
  const std::size_t length = std::strtoull(argv[3], nullptr, 10);
  const std::size_t budget = std::strtoull(argv[4], nullptr, 10) << 10;
  QApplication app(argc, argv);
  vcl::TForm host{nullptr};
  // Low enough that Qt's painter fills no area on threads of its own: one it
  // cannot start under the limit is another fault than the one looked for
  // here (the painter waits for it forever).
  host.SetBounds(0, 0, 800, 90);
  vcl::TStringGrid grid(&host);
  grid.SetBounds(0, 0, 780, 84);
  vcl::TLabel numRows(&host);
  layout::ConfigureDataGrid(grid);
  host.Widget()->show();
  vcl::GridView& view = *grid.View();
  Draw(view);
  // The load's threads start before the limit, as they would have in a
  // program that has loaded before.
  rtl::ParallelFor(
      rtl::HardwareThreads(), [](std::size_t) {}, rtl::HardwareThreads());
  // Qt's own pool kept as the program keeps it when started under a limit:
  // a thread of it that expired and cannot start again under this one would
  // leave the painter waiting for it.
  vcl::HoldToolkitThreads();

  const std::size_t mostGrowth = argc > 5 ? std::strtoull(argv[5], nullptr, 10) << 10 : 0;
  const rlimit space{AddressSpace() + budget, RLIM_INFINITY};
  if (budget > 0 && ::setrlimit(RLIMIT_AS, &space) != 0) return 65;
  const std::size_t residentBefore = StatusBytes("VmRSS");
  try {
    LoadDataFile(grid, numRows, file);
    const std::size_t growth = StatusBytes("VmHWM") - std::min(residentBefore, StatusBytes("VmHWM"));
    if (mostGrowth > 0 && growth > mostGrowth) {
      std::fprintf(stderr, "the load's resident memory grew by %zu KiB\n", growth >> 10);
      return 5;
    }
    Draw(view);
    view.horizontalScrollBar()->setValue(view.horizontalScrollBar()->maximum());
    Draw(view);
    view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
    Draw(view);
    view.verticalScrollBar()->setValue(0);
    view.horizontalScrollBar()->setValue(0);
    Draw(view);
    // Fitted again, in the grid's font now that it has drawn.
    FitColumnWidths(grid);
    Draw(view);
  } catch (const vcl::EOutOfMemory&) {
    return 2;
  } catch (const vcl::Exception& e) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return 3;
  }
  const std::string_view cell = grid.CellText(2, 1);
  const bool whole = grid.RowCount() == lines && cell.size() == length &&
                     cell.find_first_not_of('7') == std::string_view::npos && grid.CellText(2, 2) == "100.25" &&
                     grid.ColWidths(2) > 64 && grid.ColWidths(2) < (1 << 20);
  if (!whole)
    std::fprintf(stderr, "rows %d, long cell %zu bytes, width %d\n", grid.RowCount(), cell.size(), grid.ColWidths(2));
  return whole ? 0 : 4;
}
