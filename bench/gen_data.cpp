// gen_data <rows> <file>: writes the heading line and <rows> daily bars.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>

#include "bench/datagen.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gen_data <rows> <file>\n");
    return 2;
  }
  std::size_t rows = 0;
  const char* end = argv[1] + std::strlen(argv[1]);
  const auto parsed = std::from_chars(argv[1], end, rows);
  // from_chars stops at the first character it cannot use, so the end check rejects "12x"; a minus
  // sign or an overflowing count sets ec.
  if (parsed.ec != std::errc() || parsed.ptr != end) {
    std::fprintf(stderr, "gen_data: <rows> must be a whole number, not '%s'\n", argv[1]);
    return 2;
  }
  try {
    datagen::WriteBarsFile(argv[2], rows);
  } catch (const std::exception& failure) {
    // Exit code 1 means the writing failed, while 2 is kept for bad arguments.
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  }
  return 0;
}
