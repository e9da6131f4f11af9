#include "vcl/graphics.h"

#include <QColor>
#include <QFont>

#include <map>

#include "vcl/qtext.h"

namespace vcl {

namespace {

constexpr TColor Rgb(int r, int g, int b) {
  return static_cast<TColor>(r) | (static_cast<TColor>(g) << 8) | (static_cast<TColor>(b) << 16);
}

// Points to pixels and back, rounding half away from zero.
int MulDiv(int value, int numerator, int denominator) {
  // Widened before multiplying, so the product cannot overflow an int.
  const long long product = static_cast<long long>(value) * numerator;
  const long long half = denominator / 2;
  // Division truncates toward zero, so half is added with the product's sign. Height -11 to
  // points: -792 - 48 = -840, and / 96 gives -8, which Size negates to 8; SetSize(8) gives (768 +
  // 36) / 72 = 11, so height -11 again.
  return static_cast<int>(product >= 0 ? (product + half) / denominator : (product - half) / denominator);
}

std::map<AnsiString, int>& StandInWidths() {
  static std::map<AnsiString, int> widths;
  return widths;
}

}  // namespace

void SetStandInWidth(const AnsiString& family, int percent) { StandInWidths()[family] = percent; }

TColor ColorToRGB(TColor color) {
  // Only a high byte of exactly 0xFF marks a system colour; any other high byte is masked off.
  if ((color & 0xFF000000u) != 0xFF000000u) return color & 0x00FFFFFFu;
  switch (color) {
    case clWindow:
      return Rgb(255, 255, 255);
    case clWindowText:
      return Rgb(0, 0, 0);
    case clBtnFace:
      return Rgb(212, 208, 200);
    case clBtnShadow:
      return Rgb(128, 128, 128);
    case clGrayText:
      return Rgb(128, 128, 128);
    case clBtnText:
      return Rgb(0, 0, 0);
    case clBtnHighlight:
      return Rgb(255, 255, 255);
    case clHighlight:
      return Rgb(10, 36, 106);
    case clHighlightText:
      return Rgb(255, 255, 255);
    default:
      return Rgb(0, 0, 0);
  }
}

QColor ToQColor(TColor color) {
  const TColor rgb = ColorToRGB(color);
  return QColor(static_cast<int>(rgb & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
                static_cast<int>((rgb >> 16) & 0xFF));
}

TFont::TFont() : name_("MS Sans Serif"), height_(-11), color_(clWindowText) {}

void TFont::SetName(const AnsiString& name) {
  if (name == name_) return;
  name_ = name;
  Changed();
}

// A positive height gives a negative size, as the sign is simply flipped.
int TFont::Size() const { return -MulDiv(height_, 72, PixelsPerInch); }

void TFont::SetSize(int points) { SetHeight(-MulDiv(points, PixelsPerInch, 72)); }

void TFont::SetHeight(int pixels) {
  if (pixels == height_) return;
  height_ = pixels;
  Changed();
}

void TFont::SetColor(TColor color) {
  if (color == color_) return;
  color_ = color;
  Changed();
}

void TFont::SetStyle(TFontStyles style) {
  if (style == style_) return;
  style_ = style;
  Changed();
}

void TFont::SetCharset(int charset) {
  if (charset == charset_) return;
  charset_ = charset;
  Changed();
}

void TFont::Assign(const TFont& other) {
  // Painting assigns the grid's font to its canvas for every cell; returning here when nothing
  // differs keeps the canvas's measuring tables.
  if (SameAs(other)) return;
  name_ = other.name_;
  height_ = other.height_;
  color_ = other.color_;
  style_ = other.style_;
  charset_ = other.charset_;
  Changed();
}

bool TFont::SameAs(const TFont& other) const {
  return name_ == other.name_ && height_ == other.height_ && color_ == other.color_ && style_ == other.style_ &&
         charset_ == other.charset_;
}

QFont TFont::ToQFont() const {
  QFont font(ToQString(name_));
  // A positive height counts the internal leading as well; about a fifth of the
  // cell height in the fonts this program uses.
  const int pixels = height_ < 0 ? -height_ : (height_ * 4 + 2) / 5;
  // Qt needs a pixel size above zero, so height 0 becomes 1. Height 14 gives (56 + 2) / 5 = 11.
  font.setPixelSize(pixels > 0 ? pixels : 1);
  const auto standIn = StandInWidths().find(name_);
  if (standIn != StandInWidths().end() && standIn->second != 100) font.setStretch(standIn->second);
  font.setBold((style_ & static_cast<TFontStyles>(TFontStyle::fsBold)) != 0);
  font.setItalic((style_ & static_cast<TFontStyles>(TFontStyle::fsItalic)) != 0);
  font.setUnderline((style_ & static_cast<TFontStyles>(TFontStyle::fsUnderline)) != 0);
  font.setStrikeOut((style_ & static_cast<TFontStyles>(TFontStyle::fsStrikeOut)) != 0);
  return font;
}

void TFont::Changed() {
  // Calling an empty std::function throws, and a font without an owner has none set.
  if (OnChange) OnChange();
}

}  // namespace vcl
