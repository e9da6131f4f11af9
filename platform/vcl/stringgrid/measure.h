#pragma once
// Text as the grid's parts draw and measure it.

#include <string_view>

#include <QFont>
#include <QString>

#include "vcl/graphics.h"
#include "vcl/qtext.h"

namespace vcl {

// The font cells are drawn and measured in: as the grid's font asks, without
// kerning or other shaping, so that a text is as wide as its characters' advances
// add up to, wherever it stands.
QFont CellFont(const TFont& font);

}  // namespace vcl
