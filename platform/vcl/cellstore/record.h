#pragma once
// A row's record: how the cells of one row lie in its chunk's buffer.
//
// A record is the number of cells up to the last non-empty one, then each
// cell as its length and its bytes; a row with no text has no record. Counts
// and lengths are varints: seven bits a byte, the lowest first, the top bit
// set on every byte but the last, so that the common count or length below
// 0x80 takes one byte.
//
// A numbered row leaves its cell 0, the row's number in decimal digits, out
// of its record: the count still counts that cell, and cells 1 on follow it.
// Its chunk marks the row (Chunk::numbered); reading gives the number as the
// cell's text.

#include <charconv>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace vcl::cellstore_detail {

// The most bytes a varint of a std::size_t takes.
inline constexpr std::size_t kMaxVarint = 10;

std::size_t GetLongVarint(const char*& in, std::size_t value);

// Almost every count and length is below 0x80 and takes one byte: that case
// is kept short enough to inline into every walk over the records.
inline std::size_t GetVarint(const char*& in) {
  const auto first = static_cast<unsigned char>(*in++);
  if (first < 0x80) return first;
  return GetLongVarint(in, first & 0x7F);
}

inline void PutVarint(char*& out, std::size_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<char>(value);
}

inline std::size_t VarintSize(std::size_t value) {
  std::size_t size = 1;
  for (; value >= 0x80; value >>= 7) ++size;
  return size;
}

// Copies a cell's text and gives the end of the copy. Cells are mostly a few
// bytes long: those are copied with fixed-size moves that overlap rather than
// through a call.
inline char* PutText(char* out, std::string_view text) {
  const std::size_t n = text.size();
  const char* in = text.data();
  if (n >= 8 && n <= 16) {
    std::memcpy(out, in, 8);
    std::memcpy(out + n - 8, in + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(out, in, 4);
    std::memcpy(out + n - 4, in + n - 4, 4);
  } else if (n > 0 && n < 4) {
    out[0] = in[0];
    out[n / 2] = in[n / 2];
    out[n - 1] = in[n - 1];
  } else if (n > 16) {
    std::memcpy(out, in, n);
  }
  return out + n;
}

// A row's number as its text, in buffer.
inline std::string_view RowNumberText(int row, char (&buffer)[16]) {
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, row);
  return {buffer, static_cast<std::size_t>(written.ptr - buffer)};
}

// The number in number[0, digits) counted on by one, as rows that follow each
// other are numbered: digits grows by one when all were nines.
inline void CountOn(char* number, std::size_t& digits) {
  std::size_t at = digits;
  while (at > 0 && number[at - 1] == '9') number[--at] = '0';
  if (at > 0) {
    ++number[at - 1];
  } else {
    std::memmove(number + 1, number, digits++);
    number[0] = '1';
  }
}

// The bytes of the record that starts at `record`, its count's included.
inline std::size_t RecordLength(const char* record, bool numbered) {
  const char* in = record;
  const std::size_t count = GetVarint(in);
  for (std::size_t k = numbered ? 1 : 0; k < count; ++k) in += GetVarint(in);
  return static_cast<std::size_t>(in - record);
}

}  // namespace vcl::cellstore_detail
