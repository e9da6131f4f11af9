// Numbers in text: writing results in the general format and reading cell
// texts. Each benchmark reports items per second; ns/value is its inverse.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/datagen.h"
#include "rtl/format.h"
#include "vcl/system.h"
#ifdef NUMBER_BENCH_HAS_CELL_NUMBERS
#include "model/cellnumbers.h"
#endif

namespace {

constexpr vcl::TFormatSettings kPoint{'.', ','};
constexpr vcl::TFormatSettings kComma{',', '.'};
constexpr std::size_t kValues = 3'000'000;

// What a model writes back: outputs of a formula over prices, of every size.
const std::vector<double>& ModelOutputs() {
  static const std::vector<double> values = [] {
    std::mt19937_64 engine(2024);
    std::vector<double> out(kValues);
    for (double& v : out) {
      const double unit = static_cast<double>(engine() >> 11) * 0x1p-53;
      const int scale = static_cast<int>(engine() % 16) - 6;
      v = (unit - 0.3) * 1e3 *
          (scale < 0 ? 1.0 / static_cast<double>(1LL << -scale) : static_cast<double>(1LL << scale));
    }
    return out;
  }();
  return values;
}

// Equity-like values: prices with two decimals, as doubles.
const std::vector<double>& Prices() {
  static const std::vector<double> values = [] {
    std::mt19937_64 engine(7);
    std::vector<double> out(kValues);
    for (double& v : out) v = static_cast<double>(10000 + engine() % 1000000) / 100.0;
    return out;
  }();
  return values;
}

template <std::size_t (*Format)(double, char*, int, const vcl::TFormatSettings&)>
void FormatValues(benchmark::State& state, const std::vector<double>& values) {
  char text[vcl::kGeneralTextCapacity];
  for (auto _ : state) {
    std::size_t total = 0;
    for (const double v : values) {
      total += Format(v, text, 8, kPoint);
      benchmark::DoNotOptimize(text);
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}

std::size_t Fast(double v, char* out, int precision, const vcl::TFormatSettings& s) {
  return vcl::FormatGeneral(v, out, precision, s);
}

void BM_FormatGeneral_ModelOutputs(benchmark::State& state) { FormatValues<Fast>(state, ModelOutputs()); }
void BM_FormatGeneral_Prices(benchmark::State& state) { FormatValues<Fast>(state, Prices()); }
void BM_FormatGeneralExact_ModelOutputs(benchmark::State& state) {
  FormatValues<vcl::detail::FormatGeneralExact>(state, ModelOutputs());
}

// As the client writes a cell: one AnsiString per value.
void BM_FloatToStrGeneral_ModelOutputs(benchmark::State& state) {
  const auto& values = ModelOutputs();
  for (auto _ : state) {
    for (const double v : values) {
      vcl::AnsiString text = vcl::FloatToStrGeneral(v, 8, kPoint);
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}

BENCHMARK(BM_FormatGeneral_ModelOutputs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatGeneral_Prices)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatGeneralExact_ModelOutputs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloatToStrGeneral_ModelOutputs)->Unit(benchmark::kMillisecond);

#ifdef NUMBER_BENCH_HAS_CELL_NUMBERS
// The price and volume fields of generated bars, as the grid holds them.
const std::vector<std::string>& CellTexts() {
  static const std::vector<std::string> cells = [] {
    const std::string text = datagen::GenerateBars(kValues / 5);
    std::vector<std::string> out;
    out.reserve(kValues);
    std::size_t lineStart = text.find('\n') + 1;
    while (lineStart < text.size()) {
      const std::size_t lineEnd = text.find('\n', lineStart);
      std::size_t fieldStart = text.find(',', lineStart) + 1;  // skip the date
      while (fieldStart <= lineEnd) {
        std::size_t fieldEnd = text.find(',', fieldStart);
        if (fieldEnd > lineEnd) fieldEnd = lineEnd;
        out.emplace_back(text, fieldStart, fieldEnd - fieldStart);
        fieldStart = fieldEnd + 1;
      }
      lineStart = lineEnd + 1;
    }
    return out;
  }();
  return cells;
}

void BM_VarR8FromStr_Cells(benchmark::State& state) {
  const auto& cells = CellTexts();
  for (auto _ : state) {
    double sum = 0;
    for (const std::string& cell : cells) {
      double value;
      if (ole::VarR8FromStr(cell, kPoint, &value) == ole::S_OK) sum += value;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * cells.size()));
}

void BM_TextToDouble_Cells(benchmark::State& state) {
  const auto& cells = CellTexts();
  for (auto _ : state) {
    double sum = 0;
    for (const std::string& cell : cells) sum += model::TextToDouble(cell, kPoint);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * cells.size()));
}

// Grouped in threes, as the locale's rule reads them: a first group of one to
// three digits (0 to 999), then one of three.
void BM_TextToDouble_GroupedCells(benchmark::State& state) {
  std::vector<std::string> cells;
  std::mt19937_64 engine(11);
  for (std::size_t i = 0; i < 1'000'000; ++i) {
    const auto whole = engine() % 1'000'000;
    std::string cell = " ";
    cell.append(std::to_string(whole / 1000)).append(",").append(std::to_string(1000 + whole % 1000), 1);
    cell.append(".").append(std::to_string(engine() % 100)).append(" ");
    cells.push_back(std::move(cell));
  }
  for (auto _ : state) {
    double sum = 0;
    for (const std::string& cell : cells) sum += model::TextToDouble(cell, kPoint);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * cells.size()));
}

// What a model writes back, read again: signs, from 1 to 14 bytes, some with
// an exponent.
void BM_TextToDouble_ModelOutputTexts(benchmark::State& state) {
  std::vector<std::string> cells;
  cells.reserve(1'000'000);
  for (std::size_t i = 0; i < 1'000'000; ++i) cells.push_back(vcl::FloatToStrGeneral(ModelOutputs()[i], 8, kPoint));
  for (auto _ : state) {
    double sum = 0;
    for (const std::string& cell : cells) sum += model::TextToDouble(cell, kPoint);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * cells.size()));
}

// The same two under a locale whose decimal separator is ',' (de_DE, tr_TR):
// the file's "." cells, which are plain decimals; and a German user's own
// results written with ',' and read again, which are not, and so are read
// by the locale's rule.
void BM_TextToR8_CommaLocale_Cells(benchmark::State& state) {
  const auto& cells = CellTexts();
  for (auto _ : state) {
    double sum = 0;
    std::size_t refused = 0;
    for (const std::string& cell : cells) {
      double value;
      if (model::TextToR8(cell, kComma, &value) == ole::S_OK) {
        sum += value;
      } else {
        ++refused;
      }
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(refused);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * cells.size()));
}

void BM_TextToDouble_CommaLocale_ModelOutputTexts(benchmark::State& state) {
  std::vector<std::string> cells;
  cells.reserve(1'000'000);
  for (std::size_t i = 0; i < 1'000'000; ++i) cells.push_back(vcl::FloatToStrGeneral(ModelOutputs()[i], 8, kComma));
  for (auto _ : state) {
    double sum = 0;
    for (const std::string& cell : cells) sum += model::TextToDouble(cell, kComma);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * cells.size()));
}

// The floor under the readings above: only walking the cells and reading a
// byte.
void BM_TouchCells(benchmark::State& state) {
  const auto& cells = CellTexts();
  for (auto _ : state) {
    std::size_t sum = 0;
    for (const std::string& cell : cells) sum += static_cast<unsigned char>(cell.back()) + cell.size();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * cells.size()));
}
BENCHMARK(BM_TouchCells)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VarR8FromStr_Cells)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextToDouble_Cells)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextToDouble_GroupedCells)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextToDouble_ModelOutputTexts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextToR8_CommaLocale_Cells)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextToDouble_CommaLocale_ModelOutputTexts)->Unit(benchmark::kMillisecond);
#endif

// Writing the bars the benchmarks of the data grid load.
void BM_GenerateBars(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = datagen::GenerateBars(static_cast<std::size_t>(state.range(0)));
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GenerateBars)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
