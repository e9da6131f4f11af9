// The model file reader and compiler on arbitrary text. A refusal has a
// status and a message; an opened file compiles or is refused with a status
// of its own; a compiled model evaluates a few rows of ordinary and special
// values identically in the block interpreter and in muparser's bulk mode.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "velvorn/model.h"
#include "velvorn/model_file.h"

namespace {

// Bitwise equality tells 0.0 from -0.0, which == would not; two NaNs pass whatever their sign or
// payload.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

// Expects in to hold one input after another, rows values each, so input i starts at i * rows. The
// result is laid out likewise: output, then signal, then equity.
std::vector<double> Run(const velvorn::Model& model, velvorn::Engine engine, const std::vector<double>& in,
                        const std::vector<double>& open, std::size_t rows) {
  // The 42.0 is no valid signal, so a signal row that Predict leaves unwritten fails the caller's
  // check.
  std::vector<double> out(3 * rows, 42.0);
  velvorn::PredictColumns columns;
  columns.rows = rows;
  for (int i = 0; i < model.NumInputs(); ++i) columns.inputs.push_back(in.data() + static_cast<std::size_t>(i) * rows);
  columns.output = out.data();
  columns.signal = out.data() + rows;
  columns.equity = out.data() + 2 * rows;
  columns.open = open.data();
  model.Predict(columns, engine, 1);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const velvorn::ParseResult parsed = velvorn::ParseModelText(text);
  FUZZ_CHECK((parsed.status == velvorn::OpenStatus::Opened) == parsed.message.empty());
  if (parsed.status != velvorn::OpenStatus::Opened) return 0;
  FUZZ_CHECK(size <= velvorn::kMaxFileBytes);
  FUZZ_CHECK(parsed.source.inputs.size() <= velvorn::kMaxInputs);
  FUZZ_CHECK(parsed.source.formula.size() <= velvorn::kMaxFormulaBytes);

  velvorn::OpenStatus status{};
  std::string message;
  const auto model = velvorn::Model::Compile(parsed.source, status, message);
  // A null model and a status other than Opened must come together, and line by line below a null
  // one also needs a message.
  FUZZ_CHECK(static_cast<bool>(model) == (status == velvorn::OpenStatus::Opened));
  FUZZ_CHECK(model || !message.empty());
  if (!model) return 0;

  // Includes both zeros, a subnormal, a value near overflow, NaN and both infinities.
  const double specials[] = {
      0.0, -0.0, 1.0, -1.5, 3.0, 1e308, -1e-310, std::numeric_limits<double>::quiet_NaN(), HUGE_VAL, -HUGE_VAL, 7.25};
  constexpr std::size_t kRows = 11;
  std::vector<double> in(kRows * static_cast<std::size_t>(model->NumInputs()));
  // As 7 and 11 share no factor, each input meets all eleven specials over its rows: input 0 takes
  // indexes 0, 7, 3 and so on. Adding i / kRows starts input 1 at index 1; without it all inputs
  // would be equal in every row.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = specials[(i * 7 + i / kRows) % 11];
  std::vector<double> open(kRows);
  for (std::size_t r = 0; r < kRows; ++r) open[r] = 100.0 + static_cast<double>(r % 4);

  const auto bulk = Run(*model, velvorn::Engine::Bulk, in, open, kRows);
  const auto automatic = Run(*model, velvorn::Engine::Automatic, in, open, kRows);
  for (std::size_t i = 0; i < bulk.size(); ++i) FUZZ_CHECK(SameBits(bulk[i], automatic[i]));
  for (std::size_t r = 0; r < kRows; ++r) {
    // Signals are the second third, bulk[11] to bulk[21]; the comparison above already ties the
    // other engine's to them.
    const double signal = bulk[kRows + r];
    FUZZ_CHECK(signal == 0 || signal == 1 || signal == -1);
    if (!model->IsTradingStrategy()) FUZZ_CHECK(signal == 0);
  }
  return 0;
}
