// compare_ours <data.csv> <model.md> [<results.tsv>]
// COMPARE_CHART=<file.png> compare_ours <data.csv> <model.md>
//
// One measured run of the program's own work, for bench/compare: the real main
// window is created (offscreen) in a scratch working directory whose qqqq.md is
// the given model and whose qqqq.csv holds only the data file's heading line, so
// that start-up opens the model through the class registry and the plugin.
// Then, each timed on a steady clock:
//   load  LoadDataFile of the data file into the window's grid;
//   fire  one click of "Fire Model".
// Prints "rows=<n> load_s=<seconds> fire_s=<seconds>" on one line, with the
// resident bytes the load added, a row (kept_b_row), and the process's memory
// on large pages after the load (huge_mb). With a third
// argument, writes the three result cells of every data row there as
// "output<TAB>signal<TAB>equity" lines. Peak memory is measured by the caller.
// With COMPARE_CHART set, the equity chart is opened after the fire (Ctrl+E's
// way), timed to its first paint as chart_s, and a picture of it written to
// that file.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include <QApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QTimer>

#include "app/apartment.h"
#include "app/equitychart.h"
#include "app/mainform.h"
#include "datagrid/layout.h"
#include "datagrid/loader.h"
#include "model/modelserver.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// A "<key> <n> kB" line's n from a file in /proc; 0 without one.
long Status(const char* file, const std::string& key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return 0;
}

std::string HeadingLine(const fs::path& dataFile) {
  std::ifstream in(dataFile, std::ios::binary);
  std::string heading;
  if (!in || !std::getline(in, heading)) throw std::runtime_error("cannot read the data file " + dataFile.string());
  return heading + "\n";
}

// Any box the program raises would wait for a user forever: close it and
// remember its text so that the run fails with it.
class BoxCloser {
 public:
  BoxCloser() {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      QWidget* box = QApplication::activeModalWidget();
      if (box == nullptr) return;
      if (auto* message = qobject_cast<QMessageBox*>(box))
        seen_ += message->text().toStdString() + "\n";
      else
        seen_ += "an unexpected modal window\n";
      box->close();
    });
    timer_.start(20);
  }
  const std::string& Seen() const { return seen_; }

 private:
  QTimer timer_;
  std::string seen_;
};

// Opens the equity chart of the fired grid and paints it once; its picture
// goes to `picture`. Gives the seconds that took.
double OpenChart(const fs::path& picture) {
  const auto start = Clock::now();
  Form1->ShowEquityChart();
  EquityChart& chart = *Form1->EquityChartWindow();
  QApplication::processEvents();  // laid out at its size, and brought down to it
  const QPixmap shot = chart.grab();
  const double seconds = Seconds(start, Clock::now());
  if (!shot.save(QString::fromStdString(picture.string())))
    throw std::runtime_error("cannot write " + picture.string());
  return seconds;
}

int Run(const fs::path& dataFile, const fs::path& modelFile, const fs::path& resultsFile) {
  const testing_support::ScratchDirectory scratch("compare_ours");
  const fs::path& work = scratch.Path();
  fs::copy_file(modelFile, work / "qqqq.md");
  std::ofstream(work / "qqqq.csv", std::ios::binary) << HeadingLine(dataFile);
  fs::current_path(work);

  BoxCloser boxes;
  int status = 0;
  {
    vcl::TApplication application;
    vcl::InitProc = EnterAutomationApartment;
    vcl::Application->Initialize();
    vcl::Application->AddFinalization([] { ModelServer.Clear(); });
    vcl::Application->CreateForm(Form1);
    if (!boxes.Seen().empty() || !Form1->cmdFireVelvorn->Enabled())
      throw std::runtime_error("the model did not open: " + boxes.Seen());

    const long before = Status("/proc/self/status", "VmRSS:");
    const auto start = Clock::now();
    LoadDataFile(*Form1->StringGrid1, *Form1->lblNumRows, dataFile.string());
    const auto loaded = Clock::now();
    const long kept = Status("/proc/self/status", "VmRSS:") - before;
    const long huge = Status("/proc/self/smaps_rollup", "AnonHugePages:");
    Form1->cmdFireVelvornClick(Form1->cmdFireVelvorn);
    const auto fired = Clock::now();
    if (!boxes.Seen().empty()) throw std::runtime_error("a box was shown: " + boxes.Seen());

    vcl::TStringGrid& grid = *Form1->StringGrid1;
    const int rows = grid.RowCount() - 1;
    std::printf("rows=%d load_s=%.6f fire_s=%.6f kept_b_row=%.2f huge_mb=%ld", rows, Seconds(start, loaded),
                Seconds(loaded, fired), 1024.0 * static_cast<double>(kept) / std::max(rows, 1), huge >> 10);
    if (const char* picture = std::getenv("COMPARE_CHART"); picture != nullptr && *picture != '\0')
      std::printf(" chart_s=%.6f", OpenChart(fs::absolute(picture)));
    std::printf("\n");

    if (!resultsFile.empty()) {
      std::ofstream out(resultsFile, std::ios::binary);
      for (int r = 1; r <= rows; ++r)
        out << grid.Cells(layout::kOutputColumn, r) << '\t' << grid.Cells(layout::kSignalColumn, r) << '\t'
            << grid.Cells(layout::kEquityColumn, r) << '\n';
      if (!out.flush()) {
        std::fprintf(stderr, "compare_ours: cannot write %s\n", resultsFile.c_str());
        status = 1;
      }
    }
  }  // windows destroyed, server released, runtime uninitialised
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: compare_ours <data.csv> <model.md> [<results.tsv>]\n");
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (std::getenv("OLE_CLASS_REGISTRY") == nullptr) setenv("OLE_CLASS_REGISTRY", BUILD_REGISTRY, 1);
  int qtArgc = 1;
  QApplication qt(qtArgc, argv);
  try {
    const fs::path results = argc == 4 ? fs::absolute(argv[3]) : fs::path();
    return Run(fs::absolute(argv[1]), fs::absolute(argv[2]), results);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "compare_ours: %s\n", failure.what());
    return 1;
  }
}
