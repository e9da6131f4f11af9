#pragma once
// The shortest common cells read a word of eight bytes at a time: the reader
// behind ole::VarR8FromStr, and inline, for code that reads many cells, the
// commonest of them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace ole {

// The shortest common cells, 1 to 16 bytes after an optional sign, read a
// word of eight bytes at a time with no branch on where the separator or a
// stray byte sits. A word holds text in the order of its bytes (the first at
// the lowest byte), aligned to its end, and the bytes in front of a short
// text are '0', which adds leading zeros only. Every text read here is one
// that the byte-by-byte reader in varr8.cpp (ReadCommon) reads too, and its value is formed as there, the digits m
// divided by 10^f for f digits after the separator (or converted alone): at
// most 15 digits with a separator (m < 2^53, f <= 15) or at most 16 without,
// so it is the same nearest double. Blanks, longer texts and everything else
// are left to that reader.
namespace words {

constexpr std::uint64_t kZeros = 0x3030303030303030;  // "00000000"
constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHigh = 0x8080808080808080;

[[gnu::always_inline]] inline std::uint64_t Load8(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

[[gnu::always_inline]] inline std::uint64_t Load4(const char* p) {
  std::uint32_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

[[gnu::always_inline]] inline std::uint64_t Byte(const char* p) { return static_cast<unsigned char>(*p); }

// The `length` bytes at p (1 to 8) ending at byte `last` of the word (7, or 6
// to leave byte 7 free), with zero bytes in front and behind; reads only
// those bytes, with overlapping loads rather than a loop.
[[gnu::always_inline]] inline std::uint64_t LoadEndingAt(const char* p, std::size_t length, unsigned last) {
  const unsigned shift = 8 * static_cast<unsigned>(last + 1 - length);  // the bytes in front, in bits
  if (length >= 4) return (Load4(p + length - 4) << (8 * last - 24)) | (Load4(p) << shift);
  return (Byte(p + length - 1) << (8 * last)) | (Byte(p + length / 2) << (shift + 8 * (length / 2))) |
         (Byte(p) << shift);
}

// The high bit of the bytes of the word that equal the separator. A byte
// just above a marked one may be marked too, but only when the word holds
// the separator: so a word with at most one mark has it exactly, and one
// with more is refused in any case.
[[gnu::always_inline]] inline std::uint64_t Matches(std::uint64_t word, std::uint64_t separators) {
  const std::uint64_t x = word ^ separators;
  return (x - kOnes) & ~x & kHigh;
}

// The word with the byte marked in `match` (at most one) taken out: the bytes
// in front of it move up by one and a '0' comes in first. With no mark all
// bytes move up and the last one drops out.
[[gnu::always_inline]] inline std::uint64_t WithoutMatch(std::uint64_t word, std::uint64_t match) {
  const std::uint64_t before = (match >> 7) - 1;   // the bytes in front of the mark
  const std::uint64_t through = (match << 1) - 1;  // and the mark
  return ((word & before) << 8) | (word & ~through) | 0x30;
}

// Whether some byte of the word less '0' from each byte was not a digit;
// exact, as the lowest byte that was not one gets no borrow or carry from
// below, and then shows a high bit either way.
[[gnu::always_inline]] inline std::uint64_t NotDigits(std::uint64_t values) {
  return ((values + 0x7676767676767676) | values) & kHigh;
}

// The value of eight digit values, the first the most significant: pairs in
// one multiply and shift, then fours and all eight in two multiplies.
[[gnu::always_inline]] inline std::uint64_t EightDigits(std::uint64_t v) {
  v = v * 10 + (v >> 8);  // pairs at bytes 0, 2, 4 and 6
  constexpr std::uint64_t kPairs = 0x000000FF000000FF;
  return ((v & kPairs) * (100 + (1'000'000ULL << 32)) + ((v >> 16) & kPairs) * (1 + (10'000ULL << 32))) >> 32;
}

// The bytes behind the one marked in `match`, 0 for no mark: the mark as a
// low bit of its byte picks that byte of 0, 1, .., 7 up to the top.
[[gnu::always_inline]] inline unsigned BytesBehind(std::uint64_t match) {
  return static_cast<unsigned>(((match >> 7) * 0x0706050403020100) >> 56);
}

// 1 to 7 bytes, the common cell. The text ends at byte 6 and byte 7 holds a
// '0'. Taking the separator out keeps that '0', so the digits read as 10m
// and the bytes behind the separator count f + 1; 10m / 10^(f+1) is the same
// quotient as m / 10^f and, with 10m < 2^53, rounds to the same double. With
// no separator the whole text moves up over the '0' and reads as m, divided
// by 1. The sign is that of the divisor.
[[gnu::always_inline]] inline bool ReadShort(const char* p, std::size_t length, char decimalSeparator,
                                             std::uint64_t separators, bool negative, double* out) {
  // '0' in front of a text of 0 to 7 bytes and at byte 7.
  static constexpr auto kPad = [] {
    std::array<std::uint64_t, 8> pad{};
    for (unsigned n = 0; n < 8; ++n) pad[n] = (n < 7 ? kZeros >> (8 * (n + 1)) : 0) | std::uint64_t{0x30} << 56;
    return pad;
  }();
  static constexpr double kDivisors[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         -1e0, -1e1, -1e2, -1e3, -1e4, -1e5, -1e6, -1e7};
  std::uint64_t word;
  if (length >= 4) {
    // The last four bytes at bytes 3 to 6, the first four brought down from
    // the top to their place.
    word = (Load4(p + length - 4) << 24) | ((Load4(p) << 32) >> (8 * length - 24));
  } else {
    if (length == 1 && *p == decimalSeparator) return false;  // a separator alone
    word = LoadEndingAt(p, length, 6);
  }
  word |= kPad[length];
  const std::uint64_t match = Matches(word, separators);
  // A second separator stays in the word: with two marks or more, the highest
  // keeps its byte but for the low bit, which may come from the mark below
  // (the separator again, or the separator with its low bit flipped), and
  // neither is a digit. So one test finds any byte that is not a digit.
  const std::uint64_t values = WithoutMatch(word, match) - kZeros;
  if (NotDigits(values) != 0) return false;
  const double divisor = kDivisors[BytesBehind(match) | unsigned{negative} << 3];
  *out = static_cast<double>(static_cast<std::int64_t>(EightDigits(values))) / divisor;
  return true;
}

// The commonest cells, 1 to 7 bytes with no sign, inline where cells are
// read; a sign leaves them to Read, out of line.
[[gnu::always_inline]] inline bool ReadPlain(const char* p, std::size_t length, char decimalSeparator, double* out) {
  if (length - 1 >= 7 || *p == '-' || *p == '+') return false;
  return ReadShort(p, length, decimalSeparator, kOnes * static_cast<unsigned char>(decimalSeparator), false, out);
}

}  // namespace words

// A cell of 1 to 7 bytes, digits with at most one "." among them and no sign,
// blank or anything else, read as VarR8FromStr reads it under "." (the same
// value, whatever the thousands separator): true with `*out` set; false for
// every other text, which is left to VarR8FromStr. Inline, so that a loop
// over many cells makes no call for the commonest ones.
[[gnu::always_inline]] inline bool ReadShortPointDecimal(std::string_view text, double* out) {
  return words::ReadPlain(text.data(), text.size(), '.', out);
}

}  // namespace ole
