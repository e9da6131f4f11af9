// The data grid at scale: loading a million generated daily bars into the
// grid, fitting its columns, and the memory the loaded grid keeps. Run with
// QT_QPA_PLATFORM=offscreen.

#include <unistd.h>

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
#include "grid/loader.h"
#include "vcl/forms.h"
#include "vcl/grids.h"
#include "vcl/stdctrls.h"

namespace {

constexpr std::size_t kRows = 1'000'000;

long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

const std::string& DataFile() {
  static const std::string path = [] {
    const auto file = std::filesystem::temp_directory_path() / ("grid_bench_" + std::to_string(getpid()) + ".csv");
    datagen::WriteBarsFile(file, kRows);
    return file.string();
  }();
  return path;
}

// The grid and label as the main form sets them up.
struct Form {
  Form() : grid(&host), numRows(&host) {
    grid.SetColCount(10);
    grid.SetOptions(vcl::goFixedVertLine | vcl::goFixedHorzLine | vcl::goVertLine | vcl::goHorzLine |
                    vcl::goRangeSelect | vcl::goColSizing);
  }
  vcl::TForm host{nullptr};  // holds the controls; never shown
  vcl::TStringGrid grid;
  vcl::TLabel numRows;
};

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
// does: cell by cell with SetCells (argument 0) or as one block with SetBlock
// (argument 1). Each round writes texts of another length than the round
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
        for (int c = 0; c < 3; ++c) form.grid.SetCells(7 + c, r + 1, view[static_cast<std::size_t>(r) * 3 + c]);
    } else {
      form.grid.SetBlock(7, 1, 3, rows, view);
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
  return 0;
}
