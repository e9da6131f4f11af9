// field_count_bench <data.csv> [repeats]
//
// Counts the widest line's fields of a data file, as opening a data file from
// the grid's menu does before it loads it, `repeats` times (5 unless told),
// and prints the fields and the median wall time on one line:
// "fields=<n> count_s=<seconds>". The file's pages are read once before, so
// that every count reads from memory.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "datagrid/load/field_count.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: field_count_bench <data.csv> [repeats]\n");
    return 2;
  }
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  try {
    int fields = load::DataFieldsOf(argv[1]);
    std::vector<double> seconds;
    for (int i = 0; i < repeats; ++i) {
      const auto start = std::chrono::steady_clock::now();
      fields = load::DataFieldsOf(argv[1]);
      seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(seconds.begin(), seconds.begin() + repeats / 2, seconds.end());
    std::printf("fields=%d count_s=%.6f\n", fields, seconds[repeats / 2]);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "field_count_bench: %s\n", failure.what());
    return 1;
  }
  return 0;
}
