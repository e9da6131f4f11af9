#include "vcl/stringgrid/measure.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include <QChar>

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
  std::array<bool, 256> ascii{};
  for (int b = 0x20; b < 0x7F; ++b) ascii[b] = true;
  Check(ascii);
}

// Qt's text layout fails on texts of many millions of characters, so a long
// text is measured in pieces whose widths are added (kept within an int).
int FontMeasure::Exact(std::string_view text) const {
  constexpr std::size_t kPiece = std::size_t{1} << 16;
  if (text.size() <= kPiece) return metrics_.horizontalAdvance(ToQString(text));
  std::int64_t width = 0;
  for (std::size_t at = 0; at < text.size(); at += kPiece)
    width += metrics_.horizontalAdvance(ToQString(text.substr(at, kPiece)));
  return static_cast<int>(std::min<std::int64_t>(width, std::numeric_limits<int>::max()));
}

void FontMeasure::Check(const std::array<bool, 256>& bytes) {
  std::vector<int> fresh;
  for (int b = 0; b < 256; ++b)
    if (bytes[b] && (advance_[b] & kUnchecked) && !(advance_[b] & kPlaceBound)) fresh.push_back(b);
  if (fresh.empty()) return;
  for (int b : fresh) advance_[b] &= ~kUnchecked;
  std::vector<int> known;
  for (int b = 0; b < 256; ++b)
    if (!(advance_[b] & (kUnchecked | kPlaceBound))) known.push_back(b);
  QString pair(2, QChar());
  for (int a : fresh) {
    for (int b : known) {
      for (int turn = 0; turn < 2; ++turn) {
        const int first = turn == 0 ? a : b;
        const int second = turn == 0 ? b : a;
        pair[0] = QChar(static_cast<char16_t>(first));
        pair[1] = QChar(static_cast<char16_t>(second));
        const std::int64_t stray = Fixed(pair) - advance_[first] - advance_[second];
        pairBound_ = std::max(pairBound_, stray < 0 ? -stray : stray);
      }
    }
  }
}

std::int64_t FontMeasure::Fixed(const QString& text) const {
  return static_cast<std::int64_t>(std::llround(metricsF_.horizontalAdvance(text) * 64.0));
}

}  // namespace vcl
