// UTF-8 decoding accepts exactly the well-formed sequences, and every code
// point survives the trip through both encodings.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "rtl/utf.h"

namespace {

using namespace rtl::utf;

// Checks UTF-8 decoding against a table of single sequences, then sends code points through both
// encodings and back, and last tries UTF-16 surrogates that have no partner. Each table row
// becomes its own test, in which DecodeUtf8 and IsValidUtf8 must agree about the same bytes. The
// tests share no state.
struct Sequence {
  const char* name;
  std::string_view bytes;
  std::size_t length;  // 0: refused
  char32_t code;
};

class Utf8Sequence : public ::testing::TestWithParam<Sequence> {};

// Guards against: overlong, truncated or surrogate UTF-8 sequences decoded as if valid.
TEST_P(Utf8Sequence, DecodesOrRefuses) {
  const Sequence& s = GetParam();
  // No row expects 0x7777, so a decoder that reports a length without storing a code is caught, as
  // is one that stores a code while refusing.
  char32_t code = 0x7777;
  EXPECT_EQ(DecodeUtf8(s.bytes, 0, code), s.length);
  EXPECT_EQ(code, s.length != 0 ? s.code : 0x7777) << "a refused sequence leaves the code alone";
  // This holds only because each row has exactly one sequence and no row is empty: a refusal's
  // length 0 then never equals the size.
  EXPECT_EQ(IsValidUtf8(s.bytes), s.length == s.bytes.size());
}

// The row names end up in the test names, so they must be unique and alphanumeric. Nul gives its
// length because a plain literal would stop at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Bytes, Utf8Sequence,
    ::testing::Values(Sequence{"Ascii", "A", 1, U'A'}, Sequence{"Nul", std::string_view("\0", 1), 1, 0},
                      Sequence{"TwoBytes", "\xC3\xA9", 2, 0xE9}, Sequence{"ThreeBytes", "\xE2\x82\xAC", 3, 0x20AC},
                      Sequence{"FourBytes", "\xF0\x9F\x98\x80", 4, 0x1F600},
                      Sequence{"Highest", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF}, Sequence{"OverlongTwo", "\xC0\xAF", 0, 0},
                      Sequence{"OverlongThree", "\xE0\x80\xAF", 0, 0},
                      Sequence{"OverlongFour", "\xF0\x80\x80\xAF", 0, 0}, Sequence{"Surrogate", "\xED\xA0\x80", 0, 0},
                      Sequence{"BeyondTheLast", "\xF4\x90\x80\x80", 0, 0}, Sequence{"LeadF5", "\xF5\x80\x80\x80", 0, 0},
                      Sequence{"LoneContinuation", "\x80", 0, 0}, Sequence{"Truncated", "\xE2\x82", 0, 0},
                      Sequence{"BadContinuation", "\xC3\x41", 0, 0}, Sequence{"Latin1Byte", "\xE9", 0, 0}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Utf, EveryCodePointRoundTrips) {
  for (char32_t code = 0; code <= 0x10FFFF; ++code) {
    if (IsSurrogate(code)) continue;
    std::string narrow;
    AppendUtf8(narrow, code);
    char32_t back = 0;
    // ASSERT ends the test at the first bad code point instead of reporting up to a million.
    ASSERT_EQ(DecodeUtf8(narrow, 0, back), narrow.size()) << std::hex << static_cast<unsigned>(code);
    ASSERT_EQ(static_cast<unsigned>(back), static_cast<unsigned>(code));
    std::u16string wide;
    AppendUtf16(wide, code);
    ASSERT_EQ(DecodeUtf16(wide, 0, back), wide.size()) << std::hex << static_cast<unsigned>(code);
    ASSERT_EQ(static_cast<unsigned>(back), static_cast<unsigned>(code));
  }
}

// Guards against: an unpaired surrogate swallowing the unit after it or lost on the way back.
TEST(Utf, AnUnpairedSurrogateIsOneUnitOfItself) {
  char32_t code = 0;
  // The literal is split because A is a hex digit and would otherwise be read as part of the
  // escape.
  EXPECT_EQ(DecodeUtf16(u"\xD800"
                        "A",
                        0, code),
            1u);
  EXPECT_EQ(code, 0xD800u);
  // Low before high is no pair, so only the first unit may be taken.
  EXPECT_EQ(DecodeUtf16(std::u16string_view(u"\xDC00\xD800", 2), 0, code), 1u);
  EXPECT_EQ(code, 0xDC00u);
}

}  // namespace
