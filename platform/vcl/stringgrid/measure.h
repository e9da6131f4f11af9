#pragma once
// Text as the grid's parts draw and measure it: the cell font, and the tables
// that measure texts in a font.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <QFont>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QString>

#include "vcl/graphics.h"

namespace vcl {

// The font cells are drawn and measured in: as the grid's font asks, without
// kerning or other shaping, so that a text is as wide as its characters' advances
// add up to, wherever it stands.
QFont CellFont(const TFont& font);

// What can show of a cell's text. No cell shows more than a screen's width (a
// few thousand pixels) and no character that shows is narrower than a pixel,
// so the first kShownCharacters characters are all of a text that can ever
// show; a text longer than that is drawn and measured by that part alone, read
// as a cell reads it (a valid UTF-8 part decoded, any other byte for byte), so
// that a cell of a gigabyte costs what one of a few kilobytes does.
inline constexpr std::size_t kShownCharacters = 8192;
std::string_view ShownPart(std::string_view text);

// Measuring in one cell font. A text's width is its characters' advances added
// up (the cell font does no shaping) and rounded to pixels. Each byte's advance
// is known in 1/64 pixel; how far any pair of adjacent characters strays from
// the sum of their advances is measured once per font, over the bytes that have
// occurred (Check). A text of n characters then lies within (n - 1) times that bound of
// its sum: when the bound is 0 the sum is the width; otherwise only texts that
// could be a column's widest are measured. Control characters, and the soft
// hyphen, can depend on their place (tab stops), so texts holding them are
// always measured.
class FontMeasure {
 public:
  // Marks in an advance, and so in any sum of advances it is part of: a byte
  // not yet brought into the pair bound (Check), and one whose width depends
  // on its place.
  static constexpr std::int64_t kUnchecked = std::int64_t{1} << 32;
  static constexpr std::int64_t kPlaceBound = std::int64_t{1} << 44;

  explicit FontMeasure(const QFont& font);

  // The width of the text as drawn (its ShownPart), in pixels.
  int Exact(std::string_view text) const;
  int Height() const { return metrics_.height(); }

  // Each byte's advance in 1/64 pixel, with its marks.
  const std::array<std::int64_t, 256>& Advances() const { return advance_; }
  // How far, in 1/64 pixel, any pair of the bytes checked strays from the sum
  // of their advances.
  std::int64_t PairBound() const { return pairBound_; }
  // Brings the bytes in `bytes` into the pair bound. A new measure has
  // brought none: the pairs are measured as the characters turn up, or all
  // of printable ASCII at once (about 18,000 pairs) where that is cheaper
  // than finding which occur.
  // Should measuring fail, nothing is brought in.
  void Check(const std::array<bool, 256>& bytes);
  // Brings in printable ASCII, the bytes [kFirstPrintable, kLastPrintable].
  void CheckPrintableAscii();
  static constexpr int kFirstPrintable = 0x20, kLastPrintable = 0x7E;

 private:
  std::int64_t Fixed(const QString& text) const;

  QFontMetrics metrics_;
  QFontMetricsF metricsF_;
  std::array<std::int64_t, 256> advance_{};
  std::int64_t pairBound_ = 0;
};

}  // namespace vcl
