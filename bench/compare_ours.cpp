// compare_ours <data.csv> <model.md> [<results.tsv>] [--save <out.csv>] [--reopen]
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
// With --save, the fired grid is then saved there through the window's "Save
// results as..." (save_s=). With --reopen, the data file is then opened once
// more through "Open data file...", into the full grid (reopen_s=), and the
// resident memory right after the first load, after the fire, after the
// second and after a third open of the same file is printed (rss_first_mb=,
// rss_fired_mb=, rss_second_mb=, rss_third_mb=).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// The process's resident memory now, in megabytes.
double ResidentMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

struct Extra {
  fs::path saveFile;
  bool reopen = false;
};

int Run(const fs::path& dataFile, const fs::path& modelFile, const fs::path& resultsFile, const Extra& extra) {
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

    const long rssBefore = Status("/proc/self/status", "VmRSS:");
    const auto start = Clock::now();
    LoadDataFile(*Form1->StringGrid1, *Form1->lblNumRows, dataFile.string());
    const auto loaded = Clock::now();
    const long kept = Status("/proc/self/status", "VmRSS:") - rssBefore;
    const long huge = Status("/proc/self/smaps_rollup", "AnonHugePages:");
    const double rssLoaded = extra.reopen ? ResidentMb() : 0;
    Form1->cmdFireVelvornClick(Form1->cmdFireVelvorn);
    const auto fired = Clock::now();
    const double rssFired = extra.reopen ? ResidentMb() : 0;
    if (!boxes.Seen().empty()) throw std::runtime_error("a box was shown: " + boxes.Seen());

    vcl::TStringGrid& grid = *Form1->StringGrid1;
    const int rows = grid.RowCount() - 1;
    std::printf("rows=%d load_s=%.6f fire_s=%.6f kept_b_row=%.2f huge_mb=%ld", rows, Seconds(start, loaded),
                Seconds(loaded, fired), 1024.0 * static_cast<double>(kept) / std::max(rows, 1), huge >> 10);
    if (!extra.saveFile.empty()) {
      const auto before = Clock::now();
      Form1->Files->SaveResults(extra.saveFile.string());
      std::printf(" save_s=%.6f", Seconds(before, Clock::now()));
    }
    if (const char* picture = std::getenv("COMPARE_CHART"); picture != nullptr && *picture != '\0')
      std::printf(" chart_s=%.6f", OpenChart(fs::absolute(picture)));

    if (!resultsFile.empty()) {
      std::ofstream out(resultsFile, std::ios::binary);
      const int results = layout::FirstResultColumnOf(grid);  // after the data columns of a wide file
      for (int r = 1; r <= rows; ++r)
        out << grid.Cells(results, r) << '\t' << grid.Cells(results + 1, r) << '\t' << grid.Cells(results + 2, r)
            << '\n';
      if (!out.flush()) {
        std::fprintf(stderr, "compare_ours: cannot write %s\n", resultsFile.c_str());
        status = 1;
      }
    }
    // After the results are written out: the grid is loaded anew.
    if (extra.reopen) {
      const auto before = Clock::now();
      Form1->Files->OpenDataFile(dataFile.string());
      const auto reopened = Clock::now();
      const double rssSecond = ResidentMb();
      Form1->Files->OpenDataFile(dataFile.string());
      std::printf(" reopen_s=%.6f rss_first_mb=%.1f rss_fired_mb=%.1f rss_second_mb=%.1f rss_third_mb=%.1f",
                  Seconds(before, reopened), rssLoaded, rssFired, rssSecond, ResidentMb());
    }
    std::printf("\n");
    if (!boxes.Seen().empty()) throw std::runtime_error("a box was shown: " + boxes.Seen());
  }  // windows destroyed, server released, runtime uninitialised
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  Extra extra;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--save" && i + 1 < argc) {
      extra.saveFile = fs::absolute(argv[++i]);
    } else if (argument == "--reopen") {
      extra.reopen = true;
    } else {
      positional.push_back(argument);
    }
  }
  if (positional.size() != 2 && positional.size() != 3) {
    std::fprintf(stderr, "usage: compare_ours <data.csv> <model.md> [<results.tsv>] [--save <out.csv>] [--reopen]\n");
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (std::getenv("OLE_CLASS_REGISTRY") == nullptr) setenv("OLE_CLASS_REGISTRY", BUILD_REGISTRY, 1);
  int qtArgc = 1;
  QApplication qt(qtArgc, argv);
  try {
    const fs::path results = positional.size() == 3 ? fs::absolute(positional[2]) : fs::path();
    return Run(fs::absolute(positional[0]), fs::absolute(positional[1]), results, extra);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "compare_ours: %s\n", failure.what());
    return 1;
  }
}
