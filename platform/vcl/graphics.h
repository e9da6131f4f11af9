#pragma once
// Colours and fonts of the widget facade. A colour is either a plain RGB value
// (0x00BBGGRR) or one of the system colours, which resolve to the classic 3-D
// scheme. A font is described as the program asks for it (family, height in
// pixels, colour, style); the family name is kept as asked even when the font
// system draws with a substitute.

#include <cstdint>
#include <functional>

#include "rtl/sysutils.h"
#include "vcl/system.h"

class QColor;
class QFont;

namespace vcl {

using TColor = std::uint32_t;

inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clWhite = 0xFFFFFF;

// System colours carry the high byte 0xFF and the colour's index.
inline constexpr TColor clWindow = 0xFF000005;
inline constexpr TColor clWindowText = 0xFF000008;
inline constexpr TColor clBtnFace = 0xFF00000F;
inline constexpr TColor clBtnShadow = 0xFF000010;
inline constexpr TColor clGrayText = 0xFF000011;
inline constexpr TColor clBtnText = 0xFF000012;
inline constexpr TColor clBtnHighlight = 0xFF000014;
inline constexpr TColor clHighlight = 0xFF00000D;
inline constexpr TColor clHighlightText = 0xFF00000E;

// The RGB value (0x00BBGGRR) a colour is drawn in.
TColor ColorToRGB(TColor color);
QColor ToQColor(TColor color);

// Where a family is missing and a stand-in of other widths draws it, the
// width the stand-in is drawn at, in percent of its own, so that texts keep the
// widths of the family asked for. The application object sets it once, when
// it knows which fonts are there; until then, and for other families, 100.
void SetStandInWidth(const AnsiString& family, int percent);

// The density the layout is written for.
inline constexpr int PixelsPerInch = 96;

enum class TFontStyle : std::uint8_t { fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8 };
using TFontStyles = std::uint8_t;  // an OR of TFontStyle values

inline constexpr int ANSI_CHARSET = 0;
inline constexpr int DEFAULT_CHARSET = 1;

class TFont {
 public:
  TFont();

  const AnsiString& Name() const { return name_; }
  void SetName(const AnsiString& name);

  // Size in points at PixelsPerInch; Height in pixels, negative for the
  // character height without internal leading (what the layout gives).
  int Size() const;
  void SetSize(int points);
  int Height() const { return height_; }
  void SetHeight(int pixels);

  TColor Color() const { return color_; }
  void SetColor(TColor color);

  TFontStyles Style() const { return style_; }
  void SetStyle(TFontStyles style);

  int Charset() const { return charset_; }
  void SetCharset(int charset);

  // Copies every attribute but OnChange, and reports one change.
  void Assign(const TFont& other);
  bool SameAs(const TFont& other) const;

  // The Qt font it describes: the family as named, the pixel size from Height,
  // narrowed where a stand-in draws the family (SetStandInWidth).
  QFont ToQFont() const;

  // Called after each change; the owning control uses it to redraw.
  std::function<void()> OnChange;

 private:
  void Changed();

  AnsiString name_;
  int height_;
  TColor color_;
  TFontStyles style_ = 0;
  int charset_ = DEFAULT_CHARSET;
};

}  // namespace vcl
