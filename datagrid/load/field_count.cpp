#include "datagrid/load/field_count.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "datagrid/layout.h"
#include "rtl/files.h"
#include "rtl/parallel.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace load {
namespace {

// The file is split into parts of about a megabyte at least, each read in
// pieces of kReadBytes.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
constexpr std::size_t kReadBytes = std::size_t{64} << 10;

// A line break ends the line being read: the first one of a part ends its
// head, every later one a line wholly inside it.
inline void EndLine(PartCommas& part, std::size_t& line) {
  if (part.broken) {
    part.most = std::max(part.most, line);
  } else {
    part.head = line;
    part.broken = true;
  }
  line = 0;
}

// Counts the commas of bytes [data, data + size) into `line`, ending a line
// at each CR or LF. Where the processor has them, 64 bytes at a time: a mask
// of their commas and one of their breaks, the commas before each break
// counted at once.
void CountCommas(const char* data, std::size_t size, PartCommas& part, std::size_t& line) {
  const char* p = data;
  const char* const end = data + size;
#if defined(__SSE2__)
  const __m128i comma = _mm_set1_epi8(','), lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
  for (; end - p >= 64; p += 64) {
    std::uint64_t commas = 0, breaks = 0;
    for (int q = 0; q < 4; ++q) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * q));
      commas |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, comma)))} << (16 * q);
      breaks |= std::uint64_t{static_cast<std::uint16_t>(
                    _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, lf), _mm_cmpeq_epi8(bytes, cr))))}
                << (16 * q);
    }
    for (; breaks != 0; breaks &= breaks - 1) {
      const int at = std::countr_zero(breaks);
      line += static_cast<std::size_t>(std::popcount(commas & ((std::uint64_t{1} << at) - 1)));
      commas &= ~((std::uint64_t{2} << at) - 1);  // those before the break, and the break's own bit
      EndLine(part, line);
    }
    line += static_cast<std::size_t>(std::popcount(commas));
  }
#endif
  for (; p < end; ++p) {
    if (*p == ',')
      ++line;
    else if (*p == '\n' || *p == '\r')
      EndLine(part, line);
  }
}

// The commas after a part's last break are the start of a line that goes
// on; without a break, the part is all one piece of a line.
inline void EndPart(PartCommas& part, std::size_t line) {
  if (part.broken)
    part.tail = line;
  else
    part.head = line;
}

}  // namespace

int WidestLineFields(const vcl::AnsiString& fileName) {
  const vcl::FilePieces file(fileName);
  const std::size_t size = file.Size();
  const std::size_t threads = vcl::HardwareThreads();
  const std::size_t partCount = std::max<std::size_t>(1, std::min(threads * 4, size / kPieceBytes + 1));
  const std::size_t partBytes = (size + partCount - 1) / partCount;
  std::vector<PartCommas> parts(partCount);
  vcl::ParallelFor(
      partCount,
      [&](std::size_t p) {
        PartCommas& part = parts[p];
        const std::size_t begin = std::min(size, p * partBytes), end = std::min(size, begin + partBytes);
        // Small enough to stay out of the allocator's own mappings, whose
        // threshold the load raises: a thread's heap keeps no megabytes of
        // them after the count.
        const std::unique_ptr<char[]> piece(new char[kReadBytes]);
        std::size_t line = 0;  // commas of the line being read
        for (std::size_t at = begin; at < end;) {
          bool failed = false;
          const std::size_t got = file.ReadAt(piece.get(), std::min(kReadBytes, end - at), at, failed);
          if (got == 0) break;
          CountCommas(piece.get(), got, part, line);
          at += got;
          if (failed) break;
        }
        EndPart(part, line);
      },
      threads);
  return WidestOf(parts);
}

PartCommas CommasOf(const char* data, std::size_t size) {
  PartCommas part;
  std::size_t line = 0;
  CountCommas(data, size, part, line);
  EndPart(part, line);
  return part;
}

int WidestOf(const std::vector<PartCommas>& parts) {
  // A line that crosses parts: the tail of one, the whole of the unbroken
  // parts after it and the head of the next broken one.
  std::size_t most = 0, running = 0;
  for (const PartCommas& part : parts) {
    if (!part.broken) {
      running += part.head;
      continue;
    }
    most = std::max({most, running + part.head, part.most});
    running = part.tail;
  }
  most = std::max(most, running);
  const std::size_t fields = most + 1;
  return fields > 1'000'000 ? 1'000'000 : static_cast<int>(fields);
}

}  // namespace load

namespace load {

int DataFieldsOf(const vcl::AnsiString& fileName) {
  const int widest = WidestLineFields(fileName);
  const vcl::FilePieces file(fileName);
  std::string head(std::min<std::size_t>(file.Size(), 64 << 10), '\0');
  bool failed = false;
  head.resize(file.ReadAt(head.data(), head.size(), 0, failed));
  if (head.starts_with("\xEF\xBB\xBF")) head.erase(0, 3);
  return DataFieldsFor(widest, head);
}

int DataFieldsFor(int widest, std::string_view start) {
  // The heading line, its quotes taken out as the loader takes them out.
  std::string head(start.substr(0, std::min(start.find_first_of("\r\n"), start.size())));
  std::erase(head, '"');
  std::string results;
  for (const std::string_view heading : layout::kResultHeadings) results.append(",").append(heading);
  const bool saved = head.size() > results.size() && head.ends_with(results);
  return saved ? widest - layout::kResultColumns : widest;
}

}  // namespace load
