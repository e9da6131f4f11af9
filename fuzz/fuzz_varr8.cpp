// Text to number: VarR8FromStr on arbitrary bytes under four sets of
// separators. A text it accepts must group its digits in threes and have the
// value that the C library's correctly rounded reader gives for the same text
// with its group separators taken out; a plain decimal text must always be accepted (or overflow); the
// wide entry point must agree with the single-byte one.

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "ole/varr8.h"

namespace {

constexpr rtl::TFormatSettings kSettings[] = {{'.', ','}, {',', '.'}, {',', '\xA0'}, {'.', '\0'}};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The text with blanks trimmed and a grouping space written in UTF-8 (as a
// UTF-8 file holds it) as the one byte that the settings use for it.
std::string Trimmed(std::string_view text, const rtl::TFormatSettings& s) {
  std::size_t b = 0, e = text.size();
  while (b < e && IsBlank(text[b])) ++b;
  while (e > b && IsBlank(text[e - 1])) --e;
  const std::string_view kept = text.substr(b, e - b);
  if (s.ThousandSeparator != '\xA0') return std::string(kept);
  std::vector<std::string> spaces = {"\xC2\xA0", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (char last = '\x80'; last <= '\x8A'; ++last) spaces.push_back(std::string("\xE2\x80") + last);
  std::string out;
  for (std::size_t i = 0; i < kept.size();) {
    std::size_t length = 0;
    for (const std::string& space : spaces)
      if (kept.substr(i, space.size()) == space) length = space.size();
    out += length != 0 ? '\xA0' : kept[i];
    i += length != 0 ? length : 1;
  }
  return out;
}

// The trimmed text with group separators removed and the decimal separator
// as '.', for the C library's reader.
std::string Cleaned(const std::string& trimmed, const rtl::TFormatSettings& s) {
  std::string out;
  for (char c : trimmed) {
    if (s.ThousandSeparator != '\0' && c == s.ThousandSeparator) continue;
    out += c == s.DecimalSeparator ? '.' : c;
  }
  return out;
}

// Whether the group separators of an accepted text stand only between groups
// of three digits before the decimal separator, the first group of one to
// three.
bool GroupsOfThree(const std::string& trimmed, const rtl::TFormatSettings& s) {
  std::size_t i = trimmed.empty() || (trimmed[0] != '+' && trimmed[0] != '-') ? 0 : 1;
  std::size_t group = 0, groups = 0;
  for (; i < trimmed.size() && trimmed[i] != s.DecimalSeparator; ++i) {
    if (IsDigit(trimmed[i])) {
      ++group;
    } else if (s.ThousandSeparator != '\0' && trimmed[i] == s.ThousandSeparator) {
      if (group == 0 || group > 3 || (groups > 0 && group != 3)) return false;
      ++groups;
      group = 0;
    } else {
      break;
    }
  }
  return groups == 0 || group == 3;
}

// digits, optionally '.' digits, optionally an exponent, with an optional
// sign in front: a text every reader accepts.
bool IsPlain(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && IsDigit(t[i])) ++i;
    return i > from;
  };
  if (!digits()) return false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

bool SameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const rtl::TFormatSettings& settings = kSettings[data[0] % 4];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  double value = 12345.0;
  const ole::HRESULT hr = ole::VarR8FromStr(text, settings, &value);
  FUZZ_CHECK(hr == ole::S_OK || hr == ole::DISP_E_TYPEMISMATCH || hr == ole::DISP_E_OVERFLOW);
  if (hr != ole::S_OK) FUZZ_CHECK(SameDouble(value, 12345.0));  // written only on success

  const std::string trimmed = Trimmed(text, settings);
  const std::string cleaned = Cleaned(trimmed, settings);
  if (hr == ole::S_OK || hr == ole::DISP_E_OVERFLOW) {
    FUZZ_CHECK(GroupsOfThree(trimmed, settings));
    FUZZ_CHECK(cleaned.find('\0') == std::string::npos);
    errno = 0;
    char* end = nullptr;
    const double expected = std::strtod(cleaned.c_str(), &end);
    FUZZ_CHECK(end == cleaned.c_str() + cleaned.size());
    if (hr == ole::S_OK) {
      FUZZ_CHECK(std::isfinite(value));
      FUZZ_CHECK(SameDouble(value, expected) ||
                 (value == 0 && expected == 0 && std::signbit(value) == std::signbit(expected)));
    } else {
      FUZZ_CHECK(std::isinf(expected));
    }
  }
  // A plain text without separators of either kind is always a number.
  if (settings.DecimalSeparator == '.' && IsPlain(text)) FUZZ_CHECK(hr == ole::S_OK || hr == ole::DISP_E_OVERFLOW);

  // The automation entry point with the invariant settings reads ASCII text
  // exactly as the single-byte one does.
  if (&settings == &kSettings[0] && text.find('\0') == std::string_view::npos) {
    std::u16string wide;
    bool ascii = true;
    for (char c : text) {
      ascii = ascii && static_cast<unsigned char>(c) < 0x80;
      wide += static_cast<char16_t>(static_cast<unsigned char>(c));
    }
    double wideValue = 12345.0;
    const ole::HRESULT wideHr = ole::VarR8FromStr(wide.c_str(), ole::LOCALE_INVARIANT, 0, &wideValue);
    if (ascii) {
      FUZZ_CHECK(wideHr == hr);
      if (hr == ole::S_OK) FUZZ_CHECK(SameDouble(wideValue, value));
    }
  }
  // Arbitrary UTF-16 code units, odd ones included, through the wide entry point.
  if (size >= 3) {
    std::u16string units((size - 1) / 2, u'\0');
    std::memcpy(units.data(), data + 1, units.size() * 2);
    double wideValue = 0;
    const ole::HRESULT wideHr = ole::VarR8FromStr(units.c_str(), ole::LOCALE_USER_DEFAULT, 0, &wideValue);
    FUZZ_CHECK(wideHr == ole::S_OK || wideHr == ole::DISP_E_TYPEMISMATCH || wideHr == ole::DISP_E_OVERFLOW);
    if (wideHr == ole::S_OK) FUZZ_CHECK(std::isfinite(wideValue));
  }
  return 0;
}
