// compare_limit <data.csv> [<repeats>]
//
// What this machine can do at best with a data file, for bench/compare: the
// yardstick that the program's load is held against. On every processor the
// process may run on (so `taskset` narrows it), each phase timed on a steady
// clock, the median of `repeats` rounds (default 5) after one warm-up round:
//   read   the file's bytes read from the page cache (pread, a stretch a
//          thread) into memory already faulted in;
//   count  its lines counted, a vector compare a block of bytes;
//   split  its lines cut at commas and breaks with vector compares, every
//          line written as the record a grid row keeps (the count of cells,
//          then each field as its length and bytes, an empty field " ", the
//          row's number not kept), into memory already faulted in;
//   touch  the first touch of as many bytes as those records and a 32-bit
//          start a row take, in a fresh mapping advised to take large pages.
// Prints "rows=<n> read_s=... count_s=... split_s=... touch_s=... limit_s=..."
// on one line, limit_s the sum of the four medians; rows counts the data
// lines (the heading's not).

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define LIMIT_X86 1
#endif

namespace {

using Clock = std::chrono::steady_clock;

std::size_t Processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Anonymous memory of its own mapping, optionally advised to take large pages.
class Mapping {
 public:
  Mapping(std::size_t bytes, bool large) : size_(std::max<std::size_t>(bytes, 1)) {
    void* at = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::runtime_error("out of memory");
    data_ = static_cast<char*>(at);
    if (large) ::madvise(data_, size_, MADV_HUGEPAGE);
  }
  ~Mapping() { ::munmap(data_, size_); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  char* Data() const { return data_; }
  std::size_t Size() const { return size_; }

 private:
  char* data_ = nullptr;
  std::size_t size_;
};

// Threads that run one task together, each with its own index, the caller
// being thread 0.
class Crew {
 public:
  explicit Crew(std::size_t threads) : sync_(static_cast<std::ptrdiff_t>(threads)) {
    for (std::size_t t = 1; t < threads; ++t)
      helpers_.emplace_back([this, t] {
        for (;;) {
          sync_.arrive_and_wait();
          if (stop_) return;
          task_(t);
          sync_.arrive_and_wait();
        }
      });
  }
  ~Crew() {
    stop_ = true;
    sync_.arrive_and_wait();
    for (std::thread& helper : helpers_) helper.join();
  }
  std::size_t Threads() const { return helpers_.size() + 1; }
  // Runs task on every thread; gives the seconds from start to the last end.
  double Run(const std::function<void(std::size_t)>& task) {
    task_ = task;
    const auto start = Clock::now();
    sync_.arrive_and_wait();
    task_(0);
    sync_.arrive_and_wait();
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  std::barrier<> sync_;
  std::function<void(std::size_t)> task_;
  bool stop_ = false;
  std::vector<std::thread> helpers_;
};

// --- the vector kernels: a mask of the bytes of a block that match ---------

#ifdef LIMIT_X86
constexpr std::size_t kBlock = 32;

__attribute__((target("avx2"))) std::uint32_t BreaksAvx2(const char* p) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n'))));
}
__attribute__((target("avx2"))) std::uint32_t DelimitersAvx2(const char* p) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i hit = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(',')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n'))),
      _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r')));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(hit));
}
std::uint32_t Sse2Mask(const char* p, bool delimiters) {
  std::uint32_t mask = 0;
  for (int half = 0; half < 2; ++half) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * half));
    __m128i hit = _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'));
    if (delimiters)
      hit = _mm_or_si128(_mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(','))),
                         _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
    mask |= static_cast<std::uint32_t>(_mm_movemask_epi8(hit)) << (16 * half);
  }
  return mask;
}
const bool kAvx2 = __builtin_cpu_supports("avx2");
inline std::uint32_t BreakMask(const char* p) { return kAvx2 ? BreaksAvx2(p) : Sse2Mask(p, false); }
inline std::uint32_t DelimiterMask(const char* p) { return kAvx2 ? DelimitersAvx2(p) : Sse2Mask(p, true); }
#else
constexpr std::size_t kBlock = 32;
inline std::uint32_t ScalarMask(const char* p, bool delimiters) {
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < kBlock; ++i)
    mask |= static_cast<std::uint32_t>(p[i] == '\n' || (delimiters && (p[i] == ',' || p[i] == '\r'))) << i;
  return mask;
}
inline std::uint32_t BreakMask(const char* p) { return ScalarMask(p, false); }
inline std::uint32_t DelimiterMask(const char* p) { return ScalarMask(p, true); }
#endif

// Lines (LF-ended) in [from, to), to - from a multiple of kBlock or the text
// padded with zeros to one.
std::size_t CountBreaks(const char* from, const char* to) {
  std::size_t count = 0;
  for (const char* p = from; p < to; p += kBlock) count += static_cast<std::size_t>(std::popcount(BreakMask(p)));
  return count;
}

inline char* PutLength(char* out, std::size_t length) {
  while (length >= 0x80) {
    *out++ = static_cast<char>((length & 0x7F) | 0x80);
    length >>= 7;
  }
  *out++ = static_cast<char>(length);
  return out;
}

// The records of the lines that start in [from, to) of text[0, size), which
// is padded with kBlock zeros; gives the end of what it wrote at out.
char* Split(const char* text, std::size_t size, std::size_t from, std::size_t to, char* out) {
  std::size_t at = from;
  if (at > 0 && text[at - 1] != '\n' && text[at - 1] != '\r') {
    while (at < size && text[at] != '\n' && text[at] != '\r') ++at;
    if (at < size && text[at] == '\r' && text[at + 1] == '\n') ++at;
    ++at;
  }
  if (at >= to) return out;
  const char* field = text + at;
  char* count = out++;
  std::size_t cells = 1;  // the row's number
  std::size_t skip = SIZE_MAX;
  for (std::size_t block = at & ~(kBlock - 1); block < size; block += kBlock) {
    std::uint32_t mask = DelimiterMask(text + block);
    if (block < at) mask &= ~0u << (at - block);
    for (; mask != 0; mask &= mask - 1) {
      const std::size_t pos = block + static_cast<std::size_t>(std::countr_zero(mask));
      if (pos >= size) break;
      if (pos == skip) {  // the LF of a CR LF
        field = text + pos + 1;
        continue;
      }
      const auto length = static_cast<std::size_t>(text + pos - field);
      if (length == 0) {
        *out++ = 1;
        *out++ = ' ';
      } else if (length <= 16) {
        *out++ = static_cast<char>(length);
        std::memcpy(out, field, 16);
        out += length;
      } else {
        out = PutLength(out, length);
        std::memcpy(out, field, length);
        out += length;
      }
      ++cells;
      field = text + pos + 1;
      if (text[pos] == ',') continue;
      *count = static_cast<char>(cells);
      const bool crlf = text[pos] == '\r' && text[pos + 1] == '\n';
      if (crlf) skip = pos + 1;
      if (pos + 1 + (crlf ? 1 : 0) >= to) return out;
      count = out++;
      cells = 1;
    }
  }
  // The last line, without a break.
  if (field < text + size) {
    const auto length = static_cast<std::size_t>(text + size - field);
    out = PutLength(out, length);
    std::memcpy(out, field, length);
    out += length;
    *count = static_cast<char>(cells + 1);
  } else {
    --out;
  }
  return out;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int Run(const char* path, int repeats) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("cannot open ") + path + ": " + std::strerror(errno));
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end <= 0) throw std::runtime_error(std::string(path) + " is empty or cannot be read");
  const auto size = static_cast<std::size_t>(end);

  Crew crew(Processors());
  const std::size_t threads = crew.Threads();
  const auto begin = [&](std::size_t t) { return size * t / threads & ~(kBlock - 1); };
  const auto finish = [&](std::size_t t) { return t + 1 == threads ? size : begin(t + 1); };

  Mapping text(size + 2 * kBlock, true);
  // Records take at most two bytes a byte of their lines, and the lines of a
  // stretch reach at most to the next stretch's first break.
  std::vector<std::size_t> outAt(threads + 1, 0);
  for (std::size_t t = 0; t < threads; ++t)
    outAt[t + 1] = outAt[t] + 2 * (finish(t) - begin(t)) + (std::size_t{1} << 20);
  Mapping records(outAt[threads], true);
  std::vector<std::size_t> written(threads), lines(threads);

  std::vector<double> read, count, split, touch;
  for (int round = 0; round <= repeats; ++round) {
    const double readS = crew.Run([&](std::size_t t) {
      std::size_t at = begin(t);
      while (at < finish(t)) {
        const ssize_t got = ::pread(fd, text.Data() + at, finish(t) - at, static_cast<off_t>(at));
        if (got <= 0) std::abort();
        at += static_cast<std::size_t>(got);
      }
    });
    const double countS =
        crew.Run([&](std::size_t t) { lines[t] = CountBreaks(text.Data() + begin(t), text.Data() + finish(t)); });
    const double splitS = crew.Run([&](std::size_t t) {
      char* const out = records.Data() + outAt[t];
      written[t] = static_cast<std::size_t>(Split(text.Data(), size, begin(t), finish(t), out) - out);
    });
    std::size_t kept = 0, rowCount = 0;
    for (std::size_t t = 0; t < threads; ++t) {
      kept += written[t];
      rowCount += lines[t];
    }
    kept += 4 * rowCount;
    Mapping fresh(kept, true);
    const double touchS = crew.Run([&](std::size_t t) {
      const std::size_t from = kept * t / threads, to = kept * (t + 1) / threads;
      for (std::size_t at = from; at < to; at += 4096) fresh.Data()[at] = 1;
    });
    if (round == 0) continue;  // the warm-up: page cache, the buffers' pages
    read.push_back(readS);
    count.push_back(countS);
    split.push_back(splitS);
    touch.push_back(touchS);
  }
  ::close(fd);
  std::size_t breaks = 0;
  for (const std::size_t n : lines) breaks += n;
  // The heading's line is not a data row; a last line without a break is.
  const std::size_t rows = breaks - 1 + (text.Data()[size - 1] != '\n' ? 1 : 0);
  const double limit = Median(read) + Median(count) + Median(split) + Median(touch);
  std::printf("rows=%zu read_s=%.6f count_s=%.6f split_s=%.6f touch_s=%.6f limit_s=%.6f threads=%zu\n", rows,
              Median(read), Median(count), Median(split), Median(touch), limit, threads);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: compare_limit <data.csv> [<repeats>]\n");
    return 2;
  }
  const int repeats = argc == 3 ? std::atoi(argv[2]) : 5;
  if (repeats < 1) {
    std::fprintf(stderr, "compare_limit: <repeats> must be at least 1\n");
    return 2;
  }
  try {
    return Run(argv[1], repeats);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "compare_limit: %s\n", failure.what());
    return 1;
  }
}
