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

// Each result's column, counted from the grid's first result column.
constexpr int kOutputOffset = layout::kOutputColumn - layout::kFirstResultColumn;
constexpr int kSignalOffset = layout::kSignalColumn - layout::kFirstResultColumn;
constexpr int kEquityOffset = layout::kEquityColumn - layout::kFirstResultColumn;

// Results of this size or more may write a text that reads as no number.
constexpr double kOrdinary = 1e300;

bool Ordinary(double value) { return std::abs(value) < kOrdinary; }

// A cell's text as the curve reads it: NaN when no number.
double ReadEquity(std::string_view text, const vcl::TFormatSettings& settings) {
  double value;
  return TextToR8(text, settings, &value) == ole::S_OK ? value : kNone;
}

// The year, month and day of text written YYYY-MM-DD in digits, not yet
// checked as a date; false for text of any other shape.
bool IsoDateParts(std::string_view text, int (&parts)[3]) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  const std::size_t starts[3] = {0, 5, 8};
  const std::size_t lengths[3] = {4, 2, 2};
  for (int p = 0; p < 3; ++p) {
    for (std::size_t i = starts[p]; i < starts[p] + lengths[p]; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      parts[p] = parts[p] * 10 + (text[i] - '0');
    }
  }
  return true;
}

}  // namespace

bool IsoDateDays(std::string_view text, std::int32_t* days) {
  int parts[3] = {0, 0, 0};
  if (!IsoDateParts(text, parts)) return false;
  const std::chrono::year_month_day date{std::chrono::year{parts[0]},
                                         std::chrono::month{static_cast<unsigned>(parts[1])},
                                         std::chrono::day{static_cast<unsigned>(parts[2])}};
  if (!date.ok()) return false;
  *days = static_cast<std::int32_t>(std::chrono::sys_days(date).time_since_epoch().count());
  return true;
}

bool IsIsoDate(std::string_view text) {
  int parts[3] = {0, 0, 0};
  if (!IsoDateParts(text, parts)) return false;
  const int year = parts[0], month = parts[1], day = parts[2];
  if (month < 1 || month > 12 || day < 1) return false;
  constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

double AsWritten(double result, const vcl::TFormatSettings& settings) {
  char text[kResultTextCapacity];
  return ReadEquity(std::string_view(text, FormatResult(result, text, settings)), settings);
}

void WrittenLowHigh::Add(double result, std::string_view text, const vcl::TFormatSettings& settings) {
  if (Ordinary(result)) {
    plainLow_ = plain_ ? std::min(plainLow_, result) : result;
    plainHigh_ = plain_ ? std::max(plainHigh_, result) : result;
    plain_ = true;
    return;
  }
  const double value = ReadEquity(text, settings);
  if (std::isnan(value)) return;
  readLow_ = read_ ? std::min(readLow_, value) : value;
  readHigh_ = read_ ? std::max(readHigh_, value) : value;
  read_ = true;
}

void WrittenLowHigh::Get(const vcl::TFormatSettings& settings, double* low, double* high) const {
  *low = *high = kNone;
  if (plain_) {
    *low = AsWritten(plainLow_, settings);
    *high = AsWritten(plainHigh_, settings);
  }
  if (read_) {
    *low = plain_ ? std::min(*low, readLow_) : readLow_;
    *high = plain_ ? std::max(*high, readHigh_) : readHigh_;
  }
}

double LastAsWritten(std::span<const double> results, const vcl::TFormatSettings& settings) {
  for (auto it = results.rbegin(); it != results.rend(); ++it) {
    const double value = AsWritten(*it, settings);
    if (!std::isnan(value)) return value;
  }
  return kNone;
}

double LargestDrawdownAsWritten(std::span<const double> results, const vcl::TFormatSettings& settings) {
  // LargestDrawdown of the results read back, peak - value at every row,
  // found run by run: a run starts at a new high of the results and holds the
  // rows up to the next, all with the same peak read back, so that its
  // largest fall is that peak less its lowest result read back. Only runs
  // that could pass the largest fall found so far are read back: reading a
  // result back moves it by less than a ten-millionth of its size. The rows
  // go in parts on several threads: first each part's highest result, then
  // each part's runs, the first of them under the highest result before it
  // (a run that goes on from the part before: the largest of its parts' falls
  // is its fall).
  const auto valueOf = [&](double result) { return Ordinary(result) ? result : AsWritten(result, settings); };
  const std::size_t threads = SliceThreads();
  const std::size_t parts = std::clamp<std::size_t>(results.size() / 65536, 1, 4 * threads);
  const auto bound = [&](std::size_t part) { return results.size() * part / parts; };
  std::vector<double> highest(parts, kNone);
  rtl::ParallelFor(
      parts,
      [&](std::size_t part) {
        double high = kNone;
        for (std::size_t i = bound(part); i < bound(part + 1); ++i) {
          const double value = valueOf(results[i]);
          if (!std::isnan(value) && (std::isnan(high) || value > high)) high = value;
        }
        highest[part] = high;
      },
      threads);
  std::vector<double> falls(parts, kNone);
  rtl::ParallelFor(
      parts,
      [&](std::size_t part) {
        double high = kNone;  // the run's, as results (or, for one not ordinary, read back)
        for (std::size_t p = 0; p < part; ++p)
          if (!std::isnan(highest[p]) && (std::isnan(high) || highest[p] > high)) high = highest[p];
        bool inRun = !std::isnan(high);
        double low = high;
        double largest = kNone;
        const auto endRun = [&] {
          if (!inRun) return;
          if (std::isnan(largest)) largest = 0;
          if (low == high) return;  // no fall
          if ((high - low) + (std::abs(high) + std::abs(low)) * 1e-7 < largest) return;
          largest = std::max(largest, AsWritten(high, settings) - AsWritten(low, settings));
        };
        for (std::size_t i = bound(part); i < bound(part + 1); ++i) {
          const double value = valueOf(results[i]);
          if (std::isnan(value)) continue;
          if (!inRun || value > high) {
            endRun();
            high = low = value;
            inRun = true;
          } else {
            low = std::min(low, value);
          }
        }
        endRun();
        falls[part] = largest;
      },
      threads);
  double largest = kNone;
  for (const double fall : falls)
    if (!std::isnan(fall)) largest = std::isnan(largest) ? fall : std::max(largest, fall);
  return largest;
}

namespace {

// `rows` rows brought down to min(rows, columns) bands of an equal share of
// them each, a few bands to a part and the parts shared by the threads, as
// every band is about as much work as the next. fill(c, band, add) is given
// band c with its rows set, and passes each of its equity values to add; NaN
// compares false both ways, so it moves neither bound.
template <class Fill>
std::vector<EquityBand> Bands(std::int64_t rows, int columns, const Fill& fill) {
  if (rows == 0 || columns <= 0) return {};
  const std::int64_t count = std::min<std::int64_t>(rows, columns);
  std::vector<EquityBand> bands(static_cast<std::size_t>(count));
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
          const auto add = [&](double value) {
            low = value < low ? value : low;
            high = value > high ? value : high;
          };
          fill(c, band, add);
          band.low = low <= high ? low : kNone;
          band.high = low <= high ? high : kNone;
        }
      },
      threads);
  return bands;
}

}  // namespace

std::vector<EquityBand> ReduceFiredToColumns(const FiredEquity& fired, const vcl::TStringGrid& grid, int columns,
                                             std::vector<std::int32_t>* days) {
  const std::int64_t rows = fired.rows;
  if (days != nullptr) days->clear();
  // The grid holds what the fire wrote, and so has its shape: its results
  // lie where the fire wrote them (none, for a grid it could not have fired).
  const int firstResult = layout::FirstResultColumnOf(grid);
  if (firstResult < 0) return {};
  const auto equityColumn = static_cast<std::size_t>(firstResult + kEquityOffset);
  if (days != nullptr && fired.dates && rows > 0 && columns > 0)
    days->assign(static_cast<std::size_t>(std::min<std::int64_t>(rows, columns)), 0);
  const vcl::TFormatSettings& settings = vcl::UserFormatSettings();
  constexpr std::int64_t kBlock = FiredEquity::kBlockRows;
  const std::int64_t endRow = rows + 1;  // past the grid's last data row
  return Bands(rows, columns, [&](std::int64_t c, const EquityBand& band, const auto& add) {
    // The band's grid rows, block by block: a block wholly inside by its
    // lowest and highest, the rest cell by cell.
    const std::int64_t last = band.last + 1;
    for (std::int64_t row = band.first + 1; row < last;) {
      const std::int64_t block = row / kBlock;
      const std::int64_t blockFirst = std::max<std::int64_t>(block * kBlock, 1);
      const std::int64_t blockEnd = std::min(block * kBlock + kBlock, endRow);
      if (row == blockFirst && blockEnd <= last) {
        add(fired.low[static_cast<std::size_t>(block)]);
        add(fired.high[static_cast<std::size_t>(block)]);
        row = blockEnd;
        continue;
      }
      const std::int64_t to = std::min(blockEnd, last);
      vcl::bulk::ReadRows(
          grid, static_cast<int>(row), static_cast<int>(to),
          [&](int, std::span<const std::string_view> cells) { add(ReadEquity(cells[equityColumn], settings)); });
      row = to;
    }
    if (days != nullptr && fired.dates) {
      char number[16];
      const std::string_view date =
          vcl::bulk::StoreOf(grid).CellApart(kDateColumn, static_cast<int>(band.first + 1), number);
      IsoDateDays(date, &(*days)[static_cast<std::size_t>(c)]);
    }
  });
}

EquityCurve ReadEquityCurve(const vcl::TStringGrid& grid) {
  EquityCurve curve;
  const int rows = std::max(grid.RowCount() - 1, 0);
  curve.equity.assign(static_cast<std::size_t>(rows), kNone);
  curve.finalEquity = kNone;
  curve.largestDrawdown = kNone;
  const int firstResult = layout::FirstResultColumnOf(grid);
  if (rows == 0 || firstResult < 0) return curve;
  const auto outputColumn = static_cast<std::size_t>(firstResult + kOutputOffset);
  const auto signalColumn = static_cast<std::size_t>(firstResult + kSignalOffset);
  const auto equityColumn = static_cast<std::size_t>(firstResult + kEquityOffset);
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
      if (TextToR8(cells[equityColumn], settings, &value) == ole::S_OK && !std::isnan(value)) curve.equity[at] = value;
      const std::string_view signal = cells[signalColumn];
      sliceLongs += signal == "Long";
      sliceShorts += signal == "Short";
      sliceMissing += cells[outputColumn] == "*";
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
  return Bands(static_cast<std::int64_t>(equity.size()), columns,
               [&](std::int64_t, const EquityBand& band, const auto& add) {
                 for (std::int64_t r = band.first; r < band.last; ++r) add(equity[static_cast<std::size_t>(r)]);
               });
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
