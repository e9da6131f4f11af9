#include "model/equity.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <string_view>

#include "datagrid/layout.h"
#include "model/cellnumbers.h"
#include "model/slices.h"
#include "rtl/parallel.h"
#include "vcl/stringgrid/bulk.h"
#include "vcl/stringgrid/stringgrid.h"
#include "vcl/system.h"

namespace model {

namespace {

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// Rows per slice of the reading, at least.
constexpr int kRowsPerSlice = 16384;

// The date column: the first of the file's fields.
constexpr int kDateColumn = layout::kRowNumberColumn + 1;

// "YYYY-MM-DD" as days since 1970-01-01; false for any other text or a day
// the calendar has not.
bool IsoDateDays(std::string_view text, std::int32_t* days) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  int parts[3] = {0, 0, 0};
  const std::size_t starts[3] = {0, 5, 8};
  const std::size_t lengths[3] = {4, 2, 2};
  for (int p = 0; p < 3; ++p) {
    for (std::size_t i = starts[p]; i < starts[p] + lengths[p]; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      parts[p] = parts[p] * 10 + (text[i] - '0');
    }
  }
  const std::chrono::year_month_day date{std::chrono::year{parts[0]},
                                         std::chrono::month{static_cast<unsigned>(parts[1])},
                                         std::chrono::day{static_cast<unsigned>(parts[2])}};
  if (!date.ok()) return false;
  *days = static_cast<std::int32_t>(std::chrono::sys_days(date).time_since_epoch().count());
  return true;
}

}  // namespace

EquityCurve ReadEquityCurve(const vcl::TStringGrid& grid) {
  EquityCurve curve;
  const int rows = std::max(grid.RowCount() - 1, 0);
  curve.equity.assign(static_cast<std::size_t>(rows), kNone);
  curve.finalEquity = kNone;
  curve.largestDrawdown = kNone;
  if (rows == 0 || grid.ColCount() <= layout::kEquityColumn) return curve;
  curve.days.assign(static_cast<std::size_t>(rows), 0);

  const vcl::TFormatSettings& settings = vcl::UserFormatSettings();
  std::atomic<bool> allDates{grid.ColCount() > kDateColumn};
  std::atomic<std::int64_t> longs{0}, shorts{0}, missing{0};
  InSlices(1, rows + 1, kRowsPerSlice, [&](int first, int last) {
    std::int64_t sliceLongs = 0, sliceShorts = 0, sliceMissing = 0;
    bool dates = allDates.load(std::memory_order_relaxed);
    vcl::bulk::ReadRows(grid, first, last, [&](int row, std::span<const std::string_view> cells) {
      const auto at = static_cast<std::size_t>(row - 1);
      double value;
      if (TextToR8(cells[layout::kEquityColumn], settings, &value) == ole::S_OK && !std::isnan(value))
        curve.equity[at] = value;
      const std::string_view signal = cells[layout::kSignalColumn];
      sliceLongs += signal == "Long";
      sliceShorts += signal == "Short";
      sliceMissing += cells[layout::kOutputColumn] == "*";
      if (dates) dates = IsoDateDays(cells[kDateColumn], &curve.days[at]);
    });
    longs += sliceLongs;
    shorts += sliceShorts;
    missing += sliceMissing;
    if (!dates) allDates.store(false, std::memory_order_relaxed);
  });
  curve.longs = longs;
  curve.shorts = shorts;
  curve.missing = missing;
  if (!allDates) curve.days.clear();
  for (auto it = curve.equity.rbegin(); it != curve.equity.rend(); ++it) {
    if (!std::isnan(*it)) {
      curve.finalEquity = *it;
      break;
    }
  }
  curve.largestDrawdown = LargestDrawdown(curve.equity);
  return curve;
}

std::vector<EquityBand> ReduceToColumns(std::span<const double> equity, int columns) {
  const auto rows = static_cast<std::int64_t>(equity.size());
  if (rows == 0 || columns <= 0) return {};
  const std::int64_t count = std::min<std::int64_t>(rows, columns);
  std::vector<EquityBand> bands(static_cast<std::size_t>(count));
  // A few columns to a part, the parts shared by the threads: every column
  // is about as much work as the next.
  const std::size_t threads = SliceThreads();
  const auto parts = static_cast<std::size_t>(std::min<std::int64_t>(count, static_cast<std::int64_t>(4 * threads)));
  rtl::ParallelFor(
      parts,
      [&](std::size_t part) {
        const auto begin = static_cast<std::int64_t>(part) * count / static_cast<std::int64_t>(parts);
        const auto end = static_cast<std::int64_t>(part + 1) * count / static_cast<std::int64_t>(parts);
        for (std::int64_t c = begin; c < end; ++c) {
          EquityBand& band = bands[static_cast<std::size_t>(c)];
          band.first = c * rows / count;
          band.last = (c + 1) * rows / count;
          double low = std::numeric_limits<double>::infinity();
          double high = -low;
          for (std::int64_t r = band.first; r < band.last; ++r) {
            const double value = equity[static_cast<std::size_t>(r)];
            // NaN compares false both ways, so it moves neither bound.
            low = value < low ? value : low;
            high = value > high ? value : high;
          }
          band.low = low <= high ? low : kNone;
          band.high = low <= high ? high : kNone;
        }
      },
      threads);
  return bands;
}

double LargestDrawdown(std::span<const double> equity) {
  double peak = -std::numeric_limits<double>::infinity();
  double largest = kNone;
  for (const double value : equity) {
    if (std::isnan(value)) continue;
    peak = std::max(peak, value);
    largest = std::isnan(largest) ? peak - value : std::max(largest, peak - value);
  }
  return largest;
}

}  // namespace model
