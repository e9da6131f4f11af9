#include "vcl/stringgrid/measure.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include <QChar>

#include "rtl/ansistrings.h"
#include "vcl/qtext.h"

namespace vcl {

QFont CellFont(const TFont& font) {
  QFont result = font.ToQFont();
  result.setKerning(false);
  result.setStyleStrategy(QFont::PreferNoShaping);
  return result;
}

FontMeasure::FontMeasure(const QFont& font) : metrics_(font), metricsF_(font) {
  for (int b = 0; b < 256; ++b) {
    const bool placeBound = b < 0x20 || (b >= 0x7F && b < 0xA0) || b == 0xAD;
    advance_[b] = placeBound ? kPlaceBound : Fixed(QString(QChar(static_cast<char16_t>(b)))) + kUnchecked;
  }
}

void FontMeasure::CheckPrintableAscii() {
  std::array<bool, 256> ascii{};
  for (int b = kFirstPrintable; b <= kLastPrintable; ++b) ascii[b] = true;
  Check(ascii);
}

std::string_view ShownPart(std::string_view text) {
  if (text.size() <= kShownCharacters) return text;
  if (AnsiCharSet() != TAnsiCharSet::Utf8) return text.substr(0, kShownCharacters);
  // Under UTF-8 the part ends before the first byte that starts a character
  // past the count; a text that is not UTF-8 is then read byte for byte, at
  // most four times as many characters, still a bounded part.
  std::size_t characters = 0;
  const std::size_t most = std::min(text.size(), 4 * kShownCharacters);
  for (std::size_t at = 0; at < most; ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (characters++ == kShownCharacters) return text.substr(0, at);
  }
  return text.substr(0, most);
}

int FontMeasure::Exact(std::string_view text) const { return metrics_.horizontalAdvance(ToQString(ShownPart(text))); }

void FontMeasure::Check(const std::array<bool, 256>& bytes) {
  // The advances and the bound change only once every pair is measured, so
  // that a failure part way leaves no byte counted in that is not.
  std::array<std::int64_t, 256> advance = advance_;
  std::vector<int> fresh;
  for (int b = 0; b < 256; ++b)
    if (bytes[b] && (advance[b] & kUnchecked) && !(advance[b] & kPlaceBound)) fresh.push_back(b);
  if (fresh.empty()) return;
  for (int b : fresh) advance[b] &= ~kUnchecked;
  std::vector<int> known;
  for (int b = 0; b < 256; ++b)
    if (!(advance[b] & (kUnchecked | kPlaceBound))) known.push_back(b);
  std::int64_t bound = pairBound_;
  QString pair(2, QChar());
  for (int a : fresh) {
    for (int b : known) {
      for (int turn = 0; turn < 2; ++turn) {
        const int first = turn == 0 ? a : b;
        const int second = turn == 0 ? b : a;
        pair[0] = QChar(static_cast<char16_t>(first));
        pair[1] = QChar(static_cast<char16_t>(second));
        const std::int64_t stray = Fixed(pair) - advance[first] - advance[second];
        bound = std::max(bound, stray < 0 ? -stray : stray);
      }
    }
  }
  advance_ = advance;
  pairBound_ = bound;
}

std::int64_t FontMeasure::Fixed(const QString& text) const {
  return static_cast<std::int64_t>(std::llround(metricsF_.horizontalAdvance(text) * 64.0));
}

}  // namespace vcl
