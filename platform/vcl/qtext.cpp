#include "vcl/qtext.h"

namespace vcl {

QString ToQString(std::string_view text) {
  // ASCII reads alike in every character set: the short way.
  if (IsAscii(text)) return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
  const std::u16string wide = AnsiToWide(text);
  return QString(reinterpret_cast<const QChar*>(wide.data()), static_cast<qsizetype>(wide.size()));
}

AnsiString FromQString(const QString& text) {
  return WideToAnsi(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())));
}

}  // namespace vcl
