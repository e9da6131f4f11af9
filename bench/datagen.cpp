/*
 * Generates a seeded random walk of daily price bars as CSV text, either into one string or into a
 * file in chunks. Both entry points build a BarWriter and call AppendRow once per bar. Each call
 * steps the calendar, draws from the engine and carries the close into the next bar. The draws
 * come in a fixed order, so adding, dropping or reordering one changes every later byte for a
 * given seed.
 */
#include "bench/datagen.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace datagen {
namespace {

// The floor is above zero because AppendRow divides by the open price.
constexpr std::int64_t kMinCents = 100;
constexpr std::int64_t kMaxCents = 100'000'000;

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Day of the week of a Gregorian date, 0 = Monday .. 6 = Sunday.
int Weekday(int year, int month, int day) {
  // Counting from March makes the leap day the last day of the year.
  if (month < 3) {
    month += 12;
    --year;
  }
  const int k = year % 100;
  const int j = year / 100;
  // For 2014-01-02 the month is 13 of 2013, so the sum is 2 + 36 + 13 + 3 + 5 + 100 = 159, h is 5
  // and the result 3, a Thursday.
  const int h = (day + 13 * (month + 1) / 5 + k + k / 4 + j / 4 + 5 * j) % 7;  // 0 = Saturday
  return (h + 5) % 7;
}

// Adding a half and truncating rounds correctly only for values that are not negative, which is
// what the callers pass.
std::int64_t RoundToCents(double cents) { return static_cast<std::int64_t>(cents + 0.5); }

void AppendInt(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void AppendTwoDigits(std::string& out, int value) {
  out.push_back(static_cast<char>('0' + value / 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

// Needs cents >= 0; 12305 becomes "123.05".
void AppendPrice(std::string& out, std::int64_t cents) {
  AppendInt(out, cents / 100);
  out.push_back('.');
  AppendTwoDigits(out, static_cast<int>(cents % 100));
}

}  // namespace

BarWriter::BarWriter(const BarOptions& options)
    : engine_(options.seed),
      year_(options.startYear),
      month_(options.startMonth),
      day_(options.startDay),
      closeCents_(std::clamp(options.startPriceCents, kMinCents, kMaxCents)) {
  // The month is checked before DaysInMonth uses it as a table index.
  if (year_ < 1 || month_ < 1 || month_ > 12 || day_ < 1 || day_ > DaysInMonth(year_, month_)) {
    throw std::invalid_argument("datagen: invalid start date");
  }
  weekday_ = Weekday(year_, month_, day_);
}

// The top 53 bits fit a double exactly, so the largest result is 1 - 2^-53 and never rounds up to
// 1.
double BarWriter::Uniform() { return static_cast<double>(engine_() >> 11) * 0x1p-53; }

// Irwin-Hall: the sum of four uniforms taken from the four 16-bit quarters of
// one engine output, centred and scaled to variance 1.
double BarWriter::RoughNormal() {
  std::uint64_t bits = engine_();
  double sum = 0.0;
  for (int i = 0; i < 4; ++i) {
    sum += (static_cast<double>(bits & 0xFFFF) + 0.5) * 0x1p-16;
    bits >>= 16;
  }
  // Four uniforms have mean 2 and variance 4/12, hence the shift and the factor sqrt(3).
  return (sum - 2.0) * 1.7320508075688772;  // sqrt(3)
}

void BarWriter::NextTradingDay() {
  // Moves at least one day, then on past the weekend: a Friday (4) passes 5 and 6 and stops at
  // Monday (0).
  do {
    if (++day_ > DaysInMonth(year_, month_)) {
      day_ = 1;
      if (++month_ > 12) {
        month_ = 1;
        ++year_;
      }
    }
    weekday_ = (weekday_ + 1) % 7;
  } while (weekday_ >= 5);
}

void BarWriter::AppendRow(std::string& out) {
  // The first bar keeps the start date unless it falls on a weekend.
  if (first_) {
    first_ = false;
    while (weekday_ >= 5) NextTradingDay();
  } else {
    NextTradingDay();
  }

  // A small overnight gap, then the day's move with a weak pull towards
  // 100.00 so that long series stay in a plausible range.
  const double previous = static_cast<double>(closeCents_);
  const double gap = 0.004 * RoughNormal();
  const std::int64_t open = std::clamp(RoundToCents(previous * (1.0 + gap)), kMinCents, kMaxCents);
  // Zero at an open of 100.00; at 200.00 it is 0.001 * (0.5 - 1) = -0.0005.
  const double pull = 0.001 * (10000.0 / static_cast<double>(open) - 1.0);
  const double move = 0.0002 + pull + 0.014 * RoughNormal();
  const std::int64_t close = std::clamp(RoundToCents(static_cast<double>(open) * (1.0 + move)), kMinCents, kMaxCents);

  const std::int64_t top = std::max(open, close);
  const std::int64_t bottom = std::min(open, close);
  const std::int64_t high = top + RoundToCents(static_cast<double>(top) * 0.008 * Uniform());
  // The open and close are at least kMinCents, so this floor cannot lift the low above them.
  const std::int64_t low = std::max(kMinCents, bottom - RoundToCents(static_cast<double>(bottom) * 0.008 * Uniform()));

  // Volume grows with the size of the move: a 1% move either way multiplies it by 1.2.
  const double size = (0.4 + Uniform()) * (1.0 + 20.0 * (move < 0 ? -move : move));
  const std::int64_t volume = RoundToCents(1'000'000.0 * size);
  closeCents_ = close;

  AppendInt(out, year_);
  out.push_back('-');
  AppendTwoDigits(out, month_);
  out.push_back('-');
  AppendTwoDigits(out, day_);
  for (const std::int64_t price : {open, high, low, close}) {
    out.push_back(',');
    AppendPrice(out, price);
  }
  out.push_back(',');
  AppendInt(out, volume);
  out.push_back('\n');
}

std::string GenerateBars(std::size_t rows, const BarOptions& options) {
  BarWriter writer(options);
  std::string text = kHeading;
  text.reserve(text.size() + rows * 56);
  for (std::size_t i = 0; i < rows; ++i) writer.AppendRow(text);
  return text;
}

void WriteBarsFile(const std::filesystem::path& path, std::size_t rows, const BarOptions& options) {
  // Built before the file is opened, so an invalid start date throws without truncating an
  // existing file.
  BarWriter writer(options);
  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, Closer> file(std::fopen(path.c_str(), "wb"));
  const auto fail = [&] { throw std::runtime_error("datagen: cannot write " + path.string()); };
  if (!file) fail();

  constexpr std::size_t kChunk = 1 << 20;
  std::string chunk = kHeading;
  // The slack holds the row that crosses the threshold, so the buffer need not grow.
  chunk.reserve(kChunk + 256);
  for (std::size_t i = 0; i < rows; ++i) {
    writer.AppendRow(chunk);
    if (chunk.size() >= kChunk) {
      if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size()) fail();
      chunk.clear();
    }
  }
  if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size()) fail();
  // Closing flushes buffered data and can fail, so the result is checked; release() keeps the
  // deleter from closing twice.
  if (std::fclose(file.release()) != 0) fail();
}

}  // namespace datagen
