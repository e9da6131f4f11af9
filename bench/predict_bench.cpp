// Predict of a trading strategy over 1,000,000 daily bars with five inputs and
// opening prices: the formula, the signal rule and the equity in one call
// through Invoke, as the client makes it, against a hand-written loop that
// computes the same. Run one core with `taskset -c 0`; the server uses the
// cores the process may run on.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/datagen.h"
#include "ole/abi.h"
#include "ole/com.h"
#include "ole/safearray.h"
#include "rtl/ansistrings.h"
#include "tests/support/scratch_dir.h"
#include "vcl/system.h"

namespace {

constexpr std::size_t kRows = 1'000'000;
// The same number as on the missing line of kModel; the two must change together.
constexpr double kMissing = -999999;

// The formula and HandWritten must stay the same operation for operation, since the results are
// compared for exact equality. The inputs are declared in the order of the columns of
// Data::inputs.
const char* const kModel =
    "velvorn model 1\n"
    "kind = trading strategy\n"
    "input Open\ninput High\ninput Low\ninput Close\ninput Volume\n"
    "formula = Close + 0.25 * (High - Low) * ((Close - Low) - (High - Close)) / (High - Low)"
    " * min(Volume * 0.000001, 1) + 0.1 * (Close - Open)\n"
    "long = output > Close\n"
    "short = output < Close\n"
    "missing = -999999\n";

// The same model written out by hand.
void HandWritten(const double* open, const double* high, const double* low, const double* close, const double* volume,
                 std::size_t rows, double* out) {
  // Three columns of rows values one after another, the layout of the outputs array, so out needs
  // 3 * rows values, and rows must be at least 1 for equity[0].
  double* output = out;
  double* signal = out + rows;
  double* equity = out + 2 * rows;
  for (std::size_t r = 0; r < rows; ++r) {
    // With open 10.5, high 12, low 10, close 11.5 and volume 500,000 this is 11.5 + 0.25 * 0.5 +
    // 0.1 = 11.725, above the close, so the signal is 1.
    const double o = close[r] +
                     0.25 * (high[r] - low[r]) * ((close[r] - low[r]) - (high[r] - close[r])) / (high[r] - low[r]) *
                         std::min(volume[r] * 0.000001, 1.0) +
                     0.1 * (close[r] - open[r]);
    // A bar whose high equals its low divides 0 by 0; the NaN becomes kMissing, which, unlike NaN,
    // compares equal to itself in MatchesHandWritten.
    const bool missing = !std::isfinite(o) || o == kMissing;
    output[r] = missing ? kMissing : o;
    signal[r] = missing ? 0.0 : static_cast<double>(o > close[r]) - static_cast<double>(o < close[r]);
  }
  double position = 0;
  double total = 0;
  equity[0] = 0;
  for (std::size_t r = 1; r < rows; ++r) {
    // The signal of bar r - 2 earns from the open of r - 1 to the open of r, and a 0 keeps the
    // earlier position. With opens 10, 11, 13 and signal[0] = 1, equity is 0, 0, 2.
    if (r >= 2 && signal[r - 2] != 0) position = signal[r - 2];
    if (position != 0) total += position * (open[r] - open[r - 1]);
    equity[r] = total;
  }
}

// One server connection with its arrays and the expected answer; the constructor does all the
// preparation, so that Predict can be timed alone.
struct Data {
  ole::SAFEARRAY* inputs = nullptr;  // [1..rows, 1..5]: Open, High, Low, Close, Volume
  ole::SAFEARRAY* outputs = nullptr;
  ole::SAFEARRAY* open = nullptr;
  ole::IDispatch* server = nullptr;
  ole::DISPID predict = 0;
  std::vector<double> expected;

  // A SAFEARRAY's first index varies fastest, so a column is contiguous: column 3, Close, starts
  // at element 3,000,000.
  double* Column(int i) { return static_cast<double*>(inputs->pvData) + i * kRows; }

  // registry: the directory of registrations to create the server through.
  explicit Data(const char* registry) {
    setenv("OLE_CLASS_REGISTRY", registry, 1);
    ole::CoInitialize(nullptr);
    ole::CLSID clsid{};
    if (ole::CLSIDFromProgID(u"Velvorn_Runtime.DLL", &clsid) != ole::S_OK ||
        ole::CoCreateInstance(clsid, nullptr, ole::CLSCTX_INPROC_SERVER | ole::CLSCTX_LOCAL_SERVER, ole::IID_IDispatch,
                              reinterpret_cast<void**>(&server)) != ole::S_OK)
      throw std::runtime_error("the model server is not registered");

    const ole::SAFEARRAYBOUND inBounds[] = {{kRows, 1}, {5, 1}};
    const ole::SAFEARRAYBOUND outBounds[] = {{kRows, 1}, {3, 1}};
    const ole::SAFEARRAYBOUND openBounds[] = {{kRows, 1}};
    inputs = ole::SafeArrayCreate(ole::VT_R8, 2, inBounds);
    outputs = ole::SafeArrayCreate(ole::VT_R8, 2, outBounds);
    open = ole::SafeArrayCreate(ole::VT_R8, 1, openBounds);

    // Columns from the generator's text: Date, Open, High, Low, Close, Volume.
    const std::string text = datagen::GenerateBars(kRows);
    std::size_t at = text.find('\n') + 1;
    for (std::size_t r = 0; r < kRows; ++r) {
      // Skips the date. From there each field is parsed in place and the position moves past it
      // and its separator: a field of 4 characters at 11 leads to 16, and after Volume to the next
      // line.
      at = text.find(',', at) + 1;
      for (int c = 0; c < 5; ++c) {
        const char* begin = text.data() + at;
        double value = 0;
        const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
        if (error != std::errc()) throw std::runtime_error("bad generated data");
        Column(c)[r] = value;
        at += static_cast<std::size_t>(end - begin) + 1;
      }
    }
    std::copy(Column(0), Column(0) + kRows, static_cast<double*>(open->pvData));

    const testing_support::ScratchDirectory dir("predict_bench");
    const std::string model = dir.Write("model.md", kModel);
    const std::u16string name = vcl::AnsiToWide(model);
    ole::VARIANT arg{};
    arg.vt = ole::VT_BSTR;
    arg.bstrVal = ole::SysAllocStringLen(name.data(), static_cast<ole::UINT>(name.size()));
    ole::VARIANT status{};
    if (Invoke(u"OpenModel", &arg, 1, &status) != ole::S_OK || status.lVal != 0)
      throw std::runtime_error("the benchmark model does not open");
    ole::SysFreeString(arg.bstrVal);

    // The DISPID is looked up once here, which keeps the lookup by name out of the timed calls.
    std::u16string member = u"Predict";
    ole::LPOLESTR names[] = {member.data()};
    server->GetIDsOfNames(ole::GUID_NULL, names, 1, 0, &predict);
    expected.assign(3 * kRows, 0);
    HandWritten(Column(0), Column(1), Column(2), Column(3), Column(4), kRows, expected.data());
  }

  ole::HRESULT Invoke(const char16_t* member, ole::VARIANT* args, ole::UINT count, ole::VARIANT* result) {
    std::u16string copy = member;
    ole::LPOLESTR names[] = {copy.data()};
    ole::DISPID id = 0;
    server->GetIDsOfNames(ole::GUID_NULL, names, 1, 0, &id);
    ole::DISPPARAMS params{args, nullptr, count, 0};
    return server->Invoke(id, ole::GUID_NULL, 0, ole::DISPATCH_METHOD, &params, result, nullptr, nullptr);
  }

  void Predict() {
    ole::LONG rows = kRows;
    ole::VARIANT args[4]{};  // last first
    // So args[3] is the first parameter, the row count, and args[0] the last, the opening prices.
    // The references point at a local and at members, which outlive the call.
    args[3].vt = ole::VT_I4 | ole::VT_BYREF;
    args[3].plVal = &rows;
    args[2].vt = args[1].vt = args[0].vt = ole::VT_ARRAY | ole::VT_R8 | ole::VT_BYREF;
    args[2].pparray = &inputs;
    args[1].pparray = &outputs;
    args[0].pparray = &open;
    ole::DISPPARAMS params{args, nullptr, 4, 0};
    ole::VARIANT result{};
    if (server->Invoke(predict, ole::GUID_NULL, 0, ole::DISPATCH_METHOD, &params, &result, nullptr, nullptr) !=
        ole::S_OK)
      throw std::runtime_error("Predict failed");
  }

  bool MatchesHandWritten() const {
    const auto* out = static_cast<const double*>(outputs->pvData);
    return std::equal(expected.begin(), expected.end(), out);
  }
};

// The plugin in this process, or the local server program (the build's two
// registrations).
Data& Shared(bool local) {
  // Each Data is built on the first call that asks for it, before the timing loop starts, and kept
  // for later runs.
  if (local) {
    static Data data(VELVORN_BUILD_LOCAL_REGISTRY);
    return data;
  }
  static Data data(VELVORN_BUILD_REGISTRY);
  return data;
}

void BM_PredictThroughInvoke(benchmark::State& state) {
  Data& data = Shared(state.range(0) != 0);
  for (auto _ : state) {
    data.Predict();
    benchmark::ClobberMemory();
  }
  // Compared after the loop, outside the timing, so it is the last iteration's outputs that are
  // checked.
  if (!data.MatchesHandWritten()) state.SkipWithError("Predict differs from the hand-written loop");
  // An inverted rate is seconds divided by rows: 10 iterations in 0.05 s give 5e-9, shown as 5n.
  state.counters["ns_per_row"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRows,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["missing_rows"] =
      static_cast<double>(std::count(data.expected.begin(), data.expected.begin() + kRows, kMissing));
}
// Wall time, because work on other threads or in the server's process would not show in this
// thread's CPU time.
BENCHMARK(BM_PredictThroughInvoke)->ArgName("local")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HandWrittenLoop(benchmark::State& state) {
  Data& data = Shared(false);
  // A buffer of its own leaves data.expected as the reference.
  std::vector<double> out(3 * kRows);
  for (auto _ : state) {
    HandWritten(data.Column(0), data.Column(1), data.Column(2), data.Column(3), data.Column(4), kRows, out.data());
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_row"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRows,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HandWrittenLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
