// One "Fire Model" click over a million generated daily bars in a grid on
// screen (offscreen), from the busy cursor to the refitted columns: reading
// the cells as numbers, Predict in the model server (found through the build's
// class registry), writing three million result texts and fitting the columns.
// Run with QT_QPA_PLATFORM=offscreen.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <QApplication>

#include <benchmark/benchmark.h>

#include "app/apartment.h"
#include "bench/datagen.h"
#include "datagrid/layout.h"
#include "datagrid/loader.h"
#include "model/firing.h"
#include "model/loadmodel.h"
#include "model/modelserver.h"
#include "tests/support/scratch_dir.h"
#include "vcl/dialogs.h"
#include "vcl/forms.h"
#include "vcl/stdctrls.h"
#include "vcl/stringgrid/stringgrid.h"

namespace {

// FIRE_BENCH_ROWS picks another size, e.g. a small one for an instruction
// count under callgrind.
const std::size_t kRows = [] {
  const char* rows = std::getenv("FIRE_BENCH_ROWS");
  return rows ? static_cast<std::size_t>(std::strtoull(rows, nullptr, 10)) : std::size_t{1'000'000};
}();

// FIRE_BENCH_FIRST_CLICKS sets how many first clicks BM_FireModel makes, each
// in a window of its own: 1 with a filter for one case, once per process,
// gives the first click exactly as a user meets it.
const int kFirstClicks = [] {
  const char* clicks = std::getenv("FIRE_BENCH_FIRST_CLICKS");
  const long count = clicks ? std::strtol(clicks, nullptr, 10) : 3;
  return count > 0 ? static_cast<int>(count) : 3;
}();

// The build's registration of the server: the plugin, or the local server
// program alone (the benchmark's argument "local").
const char* Registry(bool local) { return local ? BUILD_LOCAL_REGISTRY : BUILD_REGISTRY; }

// The example model over the generated file, opened once.
struct Window {
  explicit Window(bool local) {
    setenv("OLE_CLASS_REGISTRY", Registry(local), 1);
    vcl::InitProc = EnterAutomationApartment;
    application.Initialize();
    form = new vcl::TForm(vcl::Application);
    grid = new vcl::TStringGrid(form);
    layout::ConfigureDataGrid(*grid);
    numRows = new vcl::TLabel(form);
    formula = new vcl::TLabel(form);
    inputs = new vcl::TListBox(form);
    fire = new vcl::TButton(form);
    fire->SetEnabled(false);

    {
      const testing_support::ScratchDirectory dir("fire_bench");
      const auto data = dir / "qqqq.csv";
      datagen::WriteBarsFile(data, kRows);
      LoadDataFile(*grid, *numRows, data.string());
    }
    LoadModel({*formula, *inputs, *fire}, EXAMPLES_DIR "/qqqq.md");
    // On screen, as the user clicks it: cells written in view are repainted.
    form->SetBounds(0, 0, 900, 600);
    grid->SetBounds(8, 8, 880, 560);
    form->Show();
    QApplication::processEvents();
  }
  ~Window() {
    delete form;
    ModelServer.Clear();
  }

  vcl::TApplication application;
  vcl::TForm* form = nullptr;
  vcl::TStringGrid* grid = nullptr;
  vcl::TLabel* numRows = nullptr;
  vcl::TLabel* formula = nullptr;
  vcl::TListBox* inputs = nullptr;
  vcl::TButton* fire = nullptr;
};

// The first click on a freshly loaded grid, as a user makes it: the result
// columns are empty, so every row's record grows, and a local server is
// started for the window and makes its first call. The process is the same
// for every click, though: from the second on, its heap and Qt have been
// used before, where a user's first click comes in a fresh process
// (see FIRE_BENCH_FIRST_CLICKS).
void BM_FireModel(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto window = std::make_unique<Window>(state.range(0) != 0);
    if (!window->fire->Enabled()) {
      state.SkipWithError("the example model did not open: is OLE_CLASS_REGISTRY set to the build's registry?");
      return;
    }
    state.ResumeTiming();
    FireModel(*window->grid);
    state.PauseTiming();
    window.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_FireModel)->ArgName("local")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(kFirstClicks);

// A click again over the same grid: the result texts are rewritten in place.
void BM_FireModelAgain(benchmark::State& state) {
  Window window(state.range(0) != 0);
  if (!window.fire->Enabled()) {
    state.SkipWithError("the example model did not open: is OLE_CLASS_REGISTRY set to the build's registry?");
    return;
  }
  FireModel(*window.grid);
  for (auto _ : state) FireModel(*window.grid);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_FireModelAgain)->ArgName("local")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication qt(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
