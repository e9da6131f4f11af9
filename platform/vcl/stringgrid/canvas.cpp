#include "vcl/stringgrid/canvas.h"

#include <map>
#include <memory>

#include <QFont>
#include <QString>

#include "vcl/stringgrid/measure.h"

namespace vcl {

TCanvas::TCanvas() {
  font_.OnChange = [this] { measure_.reset(); };
}

TCanvas::~TCanvas() { font_.OnChange = nullptr; }

// Building a font's tables measures thousands of pairs; every canvas with the
// same font shares them (all on the one GUI thread).
FontMeasure& TCanvas::Measurer() const {
  if (!measure_) {
    static std::map<QString, std::shared_ptr<FontMeasure>> shared;
    const QFont font = CellFont(font_);
    std::shared_ptr<FontMeasure>& entry = shared[font.key()];
    if (!entry) entry = std::make_shared<FontMeasure>(font);
    measure_ = entry;
  }
  return *measure_;
}

int TCanvas::TextWidth(const AnsiString& text) const { return Measurer().Exact(text); }

// Every line of a font is equally high, whatever its text.
int TCanvas::TextHeight(const AnsiString&) const { return Measurer().Height(); }

}  // namespace vcl
