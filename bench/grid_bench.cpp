// The data grid at scale: loading a million generated daily bars into the
// grid, fitting its columns, and the memory the loaded grid keeps. Run with
// QT_QPA_PLATFORM=offscreen.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QApplication>
#include <QWidget>

#include <benchmark/benchmark.h>

#include "bench/datagen.h"
#include "datagrid/columnwidths.h"
#include "datagrid/layout.h"
#include "datagrid/loader.h"
#include "tests/support/data_grid_form.h"
#include "tests/support/given_block.h"
#include "tests/support/scratch_dir.h"
#include "vcl/forms.h"
#include "vcl/progress.h"
#include "vcl/stdctrls.h"
#include "vcl/stringgrid/bulk.h"
#include "vcl/stringgrid/stringgrid.h"

namespace {

constexpr std::size_t kRows = 1'000'000;

long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// The files live in the process's scratch directory, removed at exit.
std::string WriteDataFile(const char* name, std::size_t rows) {
  const auto file = testing_support::ProcessScratchDirectory("grid_bench") / (std::string(name) + ".csv");
  datagen::WriteBarsFile(file, rows);
  return file.string();
}

const std::string& DataFile() {
  static const std::string path = WriteDataFile("bars", kRows);
  return path;
}

// Three times as many rows, for a load that takes longer than the progress
// window's delay; written only when a benchmark asks for it.
std::string longFile;
const std::string& LongDataFile() {
  if (longFile.empty()) longFile = WriteDataFile("long_bars", 3 * kRows);
  return longFile;
}

// The grid and label as the main form sets them up.
using Form = testing_support::DataGridForm;

// From reading the file to the fitted columns; memory as counters: what the
// loaded grid keeps over the program with an empty grid, against the file size.
void BM_LoadDataFile(benchmark::State& state) {
  const std::string& file = DataFile();
  const double fileBytes = static_cast<double>(std::filesystem::file_size(file));
  // Only the first load shows what a program keeps: later ones reuse the
  // memory that the grids before them gave back to the allocator.
  double kept = -1;
  for (auto _ : state) {
    state.PauseTiming();
    auto form = std::make_unique<Form>();
    const long before = ResidentBytes();
    state.ResumeTiming();
    LoadDataFile(form->grid, form->numRows, file);
    state.PauseTiming();
    if (kept < 0) kept = static_cast<double>(ResidentBytes() - before);
    benchmark::DoNotOptimize(form->grid.ColWidths(1));
    form.reset();
    state.ResumeTiming();
  }
  state.counters["file_MB"] = fileBytes / 1e6;
  state.counters["kept_MB"] = kept / 1e6;
  state.counters["kept_per_file"] = kept / fileBytes;
}
// Registered first, so that its first load runs in a fresh process.
BENCHMARK(BM_LoadDataFile)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same load with and without the start-up's progress window, side by
// side in one warm process: no window (first arg 0), the window with its own
// delay (1), and with none (2), so that the window is drawn all through. The
// second arg is the file: 1 the million rows, whose load stays under the
// delay, 3 three million, whose load goes past it. The counter in_progress is
// the share of the load's time spent in the window's steps, a figure the
// machine's noise does not blur.
void BM_LoadDataFileWithProgress(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string& file = state.range(1) == 3 ? LongDataFile() : DataFile();
  const auto delay = state.range(0) == 1 ? vcl::TLoadProgress::DefaultDelay : std::chrono::milliseconds(0);
  Clock::duration inSteps{}, loading{};
  for (auto _ : state) {
    state.PauseTiming();
    auto form = std::make_unique<Form>();
    state.ResumeTiming();
    const auto start = Clock::now();
    if (state.range(0) == 0) {
      LoadDataFile(form->grid, form->numRows, file);
    } else {
      vcl::TLoadProgress progress(file, delay);
      LoadDataFile(form->grid, form->numRows, file, [&progress, &inSteps](int linesRead, int lineCount) {
        const auto stepStart = Clock::now();
        progress.Step(linesRead, lineCount);
        inSteps += Clock::now() - stepStart;
      });
    }
    loading += Clock::now() - start;
    state.PauseTiming();
    benchmark::DoNotOptimize(form->grid.ColWidths(1));
    form.reset();
    state.ResumeTiming();
  }
  state.counters["in_progress"] = std::chrono::duration<double>(inSteps) / std::chrono::duration<double>(loading);
}
BENCHMARK(BM_LoadDataFileWithProgress)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({0, 3})
    ->Args({1, 3})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

Form& LoadedForm() {
  static Form* form = [] {
    auto* loaded = new Form;
    LoadDataFile(loaded->grid, loaded->numRows, DataFile());
    return loaded;
  }();
  return *form;
}

// Every one of the 10 million cells measured, as the fit does it. The grid
// remembers the widths of columns nothing was written to since the last fit,
// so each round first rewrites one cell of every column with its own text.
void BM_FitColumnWidths(benchmark::State& state) {
  Form& form = LoadedForm();
  for (auto _ : state) {
    state.PauseTiming();
    for (int c = 0; c < form.grid.ColCount(); ++c) form.grid.SetCells(c, 1, form.grid.Cells(c, 1));
    state.ResumeTiming();
    FitColumnWidths(form.grid);
  }
  state.counters["cells"] = static_cast<double>(form.grid.RowCount()) * form.grid.ColCount();
}
BENCHMARK(BM_FitColumnWidths)->Unit(benchmark::kMillisecond);

// The same measuring cell by cell with the canvas, over the first 100,000 rows:
// what the fit would cost without the one-pass method.
void BM_FitCellByCell100k(benchmark::State& state) {
  Form& form = LoadedForm();
  for (auto _ : state) {
    for (int c = 0; c < form.grid.ColCount(); ++c) {
      int widest = 0;
      for (int r = 0; r < 100'000; ++r) widest = std::max(widest, form.grid.Canvas().TextWidth(form.grid.Cells(c, r)));
      benchmark::DoNotOptimize(widest);
    }
  }
}
BENCHMARK(BM_FitCellByCell100k)->Unit(benchmark::kMillisecond);

// Writing the three result columns of every data row, as a Fire Model click
// does: cell by cell with SetCells (argument 0) or as one block of texts given
// at once, through WriteBlock (argument 1; firing makes its texts as the block
// is written). Each round writes texts of another length than the round
// before, so that every row's record changes, as on a first click.
void BM_WriteResultColumns(benchmark::State& state) {
  Form& form = LoadedForm();
  const int rows = form.grid.RowCount() - 1;
  std::vector<std::string> texts[2];
  for (int k = 0; k < 2; ++k)
    for (int r = 0; r < rows; ++r) {
      const std::string longer = k == 0 ? "" : "0";
      texts[k].push_back(std::to_string(r * 0.37) + longer);
      texts[k].push_back(r % 3 == 0 ? "Long" : r % 3 == 1 ? "Short" : "");
      texts[k].push_back(std::to_string(r * 1.5) + longer);
    }
  std::vector<std::string_view> views[2];
  for (int k = 0; k < 2; ++k) views[k].assign(texts[k].begin(), texts[k].end());
  int round = 0;
  for (auto _ : state) {
    const auto& view = views[round++ % 2];
    if (state.range(0) == 0) {
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < layout::kResultColumns; ++c)
          form.grid.SetCells(layout::kFirstResultColumn + c, r + 1,
                             view[static_cast<std::size_t>(r) * layout::kResultColumns + c]);
    } else {
      vcl::bulk::WriteBlock(form.grid, layout::kFirstResultColumn, 1, layout::kResultColumns, rows, 0,
                            testing_support::GivenTexts(view, 1, layout::kResultColumns, rows));
    }
  }
  state.counters["cells"] = 3.0 * rows;
}
BENCHMARK(BM_WriteResultColumns)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove(DataFile());
  if (!longFile.empty()) std::filesystem::remove(longFile);
  return 0;
}
