// Loads a data file into a grid as the main form does, with the address
// space limited to what the process holds already plus a budget, and checks
// what the grid shows. Exit status: 0 loaded whole, 2 "Out of memory" with
// the rows that were loaded whole and the rest empty, 3 another failure, 4 a
// grid that shows something else, 65 a limit that could not be set, 66 no
// unprivileged user to become, 67 a file that user cannot read. Dying by a
// signal is the fault it looks for.
//
//   load_under_limit <file> <lines> <budget in KiB> [<thread limit>]
//
// The superuser is held to no thread limit, so with one, started as root, the
// helper first becomes the unprivileged user "nobody" (65534 where the system
// names none), before anything else runs; the file, the helper and what it
// loads must then be readable by that user. The result is the exit status,
// which reaches the parent whoever the child is.

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <QApplication>

#include "datagrid/layout.h"
#include "datagrid/loader.h"
#include "vcl/forms.h"
#include "vcl/stdctrls.h"
#include "vcl/stringgrid/stringgrid.h"

namespace {

std::size_t AddressSpace() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Rows are whole and numbered, or empty.
bool RowsWholeOrEmpty(const vcl::TStringGrid& grid, bool allWhole) {
  for (int r = 1; r < grid.RowCount(); ++r) {
    const bool whole = grid.CellText(0, r) == std::to_string(r) && !grid.CellText(6, r).empty();
    bool empty = true;
    for (int c = 0; c < grid.ColCount(); ++c) empty = empty && grid.CellText(c, r).empty();
    if (!whole && (allWhole || !empty)) return false;
  }
  return true;
}

// Gives up the superuser's rights for good: the supplementary groups, the
// group and then the user (only the superuser may change the first two), all
// of real, effective and saved ids. True when the process runs unprivileged.
bool BecomeUnprivileged() {
  if (::geteuid() != 0) return true;
  uid_t uid = 65534;
  gid_t gid = 65534;
  if (const passwd* nobody = ::getpwnam("nobody")) {
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
  }
  if (uid == 0 || ::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return false;
  return ::geteuid() == uid && ::getuid() == uid && ::setuid(0) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 64;
  const std::string file = argv[1];
  const int lines = std::atoi(argv[2]);
  const std::size_t budget = std::strtoull(argv[3], nullptr, 10) << 10;
  if (argc > 4) {
    if (!BecomeUnprivileged()) return 66;
    if (::access(file.c_str(), R_OK) != 0) {
      std::fprintf(stderr, "user %u cannot read %s\n", static_cast<unsigned>(::getuid()), file.c_str());
      return 67;
    }
  }
  QApplication app(argc, argv);
  vcl::TForm host{nullptr};
  vcl::TStringGrid grid(&host);
  vcl::TLabel numRows(&host);
  layout::ConfigureDataGrid(grid);
  numRows.SetCaption("222");

  const rlimit space{AddressSpace() + budget, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_AS, &space) != 0) return 65;
  if (argc > 4) {
    const rlim_t threads = std::strtoull(argv[4], nullptr, 10);
    const rlimit nproc{threads, threads};
    if (::setrlimit(RLIMIT_NPROC, &nproc) != 0) return 65;
  }
  try {
    LoadDataFile(grid, numRows, file);
  } catch (const vcl::EOutOfMemory&) {
    // Either nothing changed, or the count and label are the file's and the
    // rows loaded are whole.
    const bool untouched = grid.RowCount() == 5 && numRows.Caption() == "222";
    const bool counted = grid.RowCount() == lines && numRows.Caption() == std::to_string(lines - 1);
    return (untouched || counted) && RowsWholeOrEmpty(grid, false) ? 2 : 4;
  } catch (const vcl::Exception& e) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return 3;
  }
  const bool whole = grid.RowCount() == lines && numRows.Caption() == std::to_string(lines - 1) &&
                     grid.Cells(0, 0) == "Row #" && RowsWholeOrEmpty(grid, true) && grid.ColWidths(1) > 64;
  return whole ? 0 : 4;
}
