#pragma once
// The grid's drawing surface as far as code outside the grid uses it: the font
// that cells are drawn in, and measuring text in it.

#include <memory>

#include "rtl/sysutils.h"
#include "vcl/graphics.h"

namespace vcl {

class FontMeasure;
class WidestTexts;

// A new canvas holds the default font of a new drawing surface, TFont's own
// ("MS Sans Serif", 11 pixels, scaled with the screen like every font); the
// grid puts its own font on it each time it draws its cells. What is measured
// in a font is kept per font: a canvas whose font changes measures in the new
// one's tables (measure.h), made the first time any canvas measures in it.
class TCanvas {
 public:
  TCanvas();
  ~TCanvas();
  TCanvas(const TCanvas&) = delete;
  TCanvas& operator=(const TCanvas&) = delete;

  TFont& Font() { return font_; }
  const TFont& Font() const { return font_; }

  // Width in pixels of text drawn in Font(); every byte is one character.
  int TextWidth(const AnsiString& text) const;
  int TextHeight(const AnsiString& text) const;

 private:
  // Whole columns are measured in the tables of the canvas's font.
  friend class WidestTexts;
  FontMeasure& Measurer() const;

  TFont font_;
  mutable std::shared_ptr<FontMeasure> measure_;
};

}  // namespace vcl
