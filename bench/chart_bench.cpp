// The equity chart's drawing: a curve of 1M and 20M rows brought down to the
// plot's pixel columns and painted, in a window of 1280 x 720 (offscreen).
// BM_Reduce is the reduction alone; BM_ReducePaint the reduction, the new
// points and a paint of the whole window. Run under `taskset -c 0,1` for two
// cores.

#include <QApplication>
#include <QPixmap>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "app/equitychart.h"
#include "model/equity.h"

namespace {

// A random walk of `rows` equities, a day apart from 2014-01-02 on.
model::EquityCurve Walk(std::int64_t rows) {
  model::EquityCurve curve;
  curve.equity.resize(static_cast<std::size_t>(rows));
  curve.days.resize(static_cast<std::size_t>(rows));
  std::mt19937_64 random(42);
  std::normal_distribution<double> step(0, 1);
  double value = 0;
  for (std::int64_t r = 0; r < rows; ++r) {
    curve.equity[static_cast<std::size_t>(r)] = value += step(random);
    curve.days[static_cast<std::size_t>(r)] = static_cast<std::int32_t>(16072 + r);
  }
  curve.finalEquity = value;
  curve.largestDrawdown = model::LargestDrawdown(curve.equity);
  return curve;
}

void BM_Reduce(benchmark::State& state) {
  const model::EquityCurve curve = Walk(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(model::ReduceToColumns(curve.equity, 1200));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Reduce)->Arg(1'000'000)->Arg(20'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReducePaint(benchmark::State& state) {
  EquityChart chart;
  chart.resize(1280, 720);
  chart.show();
  chart.ShowCurve(Walk(state.range(0)), 1.0);
  QApplication::processEvents();
  for (auto _ : state) {
    chart.Replot();
    benchmark::DoNotOptimize(chart.grab());
  }
  state.counters["columns"] = chart.DrawnColumns();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReducePaint)->Arg(1'000'000)->Arg(20'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
