#include "datagrid/load/field_count.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "datagrid/layout.h"
#include "rtl/files.h"
#include "rtl/parallel.h"

namespace load {
namespace {

// What a part of the file says about its lines' commas: those before its
// first line break (the end of a line begun before it), the most of any line
// wholly inside it, and those after its last break (the start of a line that
// goes on); without a break the part is all one piece of a line.
struct PartCommas {
  std::size_t head = 0;
  std::size_t most = 0;
  std::size_t tail = 0;
  bool broken = false;
};

constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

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
        const std::unique_ptr<char[]> piece(new char[kPieceBytes]);
        std::size_t line = 0;  // commas of the line being read
        for (std::size_t at = begin; at < end;) {
          bool failed = false;
          const std::size_t got = file.ReadAt(piece.get(), std::min(kPieceBytes, end - at), at, failed);
          if (got == 0) break;
          for (std::size_t i = 0; i < got; ++i) {
            const char c = piece[i];
            if (c == ',') {
              ++line;
            } else if (c == '\n' || c == '\r') {
              if (part.broken) {
                part.most = std::max(part.most, line);
              } else {
                part.head = line;
                part.broken = true;
              }
              line = 0;
            }
          }
          at += got;
          if (failed) break;
        }
        if (part.broken)
          part.tail = line;
        else
          part.head = line;
      },
      threads);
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
  // The heading line, its quotes taken out as the loader takes them out.
  const vcl::FilePieces file(fileName);
  std::string head(std::min<std::size_t>(file.Size(), 64 << 10), '\0');
  bool failed = false;
  head.resize(file.ReadAt(head.data(), head.size(), 0, failed));
  if (head.starts_with("\xEF\xBB\xBF")) head.erase(0, 3);
  head.resize(std::min(head.find_first_of("\r\n"), head.size()));
  std::erase(head, '"');
  std::string results;
  for (const std::string_view heading : layout::kResultHeadings) results.append(",").append(heading);
  const bool saved = head.size() > results.size() && head.ends_with(results);
  return saved ? widest - layout::kResultColumns : widest;
}

}  // namespace load
