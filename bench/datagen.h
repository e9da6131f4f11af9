#pragma once
// Deterministic daily price bars for benchmarks and the example data.
//
// A seeded random walk produces bars with the headings
// "Date","Open","High","Low","Close","Volume": dates are trading days
// (Monday to Friday) as YYYY-MM-DD, prices carry two decimals, volume is an
// integer, lines end in LF. The engine is std::mt19937_64, whose output the
// language fixes; every distribution on top of it is written here from basic
// arithmetic only (no library distributions, no transcendental functions), so
// the same seed gives the same bytes with every compiler and library.
//
// Prices stay within [1.00, 1000000.00]; High >= max(Open, Close) and
// Low <= min(Open, Close) on every bar. Years above 9999 (after about 2 million
// bars from the default start) are written with five digits.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

namespace datagen {

inline constexpr std::uint64_t kDefaultSeed = 0x51A7'0C0F'FEE5'2014ULL;

struct BarOptions {
  std::uint64_t seed = kDefaultSeed;
  int startYear = 2014;  // the first bar is the first weekday on or after this date
  int startMonth = 1;
  int startDay = 2;
  std::int64_t startPriceCents = 10000;
};

// The heading line, with its LF.
inline constexpr const char* kHeading = "\"Date\",\"Open\",\"High\",\"Low\",\"Close\",\"Volume\"\n";

// One bar after another; the state is the walk and the calendar.
class BarWriter {
 public:
  explicit BarWriter(const BarOptions& options = {});

  // Appends the next bar as one LF-terminated line.
  void AppendRow(std::string& out);

 private:
  void NextTradingDay();
  double Uniform();      // [0, 1), 53 random bits
  double RoughNormal();  // mean 0, variance 1, within [-3, 3]

  std::mt19937_64 engine_;
  int year_, month_, day_, weekday_;  // weekday_: 0 = Monday .. 6 = Sunday
  std::int64_t closeCents_;
  bool first_ = true;
};

// The heading line and `rows` bars, as one text.
std::string GenerateBars(std::size_t rows, const BarOptions& options = {});

// Writes the heading line and `rows` bars to `path`, replacing it.
// Throws std::runtime_error naming the file when it cannot be written.
void WriteBarsFile(const std::filesystem::path& path, std::size_t rows, const BarOptions& options = {});

}  // namespace datagen
