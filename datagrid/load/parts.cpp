#include "datagrid/load/parts.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "rtl/parallel.h"
#include "vcl/stringgrid/stringgrid.h"
#include "vcl/system.h"

namespace load {

std::size_t CountLinesStartingIn(const char* text, std::size_t size, std::size_t from, std::size_t to) {
  std::size_t count = from == 0 && to > 0 ? 1 : 0;
  // Starts at q in [max(from, 1), to): a break at q - 1.
  const std::size_t first = from == 0 ? 0 : from - 1;
  const std::size_t last = std::min(to, size) == 0 ? 0 : std::min(to, size) - 1;  // breaks before this
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  // Without branches and in byte-wide counts, so that the compiler counts
  // many bytes at a time; a block of 255 bytes cannot overflow its count.
  for (std::size_t i = first; i < last;) {
    const std::size_t stop = std::min(last, i + 255);
    std::uint8_t block = 0;
    for (; i < stop; ++i)
      block = static_cast<std::uint8_t>(block + ((bytes[i] == '\n') | ((bytes[i] == '\r') & (bytes[i + 1] != '\n'))));
    count += block;
  }
  return count;
}

std::uint64_t Checksum(const char* text, std::size_t size) {
  // Four lanes side by side, which the compiler keeps in vector registers.
  std::uint64_t sum[4] = {}, running[4] = {};
  std::size_t i = 0;
  for (; i + 32 <= size; i += 32) {
    std::uint64_t words[4];
    std::memcpy(words, text + i, sizeof words);
    for (int k = 0; k < 4; ++k) {
      sum[k] += words[k];
      running[k] += sum[k];
    }
  }
  std::uint64_t rest[4] = {};
  std::memcpy(rest, text + i, size - i);
  std::uint64_t result = size * 0x9E3779B97F4A7C15u;
  for (int k = 0; k < 4; ++k) {
    sum[k] += rest[k];
    running[k] += sum[k];
    result = (result ^ sum[k]) * 0xFF51AFD7ED558CCDu;
    result = (result ^ running[k]) * 0xC4CEB9FE1A85EC53u;
  }
  return result;
}

namespace {
constexpr std::size_t kDefaultPartBytes = std::size_t{1} << 19;
std::atomic<std::size_t> g_partBytes{kDefaultPartBytes};
}  // namespace

void SetPartBytes(std::size_t bytes) { g_partBytes.store(bytes == 0 ? kDefaultPartBytes : bytes); }

Parts CutIntoParts(std::size_t size) {
  const std::size_t partBytes = g_partBytes.load(std::memory_order_relaxed);
  // No part larger than a megabyte, so that its bytes stay in the core's
  // caches through the passes over them: read, checked, counted and summed,
  // then read and summed again and built.
  constexpr std::size_t kMostPartBytes = std::size_t{1} << 20;
  const std::size_t threads = vcl::HardwareThreads();
  const std::size_t partCount =
      std::max(std::clamp<std::size_t>(size / partBytes, 1, 8 * threads), (size + kMostPartBytes - 1) / kMostPartBytes);
  Parts parts;
  parts.begin.resize(partCount + 1);
  for (std::size_t p = 0; p <= partCount; ++p) parts.begin[p] = size * p / partCount;
  return parts;
}

int CheckedLineCount(const vcl::TStringGrid& grid, const vcl::AnsiString& fileName,
                     const std::vector<std::size_t>& counts) {
  std::size_t lines = 0;
  for (const std::size_t count : counts) lines += count;
  if (lines > static_cast<std::size_t>(grid.RowCapacity())) {
    throw vcl::EInvalidGridOperation("Cannot load file " + fileName + ": it has " + std::to_string(lines) +
                                     " lines, more than the " + std::to_string(grid.RowCapacity()) +
                                     " rows the grid can hold");
  }
  return static_cast<int>(lines);
}

}  // namespace load
